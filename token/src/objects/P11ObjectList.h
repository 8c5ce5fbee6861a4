// The process-wide cache of PKCS#11 objects of every inserted key.
//
// Handles: a stored object (index 1..46) gets (slot << 16) | index, so it keeps its
// handle across reloads; any other object 0x80000000 | n with a counter that only grows.
// Stored objects are read from the key when a search first needs them, as far as the
// login state allows. The list has no lock: use it from one thread at a time.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "kavra/token_types.h"

#include "objects/P11Object.h"
#include "objects/slot_watch.h"

namespace Kavra {

class CP11ObjectList {
public:
    using ObjectMap = ARX::CMapToSmartPtr<CK_OBJECT_HANDLE, CP11ObjectNode>;

    CP11ObjectList();
    ~CP11ObjectList();
    CP11ObjectList(const CP11ObjectList&) = delete;
    CP11ObjectList& operator=(const CP11ObjectList&) = delete;

    // The one instance of the process.
    static CP11ObjectList& Instance();

    CK_OBJECT_HANDLE GenerateObjectHanlde(CK_SLOT_ID slotID, CK_ULONG index);

    void CreateObject(CK_SLOT_ID slotID, CK_SESSION_HANDLE session, const CK_ATTRIBUTE* attrs, CK_ULONG count,
                      CK_OBJECT_HANDLE* handle);
    // The node; a handle not in the cache: 0xE0110052.
    CP11ObjectNodePtr GetObject(CK_OBJECT_HANDLE handle) const;
    CK_OBJECT_HANDLE Add(const CP11ObjectNodePtr& node);
    void Remove(CK_OBJECT_HANDLE handle);
    void RemoveAllObject();
    // Deletes a stored object on the key (with its device key pair for a private key),
    // then drops it from the cache; the object store's result.
    CK_RV DeleteObject(CK_OBJECT_HANDLE handle);
    // Drops a class of the slot's nodes: 0x10000 session objects (of that session, or of
    // any when session is 0), else 0x20000 stored objects, else the kinds in flags.
    void Remove(CK_SLOT_ID slotID, CK_SESSION_HANDLE session, CK_ULONG flags);
    // Drops every node of the slot (0: of every slot).
    void CleanCache(CK_SLOT_ID slotID, CK_ULONG types);

    void GetObjectSize(CK_OBJECT_HANDLE handle, CK_ULONG* size) const;
    CK_SLOT_ID GetSlotID(CK_OBJECT_HANDLE handle) const;
    CK_RV GetAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* attrs, CK_ULONG count, bool raise) const;
    void SetAttribute(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* attrs, CK_ULONG count);
    void RemoveAttribute(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* attrs, CK_ULONG count);

    void FindObjectsInit(CK_SLOT_ID slotID, const CK_ATTRIBUTE* attrs, CK_ULONG count);
    void FindObejcts(CK_OBJECT_HANDLE* handles, CK_ULONG max, CK_ULONG* found);
    void FindObjectsFinal() noexcept;

    uint32_t GetLoadedTypes(CK_SLOT_ID slotID) const noexcept;
    void SetLoadedTypes(CK_SLOT_ID slotID, uint32_t types) noexcept;

    std::size_t GetCount() const noexcept { return m_objects.GetCount(); }

    // The configuration record of the slot's key, read from the key on first use and then
    // kept with the slot's objects (CleanCache and RemoveAllObject drop it), so that
    // signing does not read it again for every signature. A key exchanged in the slot
    // is not verified: its first signature is refused (and drops the record) unless a
    // login came first, which drops it too. Throws the read's error.
    const _S_DEV_CONFIG& SlotConfig(CK_SLOT_ID slotID);
    // Keeps a record just read from the slot's key (slot and token information read it).
    void KeepSlotConfig(CK_SLOT_ID slotID, const _S_DEV_CONFIG& config);
    // Drops the kept record: after a refused signature, or when the slot shows no key.
    void ForgetSlotConfig(CK_SLOT_ID slotID) noexcept;

    // Freshness of what the list keeps from the keys. Refresh reads the device service's
    // event stream (never the key): a key inserted or removed drops everything of its
    // slot; objects changed by any process (101) drop the slot's stored objects, which
    // are read again on their next use; a changed configuration (102) or a locked PIN (5)
    // drops the kept configuration record too. A stream that cannot be followed without
    // a gap drops what was read from every key. Every export that serves kept data calls
    // it first, so nothing served is older than the call. seen: the changes found (all
    // slots); returns false after a gap (nothing is in seen then).
    bool Refresh(std::vector<CSlotWatch::Change>* seen = nullptr);
    // The slot's configuration record for token and slot information: the kept one while
    // the key's user-PIN state (one command) is the same as in it, else read again whole.
    // The administrator-PIN state, label and memory counters are as of the last whole
    // read, which every configuration change (102) and key exchange forces.
    const _S_DEV_CONFIG& CheckedSlotConfig(CK_SLOT_ID slotID);
    // Whether the kept record's user-PIN state is the key's: read or checked against the
    // key since the last PIN presented anywhere (login event 103 or locked PIN 5).
    bool PinStateCurrent(CK_SLOT_ID slotID) const noexcept { return m_pinStateCurrent.count(slotID) != 0; }
    // Brings a stored object dropped by Refresh back before its handle is used: reads
    // the slot's stored objects again. A handle whose object is gone stays unknown.
    void Revive(CK_OBJECT_HANDLE handle);
    // The login state of the slot's key as readable kinds (3: the user PIN is verified, 2:
    // not). Kept after it was read (one command, 11 11 00) for as long as the event stream
    // shows nothing that may change it: a login event (103, posted by every session that
    // presents, changes or resets a PIN or writes the login flags or the PIN cache), a
    // locked PIN, the key inserted or removed, or a gap in the stream. Throws the read's
    // error. refresh: look at the stream first (false when the caller just did).
    uint32_t ReadableKinds(CK_SLOT_ID slotID, bool refresh = true);
    // This process's own login just ended with the key's login state `readable`, and its
    // session posted its login event at `offset`: that event, when the next look at the
    // stream finds it, leaves the state kept instead of dropping it. Any other login event
    // of the slot, before or after it, still drops it.
    void NoteOwnLogin(CK_SLOT_ID slotID, uint32_t offset, uint32_t readable) noexcept;
    // The slot's login state is known without reading it (a login of this process's own
    // through the pinpad daemon whose one login event the caller has just seen).
    void KeepLoginState(CK_SLOT_ID slotID, uint32_t readable) { m_readable[slotID] = readable; }
    // The kept configuration record of the slot, or null; reads nothing.
    const _S_DEV_CONFIG* KeptSlotConfig(CK_SLOT_ID slotID) const noexcept {
        const auto it = m_configs.find(slotID);
        return it != m_configs.end() ? &it->second : nullptr;
    }

private:
    struct SearchTemplate;

    // Reads the stored objects of the needed kinds and rebuilds the slot's nodes.
    void FindPrepare(CK_SLOT_ID slotID, uint32_t needed);
    void RecoverContainerNames(CK_SLOT_ID slotID);
    void RecoverPublicKeys(CK_SLOT_ID slotID);
    void RecoverPrivateKeys(CK_SLOT_ID slotID);
    // Exports the public value of a device key pair and stores it on the node.
    void RestorePublicValue(CP11ObjectNode& node, unsigned container, bool privateKey);
    // The modulus of a public key of the slot whose modulus digests to the container
    // name (so it is the key pair's own); false when there is none.
    bool FindNamedModulus(CK_SLOT_ID slotID, const ARX::CByteBuffer& name, ARX::CByteBuffer& modulus);
    // Makes sure a "kavra-names" data object for the name exists in the slot.
    void EnsureNamesObject(CK_SLOT_ID slotID, const ARX::CByteBuffer& name);
    void ObjectFindInit(CK_SLOT_ID slotID, const CK_ATTRIBUTE* attrs, CK_ULONG count);
    CK_ULONG Find(bool restart, CK_SLOT_ID slotID, const CK_ATTRIBUTE* attrs, CK_ULONG count,
                  CK_OBJECT_HANDLE* handles, CK_ULONG max);
    // Up to max nodes of the slot whose attributes contain the template.
    std::vector<CP11ObjectNodePtr> Collect(CK_SLOT_ID slotID, const CK_ATTRIBUTE* attrs, CK_ULONG count,
                                           std::size_t max);

    void PreparePrivateKey(CP11ObjectNode& node, CK_SLOT_ID slotID);
    void PreparePublicKey(CP11ObjectNode& node);
    void PrepareCertificate(CP11ObjectNode& node, CK_SLOT_ID slotID);

    CK_ULONG m_sessionObjectCounter = 0;
    ObjectMap m_objects{17};
    ARX::POSITION m_searchPos = nullptr;
    CK_SLOT_ID m_searchSlot = 0;
    std::unique_ptr<SearchTemplate> m_search;
    std::map<CK_SLOT_ID, _S_DEV_CONFIG> m_configs;   // map nodes stay put: references remain valid

    // Drops the slot's stored objects (kept session objects stay) and notes the kinds
    // that were loaded, to be read again on next use.
    void DropStored(CK_SLOT_ID slotID);
    CSlotWatch m_watch;
    std::map<CK_SLOT_ID, uint32_t> m_reloadKinds;   // kinds dropped by Refresh, read again on use
    std::map<CK_SLOT_ID, uint32_t> m_readable;      // kept login state (ReadableKinds)
    struct OwnLogin {
        uint32_t offset;
        uint32_t readable;
    };
    std::map<CK_SLOT_ID, OwnLogin> m_ownLogin;      // awaiting the next look at the stream
    std::set<CK_SLOT_ID> m_pinStateCurrent;         // see PinStateCurrent
    // The object store's directory as read with the slot's stored objects, dropped with
    // them: the kinds loaded later (the private objects after a login) are read under it.
    std::map<CK_SLOT_ID, _STOKEN_OBJECTS_HEADER> m_headers;
};

}  // namespace Kavra
