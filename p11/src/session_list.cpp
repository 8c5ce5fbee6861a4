/*
 * Keeps the module's process-wide list of session records and applies the PKCS#11 session-state
 * rules to them. New records go to the front of the list, so the first record of a slot met in a
 * scan is its newest, and open and slotState take that record's state as the slot's. Login, logout
 * and setSlotUser rewrite the state of every session of the slot together, and each session keeps
 * its own read-write kind. WipedBuffer and OperationState hold a session's running operations;
 * each end method returns its operation's fields to their defaults.
 */
#include "session_list.h"

#include <algorithm>
#include <cstdint>
#include <exception>

namespace kavra::p11 {

namespace {
// Granule of the first allocation: a first part of 100 bytes reserves 16384, and one of 40000
// reserves 49152.
constexpr size_t kSignBufferStep = 16384;
}

bool WipedBuffer::append(const uint8_t* data, size_t length) {
    if (length == 0) return true;
    const size_t size = bytes_.size();
    if (size + length < size) return false;  // avoids overflow
    // Growth is done here with an explicit reserve, so the insert below always fits the capacity
    // and never reallocates by its own growth rule.
    if (size + length > bytes_.capacity()) {
        size_t capacity = bytes_.capacity();
        // Only the first growth rounds; the loop then doubles. Example: with capacity 16384 and
        // size 16000, appending 1000 needs 17000, so the loop doubles once to 32768.
        if (capacity == 0) capacity = (length + kSignBufferStep - 1) / kSignBufferStep * kSignBufferStep;
        while (capacity < size + length) {
            // Stops before a doubling would wrap size_t; the buffer is left as it was and the
            // caller sees false.
            if (capacity > SIZE_MAX / 2) return false;
            capacity *= 2;
        }
        try {
            bytes_.reserve(capacity);  // the old block is wiped as it is released
        } catch (const std::exception&) {
            // A failed reserve leaves the existing contents and capacity untouched.
            return false;
        }
    }
    bytes_.insert(bytes_.end(), data, data + length);
    return true;
}

// Returns every sign field to its default so that a following C_SignInit starts from nothing.
// signData.clear swaps in an empty container, which releases its block rather than only resetting
// its size, and reset frees the digest context.
void OperationState::endSign() {
    active &= ~kSign;
    signMechanism = 0;
    signKey = 0;
    signContainer = 0;
    signPrepared = false;
    signData.clear();
    signDigest.reset();
    signDigestValue.clear();
}

// The same for verification; the public key is freed through EvpPkeyFree.
void OperationState::endVerify() {
    active &= ~kVerify;
    verifyMechanism = 0;
    verifyKey.reset();
    verifyData.clear();
}

// If a slot already has a session carrying kAdminSessionFlag, every opener gets that session's
// handle, whatever flags it asks for, and no record is added.
CK_RV CCK_Session_List::open(CK_SLOT_ID slot, CK_FLAGS flags, void* application,
                             CK_SESSION_HANDLE* handle) {
    bool haveSlotState = false;
    CK_STATE slotState = CKS_RO_PUBLIC_SESSION;
    for (const auto& s : sessions_) {
        if (s->slot != slot) continue;
        if (s->flags & kAdminSessionFlag) {
            *handle = s->handle;
            return CKR_OK;
        }
        if (!haveSlotState) {
            haveSlotState = true;
            // The first record met that has no admin flag is the slot's newest, because the list
            // is kept newest first.
            slotState = s->state;
        }
    }
    const bool rw = (flags & CKF_RW_SESSION) != 0;
    // A read-only session cannot join a slot where the administrator is logged in.
    if (!rw && haveSlotState && slotState == CKS_RW_SO_FUNCTIONS) {
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    }
    auto session = std::make_unique<Session>();
    session->slot = slot;
    session->flags = flags;
    session->application = application;
    // A new session inherits the slot's login: a user login takes the requested read-write kind,
    // an administrator login gives CKS_RW_SO_FUNCTIONS, and anything else gives a public session.
    if (haveSlotState && (slotState == CKS_RO_USER_FUNCTIONS || slotState == CKS_RW_USER_FUNCTIONS)) {
        session->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    } else if (haveSlotState && slotState == CKS_RW_SO_FUNCTIONS) {
        session->state = CKS_RW_SO_FUNCTIONS;
    } else {
        session->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
    // Handles count up from kFirstHandle and are never reused, even after close or empty.
    session->handle = next_++;
    *handle = session->handle;
    sessions_.push_front(std::move(session));
    return CKR_OK;
}

CK_RV CCK_Session_List::close(CK_SESSION_HANDLE handle) {
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const auto& s) { return s->handle == handle; });
    if (it == sessions_.end()) return CKR_SESSION_HANDLE_INVALID;
    // Destroying the record runs OperationState's destructor, which calls endDigest.
    sessions_.erase(it);
    return CKR_OK;
}

CK_RV CCK_Session_List::closeAll(CK_SLOT_ID slot) {
    const auto before = sessions_.size();
    sessions_.remove_if([&](const auto& s) { return s->slot == slot; });
    // A slot with no sessions gives CKR_SLOT_ID_INVALID rather than CKR_OK.
    return sessions_.size() == before ? CKR_SLOT_ID_INVALID : CKR_OK;
}

// Drops every session of every slot; next_ is not reset.
void CCK_Session_List::empty() { sessions_.clear(); }

Session* CCK_Session_List::find(CK_SESSION_HANDLE handle) {
    for (auto& s : sessions_) {
        if (s->handle == handle) return s.get();
    }
    return nullptr;
}

CK_ULONG CCK_Session_List::count(CK_SLOT_ID slot) const {
    return static_cast<CK_ULONG>(
        std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& s) { return s->slot == slot; }));
}

CK_ULONG CCK_Session_List::rwCount(CK_SLOT_ID slot) const {
    return static_cast<CK_ULONG>(std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& s) {
        return s->slot == slot && s->readWrite();
    }));
}

CK_RV CCK_Session_List::login(CK_SESSION_HANDLE handle, CK_USER_TYPE userType) {
    Session* session = find(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    // Any login on the session, user or administrator, is reported as already logged in.
    if (session->loggedIn()) return CKR_USER_ALREADY_LOGGED_IN;
    CK_STATE state;
    if (userType == CKU_USER) {
        state = session->readWrite() ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    } else if (userType == CKU_SO) {
        // An administrator login needs every session of the slot to be read-write; a single
        // read-only session, the caller's own included, refuses it.
        for (const auto& s : sessions_) {
            if (s->slot == session->slot && !s->readWrite()) return CKR_SESSION_READ_ONLY_EXISTS;
        }
        state = CKS_RW_SO_FUNCTIONS;
    } else {
        return CKR_USER_TYPE_INVALID;
    }
    // Each session keeps its own read-write kind; the login kind is shared by the slot.
    for (auto& s : sessions_) {
        if (s->slot != session->slot) continue;
        // With an administrator login every session of the slot becomes CKS_RW_SO_FUNCTIONS, which
        // the check above allows because all of them are read-write.
        if (state == CKS_RW_SO_FUNCTIONS) {
            s->state = state;
        } else {
            s->state = s->readWrite() ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        }
    }
    return CKR_OK;
}

CK_RV CCK_Session_List::logout(CK_SESSION_HANDLE handle) {
    Session* session = find(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    if (!session->loggedIn()) return CKR_USER_NOT_LOGGED_IN;
    for (auto& s : sessions_) {
        if (s->slot != session->slot) continue;
        // Logout ends either kind of login for the whole slot.
        s->state = s->readWrite() ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
    return CKR_OK;
}

CK_STATE CCK_Session_List::slotState(CK_SLOT_ID slot) const {
    for (const auto& s : sessions_) {
        // The first match is the slot's newest session.
        if (s->slot == slot) return s->state;
    }
    return CKS_RO_PUBLIC_SESSION;
}

void CCK_Session_List::setSlotUser(CK_SLOT_ID slot, bool user) {
    for (auto& s : sessions_) {
        // Administrator sessions are skipped, so a user login seen on the key cannot overwrite
        // them.
        if (s->slot != slot || s->state == CKS_RW_SO_FUNCTIONS) continue;
        if (user) {
            s->state = s->readWrite() ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        } else {
            s->state = s->readWrite() ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
        }
    }
}

CCK_Session_List& Sessions() {
    // Built on the first call, with initialisation that is thread-safe under C++11 rules, and
    // destroyed at process exit.
    static CCK_Session_List list;
    return list;
}

}  // namespace kavra::p11
