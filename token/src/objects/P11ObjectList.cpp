// The process-wide PKCS#11 object cache: handles, on-demand loading, creation rules,
// deletion and the search.
#include "objects/P11ObjectList.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/token_trace.h"
#include "device/kept_keys.h"
#include "device/pin_state.h"
#include "kavra/ossl.h"
#include "kavra/token_api.h"
#include "store/store_kept.h"

namespace Kavra {

namespace {

// Value of the "kavra-names" data objects, terminating zero included.
const unsigned char kNamesMarker[12] = {'k', 'a', 'v', 'r', 'a', '-', 'n', 'a', 'm', 'e', 's', 0};
// Caps on what creation reads from a caller's template: ReadBounded gives the node's GetAttribute
// a buffer of exactly this size, so a longer value comes back as CKR_BUFFER_TOO_SMALL and the
// creation throws. A component also has to fit one 256-byte slot of the private key record.
constexpr CK_ULONG kMaxComponent = 256;
constexpr CK_ULONG kMaxCertificate = 4096;
constexpr CK_ULONG kMaxContainerName = 256;
// SM2 points are kept as the bare 64 coordinate bytes; RestorePublicValue cuts a 65-byte
// 04-prefixed point down to this form.
constexpr CK_ULONG kMaxSm2Point = 64;
// Public values up to this length are SM2 points, longer ones RSA moduli.
constexpr uint32_t kLongestPoint = 99;
// Each recovery step looks at no more objects than this.
constexpr std::size_t kRecoveryLimit = 32;

// The order sets the key record layout: component i goes to offset 256 * (i + 1) and its length to
// offset 4 + 4 * i. Index 0, the modulus, is the one PreparePrivateKey keeps after the import;
// indices 1 to 7 are wiped.
const CK_ATTRIBUTE_TYPE kRsaComponents[8] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                             CKA_PRIME_1,  CKA_PRIME_2,         CKA_EXPONENT_1,
                                             CKA_EXPONENT_2, CKA_COEFFICIENT};

// Maps a 1-based container number to one bit. Container 1 gives 0x1, container 5 gives 1 << 4 =
// 0x10, and container 32 gives 0x80000000. Container 0 means no container and gives an empty mask.
// Numbers from 33 up throw, since the bit would fall outside 32 bits.
uint32_t ContainerMask(unsigned container) {
    if (container == 0) return 0;
    if (container > 32) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    return 1u << (container - 1);
}

// Reads one value of at most max bytes through the node's template read; a problem ends
// the creation with the reported CK_RV.
ARX::CByteBuffer ReadBounded(const CP11ObjectNode& node, CK_ATTRIBUTE_TYPE type, CK_ULONG max) {
    // The buffer is sized to max up front. GetAttribute writes the real length into a.ulValueLen,
    // and SetLength trims to it: a 128-byte modulus read with max 256 yields a 128-byte buffer. An
    // absent attribute gives CKR_ATTRIBUTE_TYPE_INVALID and a too-long one CKR_BUFFER_TOO_SMALL;
    // either one is thrown as that CK_RV.
    ARX::CByteBuffer value;
    unsigned char* out = value.GetBuffer(static_cast<int>(max));
    CK_ATTRIBUTE a{type, out, max};
    const CK_RV rv = node.GetAttribute(&a, 1);
    if (rv != CKR_OK) KAVRA_THROW(static_cast<long>(rv), "Attribute InValid");
    value.SetLength(static_cast<int>(a.ulValueLen));
    return value;
}

}  // namespace

// Holds the search's own copy of the caller's find template. Each non-null pValue in attrs points
// into the matching vector in values, so the caller's buffers are no longer needed after
// ObjectFindInit returns.
struct CP11ObjectList::SearchTemplate {
    std::vector<CK_ATTRIBUTE> attrs;
    std::vector<std::vector<unsigned char>> values;
};

CP11ObjectList::CP11ObjectList() = default;
// The search cursor is cleared before the map is emptied, so it cannot point at a freed position
// while the entries go.
CP11ObjectList::~CP11ObjectList() {
    m_searchPos = nullptr;
    m_objects.RemoveAll();
}

// A function-local static: it is built on first use (C++11 makes that initialisation thread-safe)
// and destroyed at process exit. Every caller shares this one cache.
CP11ObjectList& CP11ObjectList::Instance() {
    static CP11ObjectList list;
    return list;
}

// A stored object with index 1..KAVRA_MAX_OBJECTS gets (slot << 16) | index: slot 2, index 5 gives
// 0x20005. A reload therefore hands out the same handle again, and Revive can decode slot and
// index from it. Every other object takes the next counter value with the top bit set, starting at
// 0x80000001.
CK_OBJECT_HANDLE CP11ObjectList::GenerateObjectHanlde(CK_SLOT_ID slotID, CK_ULONG index) {
    if (index >= 1 && index <= KAVRA_MAX_OBJECTS) return (slotID << 16) | index;
    ++m_sessionObjectCounter;
    return 0x80000000UL | m_sessionObjectCounter;
}

// Throws a handle error both when the handle is unknown and when its entry holds no node.
CP11ObjectNodePtr CP11ObjectList::GetObject(CK_OBJECT_HANDLE handle) const {
    CP11ObjectNode* node = nullptr;
    if (!m_objects.Lookup(handle, node) || node == nullptr)
        P11_THROW(KAVRA_ERR_P11_HANDLE_INVALID, "KAVRA_ERR_P11_HANDLE_INVALID");
    return CP11ObjectNodePtr(node);
}

// The handle depends only on slot and index, so adding a stored object that is already cached
// replaces the entry under the same handle.
CK_OBJECT_HANDLE CP11ObjectList::Add(const CP11ObjectNodePtr& node) {
    const CK_OBJECT_HANDLE handle = GenerateObjectHanlde(node->GetSlotID(), node->GetIndex());
    m_objects.SetAt(handle, node);
    return handle;
}

void CP11ObjectList::Remove(CK_OBJECT_HANDLE handle) {
    // Keep a running search's cursor off the node that goes away.
    if (m_searchPos != nullptr && m_objects.GetKeyAt(m_searchPos) == handle) m_objects.GetNext(m_searchPos);
    m_objects.RemoveKey(handle);
}

// Clears every per-slot cache as well as the objects. The slot watch and the session handle
// counter are kept; only CleanCache(0) also resets the watch.
void CP11ObjectList::RemoveAllObject() {
    m_searchPos = nullptr;
    m_objects.RemoveAll();
    m_configs.clear();
    m_pinStateCurrent.clear();
    m_headers.clear();
    m_reloadKinds.clear();
    m_readable.clear();
    m_ownLogin.clear();
}

// The device config is read once per slot and then served from m_configs. The returned reference
// stays valid until ForgetSlotConfig, CheckedSlotConfig or a clear erases that slot's entry.
const _S_DEV_CONFIG& CP11ObjectList::SlotConfig(CK_SLOT_ID slotID) {
    auto it = m_configs.find(slotID);
    if (it != m_configs.end()) return it->second;
    _S_DEV_CONFIG config;
    // The structure is zeroed and carries its own size in the size field before the device fills
    // it.
    std::memset(&config, 0, sizeof(config));
    config.size = sizeof(config);
    KAVRA_RV rv;
    {
        // File A310 may come from the key's public record on disk (see kept_keys.h).
        const CUseKeptTransportKey keep;
        rv = KavraT_GetDeviceInfo(static_cast<uint32_t>(slotID), 0xE0000, &config);
    }
    // On failure nothing is cached, so the next call asks the device again. Marking the PIN state
    // as current happens only after a successful read.
    if (rv != 0) P11_THROW(rv, "KavraT_GetDeviceInfo");
    m_pinStateCurrent.insert(slotID);
    return m_configs.emplace(slotID, config).first->second;
}

void CP11ObjectList::KeepSlotConfig(CK_SLOT_ID slotID, const _S_DEV_CONFIG& config) {
    m_configs[slotID] = config;
    m_pinStateCurrent.insert(slotID);
}

// Refresh runs first, so events from other processes have already dropped stale configs. A cached
// config is kept only while the device's current 4-byte user PIN state equals the one stored in
// it. If the PIN state cannot be read, the config is dropped and the error thrown.
const _S_DEV_CONFIG& CP11ObjectList::CheckedSlotConfig(CK_SLOT_ID slotID) {
    Refresh();
    auto it = m_configs.find(slotID);
    if (it != m_configs.end()) {
        uint8_t state[4] = {};
        const KAVRA_RV rv = ReadUserPinState(static_cast<uint32_t>(slotID), state);
        if (rv != 0) {
            ForgetSlotConfig(slotID);
            P11_THROW(rv, "ReadUserPinState");
        }
        if (std::memcmp(state, it->second.userPinState, sizeof state) == 0) {
            m_pinStateCurrent.insert(slotID);
            return it->second;
        }
        // Tries or the factory-PIN mark changed (a login, a PIN change): read it all again.
        m_configs.erase(it);
    }
    return SlotConfig(slotID);
}

// Polls the slot watch and applies each change in order. When the poll fails, the event stream
// cannot be trusted: every slot that has cached objects loses its stored ones (session objects
// stay), all per-slot state is cleared, and the result is false. m_reloadKinds is kept, so
// DropStored's record lets Revive reload later.
bool CP11ObjectList::Refresh(std::vector<CSlotWatch::Change>* seen) {
    std::vector<CSlotWatch::Change> changes;
    if (!m_watch.Poll(changes)) {
        // Slots are collected first, without duplicates, because DropStored removes entries from
        // the map being walked.
        std::vector<CK_SLOT_ID> slots;
        for (ARX::POSITION pos = m_objects.GetStartPosition(); pos;) {
            const CK_SLOT_ID slot = m_objects.GetNext(pos)->m_value.Get()->GetSlotID();
            if (std::find(slots.begin(), slots.end(), slot) == slots.end()) slots.push_back(slot);
        }
        for (CK_SLOT_ID slot : slots) DropStored(slot);
        m_configs.clear();
        m_pinStateCurrent.clear();
        m_headers.clear();
        m_readable.clear();
        m_ownLogin.clear();
        ForgetKeptPublicKeys(0);
        return false;
    }
    for (const CSlotWatch::Change& c : changes) {
        switch (c.type) {
            // A key inserted or removed drops everything cached for the slot, session objects
            // included.
            case KAVRA_EVENT_KEY_INSERTED:
            case KAVRA_EVENT_KEY_REMOVED:
                CleanCache(c.slot, kP11KindAll);
                m_reloadKinds.erase(c.slot);
                m_readable.erase(c.slot);
                m_ownLogin.erase(c.slot);
                ForgetKeptPublicKeys(c.slot);
                break;
            // The PIN state is no longer current. If the change sits at the stream offset recorded
            // by NoteOwnLogin, it is this process's own login, and its readable kinds are taken
            // without asking the device. Any other login drops them, so ReadableKinds queries
            // again.
            case KAVRA_EVENT_LOGIN_CHANGED: {
                m_pinStateCurrent.erase(c.slot);
                const auto own = m_ownLogin.find(c.slot);
                if (own != m_ownLogin.end() && own->second.offset == c.offset)
                    m_readable[c.slot] = own->second.readable;
                else
                    m_readable.erase(c.slot);
                break;
            }
            // The key's content changed: the config, the kept public keys and every stored object
            // of the slot are dropped. Session objects stay.
            case KAVRA_EVENT_KEY_CHANGED:
                ForgetSlotConfig(c.slot);
                ForgetKeptPublicKeys(c.slot);
                DropStored(c.slot);
                break;
            // Another process created objects (PrepareCertificate posts this event), so the stored
            // objects are dropped and reloaded on the next search.
            case KAVRA_EVENT_OBJECTS_CREATED:
                DropStored(c.slot);
                break;
            case KAVRA_EVENT_PIN_LOCKED:
                ForgetSlotConfig(c.slot);   // and with it the PIN state
                m_readable.erase(c.slot);
                break;
            default:
                break;
        }
    }
    // An own login is matched only by the look right after it.
    m_ownLogin.clear();
    if (seen) *seen = std::move(changes);
    return true;
}

// Drops the slot's stored objects and remembers, in m_reloadKinds, which kinds to load again when
// Revive meets one of their handles. Example: only public objects were loaded, and this process
// also created a private key, so the record becomes public|private. Erasing the header forces a
// fresh directory read. The loaded kinds are then reset on the session objects that remain, so
// GetLoadedTypes reports 0.
void CP11ObjectList::DropStored(CK_SLOT_ID slotID) {
    // What was loaded, and the kinds of stored objects this process created itself.
    uint32_t kinds = GetLoadedTypes(slotID);
    for (ARX::POSITION pos = m_objects.GetStartPosition(); pos;) {
        const CP11ObjectNode* node = m_objects.GetNext(pos)->m_value.Get();
        if (node->GetSlotID() == slotID && node->GetIndex() != 0)
            kinds |= node->IsPrivate() ? kP11KindPrivate : kP11KindPublic;
    }
    if (kinds != 0) m_reloadKinds[slotID] |= kinds;
    m_headers.erase(slotID);
    Remove(slotID, 0, 0x20000);
    SetLoadedTypes(slotID, 0);
}

// Brings back a stored object whose handle was dropped by DropStored. It decodes the handle as
// GenerateObjectHanlde built it (0x20005 is slot 2, index 5) and ignores session handles and
// out-of-range indices. It acts only when a reload record exists and nothing is loaded for the
// slot.
void CP11ObjectList::Revive(CK_OBJECT_HANDLE handle) {
    CP11ObjectNode* present = nullptr;
    if (m_objects.Lookup(handle, present)) return;
    const CK_ULONG index = handle & 0xFFFF;
    const CK_SLOT_ID slotID = handle >> 16;
    if ((handle & 0x80000000UL) != 0 || index < 1 || index > KAVRA_MAX_OBJECTS) return;
    const auto it = m_reloadKinds.find(slotID);
    if (it == m_reloadKinds.end() || GetLoadedTypes(slotID) != 0) return;
    const uint32_t kinds = it->second;
    FindPrepare(slotID, kinds);
    // Logged out since: the public objects at least.
    if (GetLoadedTypes(slotID) == 0 && (kinds & kP11KindPrivate) != 0) FindPrepare(slotID, kinds & ~kP11KindPrivate);
    if (GetLoadedTypes(slotID) != 0) m_reloadKinds.erase(slotID);
}

// The readable kinds are cached per slot until an event or a login drops them. FindObjectsInit
// passes false because it has just refreshed. A failed query throws and caches nothing.
uint32_t CP11ObjectList::ReadableKinds(CK_SLOT_ID slotID, bool refresh) {
    if (refresh) Refresh();
    const auto kept = m_readable.find(slotID);
    if (kept != m_readable.end()) return kept->second;
    uint32_t readable = 0;
    const KAVRA_RV rv = KavraT_ManTokenParam(static_cast<uint32_t>(slotID), kParamReadableKinds, &readable);
    if (rv != 0) P11_THROW(rv, "KavraT_ManTokenParam");
    m_readable[slotID] = readable;
    return readable;
}

// Records this process's own login by its event-stream offset and readable kinds; Refresh takes
// them over when the matching LOGIN_CHANGED event arrives.
void CP11ObjectList::NoteOwnLogin(CK_SLOT_ID slotID, uint32_t offset, uint32_t readable) noexcept {
    m_readable.erase(slotID);
    m_ownLogin[slotID] = {offset, readable};
}

void CP11ObjectList::ForgetSlotConfig(CK_SLOT_ID slotID) noexcept {
    m_configs.erase(slotID);
    m_pinStateCurrent.erase(slotID);
}

// There are three modes. 0x10000 drops session objects (index 0), only those of one session unless
// session is 0. 0x20000 drops stored objects. Any other flags are kind bits matched against each
// node's private or public kind. Handles are collected first and removed afterwards, so the map
// never changes while it is walked.
void CP11ObjectList::Remove(CK_SLOT_ID slotID, CK_SESSION_HANDLE session, CK_ULONG flags) {
    std::vector<CK_OBJECT_HANDLE> drop;
    for (ARX::POSITION pos = m_objects.GetStartPosition(); pos;) {
        CK_OBJECT_HANDLE handle = 0;
        CP11ObjectNode* node = nullptr;
        m_objects.GetNextAssoc(pos, handle, node);
        if (node->GetSlotID() != slotID) continue;
        const bool stored = node->GetIndex() != 0;
        bool remove;
        if (flags & 0x10000) {
            remove = !stored && (session == 0 || node->GetSession() == session);
        } else if (flags & 0x20000) {
            remove = stored;
        } else {
            const CK_ULONG kind = node->IsPrivate() ? kP11KindPrivate : kP11KindPublic;
            remove = (kind & flags) != 0;
        }
        if (remove) drop.push_back(handle);
    }
    for (CK_OBJECT_HANDLE h : drop) Remove(h);
}

// The types argument is not used. Slot 0 means every slot and also resets the watch. Otherwise
// every node of the slot goes, session objects included, together with all of its cached state.
void CP11ObjectList::CleanCache(CK_SLOT_ID slotID, CK_ULONG /*types*/) {
    ForgetKeptPublicKeys(static_cast<uint32_t>(slotID));
    if (slotID == 0) {
        RemoveAllObject();
        m_watch = CSlotWatch();
        return;
    }
    ForgetSlotConfig(slotID);
    m_headers.erase(slotID);
    m_reloadKinds.erase(slotID);
    m_readable.erase(slotID);
    std::vector<CK_OBJECT_HANDLE> drop;
    for (ARX::POSITION pos = m_objects.GetStartPosition(); pos;) {
        CK_OBJECT_HANDLE handle = 0;
        CP11ObjectNode* node = nullptr;
        m_objects.GetNextAssoc(pos, handle, node);
        if (node->GetSlotID() == slotID) drop.push_back(handle);
    }
    for (CK_OBJECT_HANDLE h : drop) Remove(h);
}

// The size comes from GetSize: each attribute's value length plus 16.
void CP11ObjectList::GetObjectSize(CK_OBJECT_HANDLE handle, CK_ULONG* size) const {
    if (size == nullptr) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    *size = GetObject(handle)->GetSize();
}

CK_SLOT_ID CP11ObjectList::GetSlotID(CK_OBJECT_HANDLE handle) const { return GetObject(handle)->GetSlotID(); }

// With raise, the node's result becomes a thrown error, in the node's own order: type invalid
// first, then buffer too small. Any other failure throws as an invalid parameter. Without raise,
// the CK_RV is returned as it is.
CK_RV CP11ObjectList::GetAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* attrs, CK_ULONG count, bool raise) const {
    CP11ObjectNodePtr node = GetObject(handle);
    node->DebugTemplate();
    const CK_RV rv = node->GetAttribute(attrs, count);
    if (raise) {
        if (rv == CKR_ATTRIBUTE_TYPE_INVALID)
            P11_THROW(KAVRA_ERR_P11_ATTRIBUTE_TYPE_INVALID, "KAVRA_ERR_P11_ATTRIBUTE_TYPE_INVALID");
        if (rv == CKR_BUFFER_TOO_SMALL) P11_THROW(KAVRA_ERR_P11_BUFFER_TOO_SMALL, "KAVRA_ERR_P11_BUFFER_TOO_SMALL");
        if (rv != CKR_OK) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    }
    return rv;
}

// A session object, or one that is not a token object, is changed only in the cache.
void CP11ObjectList::SetAttribute(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    CP11ObjectNodePtr node = GetObject(handle);
    if (!node->IsToken() || node->GetIndex() == 0) {
        node->SetAttribute(attrs, count, true);
        return;
    }
    // A stored object: the change goes to the key's object store first, and only what the
    // store keeps is accepted, so that no change is reported that a reload would undo.
    // What places the object (class, token, private, container) cannot change.
    static const CK_ATTRIBUTE_TYPE kFixed[] = {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_CONTAINER_INDEX};
    // Each listed fixed attribute must equal the current value byte for byte. A null pValue, a
    // different length or an absent current value all count as a change and are refused as
    // read-only.
    for (CK_ULONG i = 0; i < count; ++i) {
        for (CK_ATTRIBUTE_TYPE fixed : kFixed) {
            if (attrs[i].type != fixed) continue;
            ARX::CByteBuffer current;
            const bool same = node->GetValue(fixed, current) && attrs[i].pValue != nullptr &&
                              current.GetLength() == static_cast<int>(attrs[i].ulValueLen) &&
                              std::memcmp(current.GetCBuffer(), attrs[i].pValue, attrs[i].ulValueLen) == 0;
            if (!same) P11_THROW(KAVRA_ERR_P11_ATTRIBUTE_READ_ONLY, "KAVRA_ERR_P11_ATTRIBUTE_READ_ONLY");
        }
    }
    // The change is tried on a copy. The stored form is decoded again (CreateFromTLV also applies
    // the class defaults), the new values are applied with overwrite, and the result is encoded
    // again. GetBytesFilter leaves out defaults and some certificate and key values.
    ARX::CByteBuffer before = node->GetBytesFilter();
    CP11ObjectNodePtr changed = CP11ObjectNode::New();
    changed->CreateFromTLV(node->GetSlotID(), node->GetIndex(), before.GetCBuffer(),
                           static_cast<CK_ULONG>(before.GetLength()));
    changed->SetAttribute(attrs, count, true);
    ARX::CByteBuffer after = changed->GetBytesFilter();
    // Read back as a reload would: every changed value must be there.
    CP11ObjectNodePtr reloaded = CP11ObjectNode::New();
    reloaded->CreateFromTLV(node->GetSlotID(), node->GetIndex(), after.GetCBuffer(),
                            static_cast<CK_ULONG>(after.GetLength()));
    // Example: setting a certificate's CKA_SUBJECT is refused, because the stored form leaves the
    // subject out. Setting an attribute to its class default passes, because the reload puts the
    // default back. A zero-length value is checked by length alone.
    for (CK_ULONG i = 0; i < count; ++i) {
        ARX::CByteBuffer kept;
        const bool ok = reloaded->GetValue(attrs[i].type, kept) &&
                        kept.GetLength() == static_cast<int>(attrs[i].ulValueLen) &&
                        (attrs[i].ulValueLen == 0 || std::memcmp(kept.GetCBuffer(), attrs[i].pValue, attrs[i].ulValueLen) == 0);
        if (!ok) P11_THROW(KAVRA_ERR_P11_ATTRIBUTE_READ_ONLY, "KAVRA_ERR_P11_ATTRIBUTE_READ_ONLY");
    }
    // The object's kind selects which store is updated at its index.
    const uint32_t kind = node->IsPrivate() ? kP11KindPrivate : kP11KindPublic;
    const KAVRA_RV rv = KavraT_UpdateObject(static_cast<uint32_t>(node->GetSlotID()), kind,
                                            static_cast<uint32_t>(node->GetIndex()), after.GetCBuffer(),
                                            static_cast<uint32_t>(after.GetLength()));
    // Both stored forms are wiped before the result is checked, so they are cleared on failure
    // too. The cached node changes only after the store accepted the write.
    if (before.GetLength() > 0) kavra::SecureWipe(before.GetBuffer(), static_cast<std::size_t>(before.GetLength()));
    if (after.GetLength() > 0) kavra::SecureWipe(after.GetBuffer(), static_cast<std::size_t>(after.GetLength()));
    if (rv != 0) P11_THROW(rv, "KavraT_UpdateObject");
    node->SetAttribute(attrs, count, true);
}

// Changes only the cached node; no store call is made here.
void CP11ObjectList::RemoveAttribute(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    GetObject(handle)->RemoveAttribute(attrs, count);
}

// ---- creation -------------------------------------------------------------------------

void CP11ObjectList::CreateObject(CK_SLOT_ID slotID, CK_SESSION_HANDLE session, const CK_ATTRIBUTE* attrs,
                                  CK_ULONG count, CK_OBJECT_HANDLE* handle) {
    // A null template is accepted only with count 0.
    if (handle == nullptr || (attrs == nullptr && count != 0)) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    TraceTemplate("P11 CreateObject", attrs, count, false);
    CP11ObjectNodePtr node = CP11ObjectNode::New();
    // CreateFromAttr stores the template and applies the class defaults; a missing or unsupported
    // class throws there. Only public keys, private keys and certificates pass the switch below.
    node->CreateFromAttr(slotID, session, attrs, count);

    const CK_ULONG cls = node->GetClass();
    switch (cls) {
    case CKO_PUBLIC_KEY:
        PreparePublicKey(*node);
        break;
    case CKO_PRIVATE_KEY:
        PreparePrivateKey(*node, slotID);
        break;
    case CKO_CERTIFICATE:
        PrepareCertificate(*node, slotID);
        break;
    default:
        P11_THROW(KAVRA_ERR_P11_ATTRIBUTE_TYPE_INVALID, "KAVRA_ERR_P11_ATTRIBUTE_TYPE_INVALID");
    }

    // A token object is written first, so a failed write throws before any handle exists. The
    // write records the index, and Add then builds the slot and index handle from it.
    if (node->IsToken()) node->WriteToToken();
    *handle = Add(node);

    // Any object with a container name gets that name's names data object.
    ARX::CByteBuffer name;
    if (node->GetValue(CKA_CONTAINER_NAME, name)) EnsureNamesObject(slotID, name);
}

// A key spec already set means the caller placed the key, and nothing is added. Otherwise the
// public value must be present within its cap: an SM2 point of up to 64 bytes, or a modulus and
// public exponent of up to 256 bytes each. The exponent is read only for that check.
void CP11ObjectList::PreparePublicKey(CP11ObjectNode& node) {
    if (node.GetValue_Byte(CKA_KEY_SPEC, 0) != 0) return;
    ARX::CByteBuffer first;
    if (node.GetValue_Byte(CKA_SM2_KEY, 0) == 1) {
        first = ReadBounded(node, CKA_EC_POINT, kMaxSm2Point);
    } else {
        first = ReadBounded(node, CKA_MODULUS, kMaxComponent);
        ReadBounded(node, CKA_PUBLIC_EXPONENT, kMaxComponent);
    }
    const unsigned char zero = 0;
    const unsigned char exchange = 1;
    // The container name is derived from the public value, so the private key and certificate of
    // the same pair get the same name.
    node.SetValue(CKA_CONTAINER_INDEX, &zero, 1, true);
    node.SetValue(CKA_KEY_SPEC, &exchange, 1, true);
    node.SetValue(CKA_CONTAINER_NAME, ContainerNameOf(first.GetCBuffer(), static_cast<std::size_t>(first.GetLength())), true);
}

void CP11ObjectList::PreparePrivateKey(CP11ObjectNode& node, CK_SLOT_ID slotID) {
    // A key pair generated on the device: the object only names its container.
    if (node.GetValue_Byte(CKA_CONTAINER_INDEX, 0) != 0 && !node.Has(CKA_PRIVATE_EXPONENT)) {
        if (node.GetValue_Byte(CKA_KEY_SPEC, 0) != 0) return;
        ARX::CByteBuffer publicValue;
        if (!node.GetValue(CKA_MODULUS, publicValue) && !node.GetValue(CKA_EC_POINT, publicValue))
            P11_THROW(KAVRA_ERR_P11_ATTRIBUTE_TYPE_INVALID, "KAVRA_ERR_P11_ATTRIBUTE_TYPE_INVALID");
        const unsigned char exchange = 1;
        node.SetValue(CKA_KEY_SPEC, &exchange, 1, true);
        node.SetValue(CKA_CONTAINER_NAME,
                      ContainerNameOf(publicValue.GetCBuffer(), static_cast<std::size_t>(publicValue.GetLength())), true);
        return;
    }
    // The 2304-byte key record: tag, eight lengths, then each component in its own
    // 256-byte slot. It carries the private key: wiped when it goes out of scope.
    kavra::SecureBytes record(kKeyRecordSize);
    ARX::Helper::LittleEndian::UInt32ToBytes(kPrivateKeyRecordTag, record.data());
    ARX::CByteBuffer modulus;
    for (int i = 0; i < 8; ++i) {
        // A null buffer returns only the length, or (CK_ULONG)-1 when the attribute is absent, so
        // all eight components must be present and at most 256 bytes long.
        const CK_ULONG length =
            node.GetValue(kRsaComponents[i], nullptr, 0, false);
        if (length == static_cast<CK_ULONG>(-1) || length > kMaxComponent)
            P11_THROW(KAVRA_ERR_P11_ATTRIBUTE_TYPE_INVALID, "KAVRA_ERR_P11_ATTRIBUTE_TYPE_INVALID");
        node.GetValue(kRsaComponents[i], record.data() + 256 * (i + 1), kMaxComponent, true);
        ARX::Helper::LittleEndian::UInt32ToBytes(static_cast<uint32_t>(length), record.data() + 4 + 4 * i);
        // The modulus is copied out of the record for the container name, before the record is
        // wiped.
        if (i == 0) modulus.SetCBuffer(record.data() + 256, static_cast<int>(length));
    }

    uint32_t container = 0;
    // The device picks the container and writes its number into container.
    const KAVRA_RV rv = KavraT_ImportPairKey(static_cast<uint32_t>(slotID), &container, kKeyFlagPrivate, record.data(),
                                             kKeyRecordSize);
    if (rv != 0) P11_THROW(rv, "KavraT_ImportPairKey");

    // The device holds the key now: the private components leave the object (they would
    // otherwise be stored in the key's object files in clear) and the public exponent
    // goes as well. The modulus stays in the cache for the signature length; it is not
    // stored because the key pair restores it.
    for (int i = 1; i < 8; ++i) node.WipeAttribute(kRsaComponents[i]);

    // The container number is kept as one byte, the form that DeleteObject and the recovery steps
    // read back.
    const unsigned char number = static_cast<unsigned char>(container);
    node.SetValue(CKA_CONTAINER_INDEX, &number, 1, true);
    // A name is added only when the caller gave no key spec.
    if (node.GetValue_Byte(CKA_KEY_SPEC, 0) == 0) {
        const unsigned char exchange = 1;
        node.SetValue(CKA_KEY_SPEC, &exchange, 1, true);
        node.SetValue(CKA_CONTAINER_NAME, ContainerNameOf(modulus.GetCBuffer(), static_cast<std::size_t>(modulus.GetLength())),
                      true);
    }
}

// The certificate value may be at most 4096 bytes. With a key spec set, a container name of at
// most 256 bytes must be present. Otherwise the certificate's public key value is extracted and
// its derived name joins the certificate to the key pair's container.
void CP11ObjectList::PrepareCertificate(CP11ObjectNode& node, CK_SLOT_ID slotID) {
    ARX::CByteBuffer cert = ReadBounded(node, CKA_VALUE, kMaxCertificate);
    if (node.GetValue_Byte(CKA_KEY_SPEC, 0) != 0) {
        ReadBounded(node, CKA_CONTAINER_NAME, kMaxContainerName);
    } else {
        unsigned char publicValue[kMaxComponent];
        unsigned int length = sizeof(publicValue);
        // The extracted value must be 1 to 256 bytes long; any other result, or a failed parse,
        // throws DATA_INVALID.
        if (Ossl_GetCertPublicKeyN(cert.GetCBuffer(), static_cast<unsigned int>(cert.GetLength()), publicValue, &length) != 1 ||
            length == 0 || length > sizeof(publicValue))
            P11_THROW(KAVRA_ERR_P11_DATA_INVALID, "KAVRA_ERR_P11_DATA_INVALID");
        const unsigned char exchange = 1;
        node.SetValue(CKA_KEY_SPEC, &exchange, 1, true);
        node.SetValue(CKA_CONTAINER_NAME, ContainerNameOf(publicValue, length), true);
    }
    // Tells other processes that a certificate was added.
    _KAVRA_EVENT_INFO event;
    std::memset(&event, 0, sizeof(event));
    event.type = KAVRA_EVENT_OBJECTS_CREATED;
    event.slot = static_cast<uint32_t>(slotID);
    const KAVRA_RV rv = KavraT_AppendEventInfo(static_cast<uint32_t>(slotID), &event);
    // A failure to post the event is only traced; the certificate is still created.
    if (rv != 0) KAVRA_TRACE(3, "P11 CreateObject AppendEvent Error=%08lX\n", rv);
}

// A data object holding the names marker and this container name is looked up first. Collect gets
// max 2, but only emptiness is checked. When none exists, a node is made from the same template
// and added to the cache only; no store write happens here.
void CP11ObjectList::EnsureNamesObject(CK_SLOT_ID slotID, const ARX::CByteBuffer& name) {
    CK_ULONG cls = CKO_DATA;
    CK_ATTRIBUTE tmpl[3] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_VALUE, const_cast<unsigned char*>(kNamesMarker), sizeof(kNamesMarker)},
        {CKA_CONTAINER_NAME, const_cast<unsigned char*>(name.GetCBuffer()), static_cast<CK_ULONG>(name.GetLength())},
    };
    if (!Collect(slotID, tmpl, 3, 2).empty()) return;
    CP11ObjectNodePtr names = CP11ObjectNode::New();
    names->CreateFromAttr(slotID, 0, tmpl, 3);
    // The new node takes the slot's current loaded kinds, like the nodes that FindPrepare marks.
    names->SetLoadedTypes(GetLoadedTypes(slotID));
    Add(names);
}

// ---- deletion ---------------------------------------------------------------------------

CK_RV CP11ObjectList::DeleteObject(CK_OBJECT_HANDLE handle) {
    // A stored token object is deleted from the device first. A device error is returned as it is,
    // and the node stays cached.
    CP11ObjectNodePtr node = GetObject(handle);
    if (node->IsToken() && node->GetIndex() != 0) {
        const bool priv = node->IsPrivate();
        const unsigned container = node->GetValue_Byte(CKA_CONTAINER_INDEX, 0);
        uint32_t flags = priv ? kP11KindPrivate : kP11KindPublic;
        const CK_ULONG cls = node->GetClass();
        // The flags are the object's kind, plus 0x20000 for a public key or 0x10000 for a private
        // key. The container mask comes from CKA_CONTAINER_INDEX: container 3 gives 0x4.
        if (cls == CKO_PUBLIC_KEY) flags += 0x20000;
        if (cls == CKO_PRIVATE_KEY) flags += 0x10000;
        const KAVRA_RV rv = KavraT_DeleteObject(static_cast<uint32_t>(node->GetSlotID()), flags,
                                                static_cast<uint32_t>(node->GetIndex()), ContainerMask(container));
        if (rv != 0) return rv;
    }
    // Session objects, and objects not stored, are only removed from the cache.
    Remove(handle);
    return CKR_OK;
}

// ---- loading and searching --------------------------------------------------------------

uint32_t CP11ObjectList::GetLoadedTypes(CK_SLOT_ID slotID) const noexcept {
    // The union over the slot's nodes. A slot with no nodes reports 0, so emptying a slot also
    // makes it count as not loaded.
    uint32_t types = 0;
    for (ARX::POSITION pos = m_objects.GetStartPosition(); pos;) {
        const auto* pair = m_objects.GetNext(pos);
        const CP11ObjectNode* node = pair->m_value.Get();
        if (node->GetSlotID() == slotID) types |= node->GetLoadedTypes();
    }
    return types;
}

// Sets the kinds on every node of the slot that exists now. A node added later starts with its own
// value until this runs again.
void CP11ObjectList::SetLoadedTypes(CK_SLOT_ID slotID, uint32_t types) noexcept {
    for (ARX::POSITION pos = m_objects.GetStartPosition(); pos;) {
        CP11ObjectNode* node = m_objects.GetNext(pos)->m_value.Get();
        if (node->GetSlotID() == slotID) node->SetLoadedTypes(types);
    }
}

// Loads what is readable but not yet loaded, then starts the search over the cache. Example:
// readable public|private and loaded public give needed private. If the readable query fails,
// nothing is loaded and the search runs on what is cached.
void CP11ObjectList::FindObjectsInit(CK_SLOT_ID slotID, const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    if (attrs == nullptr && count != 0) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    TraceTemplate("P11 FindObjectsInit", attrs, count, false);
    Refresh();
    const uint32_t loaded = GetLoadedTypes(slotID);
    uint32_t readable = kP11KindAll;   // all loaded: nothing left to load
    if (loaded != kP11KindAll) {
        try {
            readable = ReadableKinds(slotID, false);   // refreshed above
        } catch (const ARX::CArxException&) {
            readable = 0;
        }
    }
    const uint32_t needed = readable & ~loaded & kP11KindAll;
    KAVRA_TRACE(5, "P11 Load: Ready Loaded Type 0x%08X Need to Load 0x%08X\n", loaded, needed);
    if (needed != 0) FindPrepare(slotID, needed);
    ObjectFindInit(slotID, attrs, count);
}

// previous keeps the kinds already loaded, so the final SetLoadedTypes adds to them instead of
// replacing them.
void CP11ObjectList::FindPrepare(CK_SLOT_ID slotID, uint32_t needed) {
    uint32_t previous = GetLoadedTypes(slotID);
    ARX::CByteBuffer buffer;
    unsigned char* data = buffer.GetBuffer(static_cast<int>(KAVRA_READ_OBJECTS_MAX));
    // Private objects pass through this buffer: wiped however the rebuild ends.
    const kavra::WipeOnExit wipe(data, KAVRA_READ_OBJECTS_MAX);
    uint32_t length = KAVRA_READ_OBJECTS_MAX;
    const uint32_t slot = static_cast<uint32_t>(slotID);
    KAVRA_RV rv = KAVRA_ERR_GENERAL;
    // A kept directory lets the newly needed kinds be read under the same view as the earlier
    // load.
    const auto kept = m_headers.find(slotID);
    if (kept != m_headers.end()) {
        // The directory read with the objects loaded before (the public ones, before a
        // login): its objects are read under it. Every session that writes the store posts
        // its event before it lets the key go, so a write that came before this read shows
        // in the stream now; then the read is not used.
        const _STOKEN_OBJECTS_HEADER header = kept->second;
        rv = ReadObjectsKept(slot, needed, data, &length, &header, nullptr);
        Refresh();
        // The refresh dropped the directory, so the earlier objects are gone as well. The read is
        // discarded, the earlier kinds join needed, and previous is recomputed from what is left.
        if (m_headers.count(slotID) == 0) {
            rv = KAVRA_ERR_GENERAL;
            needed |= previous;   // dropped with the directory: read again too
            previous = GetLoadedTypes(slotID);
        }
    }
    // A fresh read also returns the directory, which is kept for later loads of this slot.
    if (rv != 0) {
        length = KAVRA_READ_OBJECTS_MAX;
        _STOKEN_OBJECTS_HEADER header;
        rv = ReadObjectsKept(slot, needed, data, &length, nullptr, &header);
        if (rv == 0) m_headers[slotID] = header;
    }
    // On a failed or empty read nothing is added and the loaded kinds stay as they were, so the
    // next search tries again.
    if (rv != 0 || length == 0 || length > KAVRA_READ_OBJECTS_MAX) {
        KAVRA_TRACE(5, "P11 Load: read Error=%08lX length %u\n", rv, length);
        return;
    }
    {
        ARX::CTLVFinder items(data, length);
        // Each item is one stored object; the low 16 bits of its tag are its index. Because Add
        // builds the handle from slot and index, an object that is cached already gets its node
        // replaced.
        for (int i = 0; i < items.GetCount(); ++i) {
            const ARX::TLVITEM& item = items.GetItems()[i];
            const CK_ULONG index = item.tag & 0xFFFF;
            if (index < 1 || index > KAVRA_MAX_OBJECTS) continue;
            CP11ObjectNodePtr node = CP11ObjectNode::New();
            try {
                node->CreateFromTLV(slotID, index, item.value, item.length);
            } catch (const CCrvException& e) {
                // An undecodable stored object is skipped; the others still load.
                KAVRA_TRACE(3, "P11 Load: object %lu Error=%08lX\n", index, static_cast<unsigned long>(static_cast<long>(e)));
                continue;
            }
            Add(node);
        }
    }
    // The order matters. Public keys get their values back before private keys look for a matching
    // public key's modulus.
    RecoverContainerNames(slotID);
    RecoverPublicKeys(slotID);
    RecoverPrivateKeys(slotID);
    // The loaded kinds are set only now, so the nodes added above carry them as well.
    SetLoadedTypes(slotID, needed | previous);
    m_reloadKinds.erase(slotID);
}

// Stops after max matches. Callers pass 2 to tell exactly one match from several.
std::vector<CP11ObjectNodePtr> CP11ObjectList::Collect(CK_SLOT_ID slotID, const CK_ATTRIBUTE* attrs, CK_ULONG count,
                                                       std::size_t max) {
    std::vector<CP11ObjectNodePtr> nodes;
    for (ARX::POSITION pos = m_objects.GetStartPosition(); pos && nodes.size() < max;) {
        CP11ObjectNode* node = m_objects.GetNext(pos)->m_value.Get();
        if (node->GetSlotID() == slotID && node->Find(attrs, count)) nodes.emplace_back(node);
    }
    return nodes;
}

// Each public key with a container name, up to 32 of them, gets its names data object.
void CP11ObjectList::RecoverContainerNames(CK_SLOT_ID slotID) {
    CK_ULONG cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof(cls)};
    for (const CP11ObjectNodePtr& node : Collect(slotID, &tmpl, 1, kRecoveryLimit)) {
        ARX::CByteBuffer name;
        if (node->GetValue(CKA_CONTAINER_NAME, name)) EnsureNamesObject(slotID, name);
    }
}

// Exports the container's public part. If that fails, the export is retried asking for the SM2
// point alone, which shifts the value by one byte. If the retry also fails, the first error is
// thrown.
void CP11ObjectList::RestorePublicValue(CP11ObjectNode& node, unsigned container, bool privateKey) {
    ARX::CByteBuffer buffer;
    unsigned char* record = buffer.GetBuffer(static_cast<int>(kKeyRecordSize));
    const uint32_t slot = static_cast<uint32_t>(node.GetSlotID());
    uint32_t length = kKeyRecordSize;
    uint32_t skip = 0;
    KAVRA_RV rv = KavraT_ExportPairKey(slot, container, kKeyFlagPublic, record, &length);
    if (rv != 0) {
        // An SM2 pair has no public exponent to export: ask for its point alone.
        length = kKeyRecordSize;
        skip = 1;
        if (KavraT_ExportPairKey(slot, container, kKeyFlagSm2Point | kKeyFlagPublic, record, &length) != 0)
            P11_THROW(rv, "KavraT_ExportPairKey");
    }
    // The record must be 12 to 2304 bytes long and start with the public key tag. The value length
    // n is read at offset 4.
    if (length < 12 || length > kKeyRecordSize ||
        ARX::Helper::LittleEndian::UInt32FromBytes(record) != kPublicKeyRecordTag)
        P11_THROW(KAVRA_ERR_INVAILDDATA, "KAVRA_ERR_INVAILDDATA");
    uint32_t n = ARX::Helper::LittleEndian::UInt32FromBytes(record + 4);
    // The value starts a third of the way into the record. Example: length 300 gives offset 100,
    // or 101 for an SM2 point, and then n may be at most 200, or 199.
    const unsigned char* value = record + length / 3 + skip;
    if (length / 3 + skip > length || n > length - length / 3 - skip)
        P11_THROW(KAVRA_ERR_INVAILDDATA, "KAVRA_ERR_INVAILDDATA");
    // Example: n = 256 is stored as a modulus, while n = 64, or 65 starting with 04, is stored as
    // an EC point.
    if (n > kLongestPoint) {
        node.SetValue(CKA_MODULUS, value, n, true);
        return;
    }
    // An SM2 point may come as the key returns it (04 || x || y): keep the 64 coordinate
    // bytes, the form every SM2 point of this layer has.
    if (n == 65 && value[0] == 0x04) {
        ++value;
        n = 64;
    }
    node.SetValue(CKA_EC_POINT, value, n, true);
    (void)privateKey;
}

// Only public keys that name a container but have neither a modulus nor an EC point are restored
// from the device, up to 32 per load.
void CP11ObjectList::RecoverPublicKeys(CK_SLOT_ID slotID) {
    CK_ULONG cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof(cls)};
    for (const CP11ObjectNodePtr& node : Collect(slotID, &tmpl, 1, kRecoveryLimit)) {
        const unsigned container = node->GetValue_Byte(CKA_CONTAINER_INDEX, 0);
        if (container == 0 || node->Has(CKA_MODULUS) || node->Has(CKA_EC_POINT)) continue;
        RestorePublicValue(*node, container, false);
    }
}

// A private key without a public value gets one from the first source that works. First the sole
// public key of its container that holds a modulus, then a public key whose modulus matches its
// container name, and last an export from the device.
void CP11ObjectList::RecoverPrivateKeys(CK_SLOT_ID slotID) {
    CK_ULONG cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof(cls)};
    for (const CP11ObjectNodePtr& node : Collect(slotID, &tmpl, 1, kRecoveryLimit)) {
        unsigned char container = node->GetValue_Byte(CKA_CONTAINER_INDEX, 0);
        if (container == 0 || node->Has(CKA_MODULUS) || node->Has(CKA_EC_POINT)) continue;
        CK_ULONG publicClass = CKO_PUBLIC_KEY;
        CK_ATTRIBUTE match[2] = {{CKA_CLASS, &publicClass, sizeof(publicClass)},
                                 {CKA_CONTAINER_INDEX, &container, 1}};
        // Two matches are ambiguous, so the next source is tried.
        std::vector<CP11ObjectNodePtr> publics = Collect(slotID, match, 2, 2);
        ARX::CByteBuffer modulus;
        if (publics.size() == 1 && publics[0]->GetValue(CKA_MODULUS, modulus)) {
            node->SetValue(CKA_MODULUS, modulus, true);
            continue;
        }
        // A generated pair stores its key pair number with the private key only; its
        // public key carries the modulus, whose digest is the pair's container name. A
        // public key whose modulus gives this private key's name holds its modulus.
        ARX::CByteBuffer name;
        if (node->GetValue(CKA_CONTAINER_NAME, name) && FindNamedModulus(slotID, name, modulus)) {
            node->SetValue(CKA_MODULUS, modulus, true);
            continue;
        }
        RestorePublicValue(*node, container, true);
    }
}

// A candidate counts only when ContainerNameOf its modulus reproduces the name byte for byte, not
// merely because it carries the same name.
bool CP11ObjectList::FindNamedModulus(CK_SLOT_ID slotID, const ARX::CByteBuffer& name, ARX::CByteBuffer& modulus) {
    CK_ULONG publicClass = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE match[2] = {
        {CKA_CLASS, &publicClass, sizeof(publicClass)},
        {CKA_CONTAINER_NAME, const_cast<unsigned char*>(name.GetCBuffer()), static_cast<CK_ULONG>(name.GetLength())}};
    for (const CP11ObjectNodePtr& candidate : Collect(slotID, match, 2, kRecoveryLimit)) {
        ARX::CByteBuffer value;
        if (!candidate->GetValue(CKA_MODULUS, value) || value.GetLength() == 0) continue;
        const ARX::CByteBuffer digest = ContainerNameOf(value.GetCBuffer(), static_cast<std::size_t>(value.GetLength()));
        if (digest.GetLength() == name.GetLength() &&
            std::memcmp(digest.GetCBuffer(), name.GetCBuffer(), static_cast<std::size_t>(name.GetLength())) == 0) {
            modulus = value;
            return true;
        }
    }
    return false;
}

// Any earlier search is ended first. The nothrow allocation and the bad_alloc catch both turn
// out-of-memory into a thrown KAVRA error.
void CP11ObjectList::ObjectFindInit(CK_SLOT_ID slotID, const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    FindObjectsFinal();
    std::unique_ptr<SearchTemplate> search(new (std::nothrow) SearchTemplate);
    if (!search) P11_THROW(KAVRA_ERR_OUTMEMORY, "KAVRA_ERR_OUTMEMORY");
    try {
        // With capacity reserved for count entries, values never reallocates while it is filled,
        // so the pointers stored in attrs stay valid.
        search->attrs.reserve(count);
        search->values.reserve(count);
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_ATTRIBUTE a = attrs[i];
            if (a.pValue != nullptr) {
                const auto* p = static_cast<const unsigned char*>(a.pValue);
                search->values.emplace_back(p, p + a.ulValueLen);
                a.pValue = search->values.back().data();
            }
            search->attrs.push_back(a);
        }
    } catch (const std::bad_alloc&) {
        P11_THROW(KAVRA_ERR_OUTMEMORY, "KAVRA_ERR_OUTMEMORY");
    }
    m_search = std::move(search);
    m_searchSlot = slotID;
    m_searchPos = m_objects.GetStartPosition();
}

// Resumes from the shared cursor unless restart is set, and stops once max handles are written.
// The cursor is left after the last node examined, so the next call continues from there.
CK_ULONG CP11ObjectList::Find(bool restart, CK_SLOT_ID slotID, const CK_ATTRIBUTE* attrs, CK_ULONG count,
                              CK_OBJECT_HANDLE* handles, CK_ULONG max) {
    if (restart) m_searchPos = m_objects.GetStartPosition();
    CK_ULONG found = 0;
    while (m_searchPos != nullptr && found < max) {
        const auto* pair = m_objects.GetNext(m_searchPos);
        const CP11ObjectNode* node = pair->m_value.Get();
        if (node->GetSlotID() == slotID && node->Find(attrs, count)) handles[found++] = pair->m_key;
    }
    return found;
}

void CP11ObjectList::FindObejcts(CK_OBJECT_HANDLE* handles, CK_ULONG max, CK_ULONG* found) {
    if (found == nullptr || (handles == nullptr && max != 0)) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    // Without an active search, zero objects are reported rather than an error.
    if (!m_search) {
        *found = 0;
        return;
    }
    *found = Find(false, m_searchSlot, m_search->attrs.data(), static_cast<CK_ULONG>(m_search->attrs.size()), handles, max);
}

// Also called by ObjectFindInit, so a new search always starts from a cleared state.
void CP11ObjectList::FindObjectsFinal() noexcept {
    m_search.reset();
    m_searchSlot = 0;
    m_searchPos = nullptr;
}

}  // namespace Kavra
