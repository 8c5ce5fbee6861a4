// The login state and presence of each slot's key, as every process shares them: the
// key keeps its login for all processes, so the module reads it back instead of trusting
// its own memory of logins and logouts. Callers hold the module lock.
#pragma once

#include <p11-kit/pkcs11.h>

#include <set>

namespace kavra::p11 {

// Starts following the device service's insertion and removal events (C_Initialize).
void FollowKeyEvents();
// Forgets what the module knew of the keys (the final C_Finalize, which ends every session).
void ForgetKeyState();

// Brings the sessions of the slot in line with its key: a key exchanged or removed since
// the last look ends the slot's sessions and drops its cached objects (CKR_DEVICE_REMOVED
// when the key is gone); a user login made by any process shows as a user session, and a
// logout or wrong PIN in any process returns the sessions to a public state and drops the
// private objects. CKR_OK when the slot's sessions may go on.
CK_RV AgreeWithKey(CK_SLOT_ID slot);

// The two halves of AgreeWithKey: reading the insertion and removal events (ending the
// sessions of the slots they name), and bringing the slot's login state in line.
std::set<CK_SLOT_ID> ProcessKeyEvents();  // the slots whose sessions ended
CK_RV AgreeLogin(CK_SLOT_ID slot);

struct Session;
// Looks the session up and agrees its slot with the key first. CKR_SESSION_HANDLE_INVALID
// for an unknown handle, CKR_DEVICE_REMOVED when the session ended because its key went.
CK_RV AgreeSession(CK_SESSION_HANDLE handle, Session** session);

// True when the service's key list shows no key in the slot (false also when the service
// cannot be asked), and its opposite.
bool KeyAbsent(CK_SLOT_ID slot);
bool KeyPresent(CK_SLOT_ID slot);

// Slot IDs the module answers for: the slots of inserted keys, the empty reader slot (1)
// while no key is inserted, and any slot it has reported or served since C_Initialize (a
// removed key's slot answers "token not present"). Anything else, slot 0 included, is
// CKR_SLOT_ID_INVALID; an unknown slot costs one key-list request to the service.
CK_RV CheckSlotId(CK_SLOT_ID slot);
void NoteReportedSlot(CK_SLOT_ID slot);

// Whether this process's own C_Login made the slot's login (not one found on the key).
void NoteOwnLogin(CK_SLOT_ID slot, bool own);
bool OwnLogin(CK_SLOT_ID slot);

// Ends every session of the slot, as PKCS#11 asks when its token goes away.
void EndSlotSessions(CK_SLOT_ID slot);

}  // namespace kavra::p11
