// Cached PKCS#11 object: attribute storage, class defaults, stored form.
#include "objects/P11Object.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/token_trace.h"
#include "kavra/token_api.h"

namespace Kavra {

namespace {

// Defaults the templates point at. They are not const because CK_ATTRIBUTE::pValue is a non-const
// pointer; SetSingleAttribute copies their bytes into the node's own buffer rather than keeping
// these pointers.
CK_BBOOL g_false = CK_FALSE;
CK_BBOOL g_true = CK_TRUE;
CK_ULONG g_classData = CKO_DATA;
CK_ULONG g_classCert = CKO_CERTIFICATE;
CK_ULONG g_classPublic = CKO_PUBLIC_KEY;
CK_ULONG g_classPrivate = CKO_PRIVATE_KEY;
CK_ULONG g_classSecret = CKO_SECRET_KEY;
CK_ULONG g_certX509 = CKC_X_509;
CK_ULONG g_keyRsa = CKK_RSA;
CK_ULONG g_keyDes = CKK_DES;

// Each macro builds one template entry: a boolean or CK_ULONG that points at one of the defaults
// above, or a present but empty attribute with a null value and length 0.
#define P11_B(t, v) {(t), &(v), sizeof(CK_BBOOL)}
#define P11_UL(t, v) {(t), &(v), sizeof(CK_ULONG)}
#define P11_EMPTY(t) {(t), nullptr, 0}

// Per-class default attributes. SetDefalutAttribute adds them without overwriting, so they only
// fill gaps. GetBytesFilter leaves out any attribute still equal to its entry here, which keeps
// the stored form short; loading restores the omitted ones.
CK_ATTRIBUTE g_dataTemplate[] = {
    P11_UL(CKA_CLASS, g_classData), P11_B(CKA_TOKEN, g_false),  P11_B(CKA_PRIVATE, g_false),
    P11_EMPTY(CKA_LABEL),           P11_B(CKA_MODIFIABLE, g_true), P11_EMPTY(CKA_APPLICATION),
    P11_EMPTY(CKA_VALUE),           P11_EMPTY(CKA_OBJECT_ID),
};

CK_ATTRIBUTE g_certTemplate[] = {
    P11_UL(CKA_CLASS, g_classCert),
    P11_B(CKA_TOKEN, g_false),
    P11_B(CKA_PRIVATE, g_false),
    P11_B(CKA_MODIFIABLE, g_true),
    P11_EMPTY(CKA_LABEL),
    P11_UL(CKA_CERTIFICATE_TYPE, g_certX509),
    P11_EMPTY(CKA_SUBJECT),
    P11_EMPTY(CKA_ID),
    P11_EMPTY(CKA_ISSUER),
    P11_EMPTY(CKA_SERIAL_NUMBER),
    P11_EMPTY(CKA_VALUE),
    P11_B(CKA_TRUSTED, g_true),
};

CK_ATTRIBUTE g_publicTemplate[] = {
    P11_UL(CKA_CLASS, g_classPublic),
    P11_B(CKA_TOKEN, g_false),
    P11_B(CKA_PRIVATE, g_false),
    P11_UL(CKA_KEY_TYPE, g_keyRsa),
    P11_B(CKA_MODIFIABLE, g_true),
    P11_EMPTY(CKA_LABEL),
    P11_EMPTY(CKA_ID),
    P11_EMPTY(CKA_START_DATE),
    P11_EMPTY(CKA_END_DATE),
    P11_B(CKA_DERIVE, g_false),
    P11_B(CKA_LOCAL, g_false),
    P11_EMPTY(CKA_SUBJECT),
    P11_B(CKA_ENCRYPT, g_true),
    P11_B(CKA_VERIFY, g_true),
    P11_B(CKA_VERIFY_RECOVER, g_true),
    P11_B(CKA_WRAP, g_true),
};

CK_ATTRIBUTE g_privateTemplate[] = {
    P11_UL(CKA_CLASS, g_classPrivate),
    P11_B(CKA_TOKEN, g_false),
    P11_B(CKA_PRIVATE, g_false),
    P11_UL(CKA_KEY_TYPE, g_keyRsa),
    P11_B(CKA_MODIFIABLE, g_true),
    P11_EMPTY(CKA_LABEL),
    P11_EMPTY(CKA_ID),
    P11_EMPTY(CKA_START_DATE),
    P11_EMPTY(CKA_END_DATE),
    P11_B(CKA_DERIVE, g_false),
    P11_B(CKA_LOCAL, g_false),
    P11_EMPTY(CKA_SUBJECT),
    P11_B(CKA_SENSITIVE, g_true),
    P11_B(CKA_DECRYPT, g_true),
    P11_B(CKA_SIGN, g_true),
    P11_B(CKA_SIGN_RECOVER, g_true),
    P11_B(CKA_UNWRAP, g_true),
    P11_B(CKA_EXTRACTABLE, g_false),
    P11_B(CKA_ALWAYS_SENSITIVE, g_true),
    P11_B(CKA_NEVER_EXTRACTABLE, g_true),
    P11_B(CKA_ALWAYS_AUTHENTICATE, g_false),
};

// Secret keys default to CKK_DES, extractable and not sensitive, with every use flag false except
// CKA_DERIVE.
CK_ATTRIBUTE g_secretTemplate[] = {
    P11_UL(CKA_CLASS, g_classSecret),
    P11_B(CKA_TOKEN, g_false),
    P11_B(CKA_PRIVATE, g_false),
    P11_B(CKA_MODIFIABLE, g_true),
    P11_EMPTY(CKA_LABEL),
    P11_UL(CKA_KEY_TYPE, g_keyDes),
    P11_EMPTY(CKA_ID),
    P11_EMPTY(CKA_START_DATE),
    P11_EMPTY(CKA_END_DATE),
    P11_B(CKA_DERIVE, g_true),
    P11_B(CKA_LOCAL, g_false),
    P11_B(CKA_SENSITIVE, g_false),
    P11_B(CKA_ENCRYPT, g_false),
    P11_B(CKA_DECRYPT, g_false),
    P11_B(CKA_SIGN, g_false),
    P11_B(CKA_VERIFY, g_false),
    P11_B(CKA_WRAP, g_false),
    P11_B(CKA_UNWRAP, g_false),
    P11_B(CKA_EXTRACTABLE, g_true),
    P11_B(CKA_ALWAYS_SENSITIVE, g_false),
    P11_B(CKA_NEVER_EXTRACTABLE, g_false),
    P11_EMPTY(CKA_VALUE),
    P11_EMPTY(CKA_VALUE_LEN),
};

#undef P11_B
#undef P11_UL
#undef P11_EMPTY

// Largest value buffer a node may grow to (the stored form is far smaller).
constexpr CK_ULONG kMaxValueBytes = 0x1000000;

// True only when the lengths match, so memcmp never reads past the shorter of the two values.
bool SameValue(const CK_ATTRIBUTE& a, const void* value, CK_ULONG length) noexcept {
    return a.ulValueLen == length && ARX::API::memcmp(a.pValue, value, length) == 0;
}

}  // namespace

// Returns the default template of a class with its entry count. Any other class gives null and
// count 0, which SetDefalutAttribute turns into an attribute-type error.
const CK_ATTRIBUTE* P11DefaultTemplate(CK_ULONG objectClass, CK_ULONG& count) noexcept {
    switch (objectClass) {
    case CKO_DATA:
        count = sizeof(g_dataTemplate) / sizeof(g_dataTemplate[0]);
        return g_dataTemplate;
    case CKO_CERTIFICATE:
        count = sizeof(g_certTemplate) / sizeof(g_certTemplate[0]);
        return g_certTemplate;
    case CKO_PUBLIC_KEY:
        count = sizeof(g_publicTemplate) / sizeof(g_publicTemplate[0]);
        return g_publicTemplate;
    case CKO_PRIVATE_KEY:
        count = sizeof(g_privateTemplate) / sizeof(g_privateTemplate[0]);
        return g_privateTemplate;
    case CKO_SECRET_KEY:
        count = sizeof(g_secretTemplate) / sizeof(g_secretTemplate[0]);
        return g_secretTemplate;
    default:
        count = 0;
        return nullptr;
    }
}

// ---- one attribute record -----------------------------------------------------------

bool CP11ObjectAttribute::Create(const unsigned char*& cursor, CK_ULONG& remaining) noexcept {
    // A record is a little-endian 32-bit type, a little-endian 32-bit length and that many value
    // bytes. Too few bytes for a header, or a length beyond what remains, sets remaining to all
    // ones and fails without moving the cursor.
    if (remaining < 8) {
        remaining = static_cast<CK_ULONG>(-1);
        return false;
    }
    const uint32_t type = ARX::Helper::LittleEndian::UInt32FromBytes(cursor);
    const uint32_t length = ARX::Helper::LittleEndian::UInt32FromBytes(cursor + 4);
    // Written as length > remaining - 8 so that no sum can overflow; remaining is at least 8 here.
    if (static_cast<CK_ULONG>(length) > remaining - 8) {
        remaining = static_cast<CK_ULONG>(-1);
        return false;
    }
    m_type = type;
    // Number-valued types are normalised to a CK_ULONG held in m_store. It takes the first four
    // value bytes when the length is at least 4, and 0 otherwise. Any further bytes are ignored,
    // but the cursor still skips them.
    if (IsULongValue(type)) {
        std::memset(m_store, 0, sizeof(m_store));
        const CK_ULONG value = length > 3 ? ARX::Helper::LittleEndian::UInt32FromBytes(cursor + 8) : 0;
        std::memcpy(m_store, &value, sizeof(value));
        m_pValue = m_store;
        m_ulLen = sizeof(CK_ULONG);
    } else {
        // Other values are not copied: m_pValue points into the caller's data and is valid only
        // while that data lives. CreateFromTLV therefore copies it at once through
        // SetSingleAttribute.
        m_pValue = cursor + 8;
        m_ulLen = length;
    }
    // Consumes the header plus the value, for example 13 bytes for a 5-byte label.
    cursor += 8 + static_cast<CK_ULONG>(length);
    remaining -= 8 + static_cast<CK_ULONG>(length);
    return true;
}

// Uses a two-call size protocol. With a null out only the needed size is reported; with too small
// a buffer the needed size is stored and false is returned. The record layout is the one Create
// reads back.
bool CP11ObjectAttribute::GetBytes(const CK_ATTRIBUTE& attr, unsigned char* out, CK_ULONG& size) noexcept {
    const bool number = IsULongValue(attr.type);
    const CK_ULONG valueLength = number ? sizeof(CK_ULONG) : attr.ulValueLen;
    // Keeps the value length plus the 8-byte header within the 32-bit length field.
    if (valueLength > 0xFFFFFFFFUL - 8) return false;
    const CK_ULONG needed = valueLength + 8;
    if (out == nullptr) {
        size = needed;
        return true;
    }
    if (size < needed) {
        size = needed;
        return false;
    }
    ARX::Helper::LittleEndian::UInt32ToBytes(static_cast<uint32_t>(attr.type), out);
    ARX::Helper::LittleEndian::UInt32ToBytes(static_cast<uint32_t>(valueLength), out + 4);
    if (number) {
        // The class as a 32-bit number; the other four bytes are written as zeros.
        CK_ULONG value = 0;
        // Copies at most sizeof(CK_ULONG) bytes, so a shorter caller value reads as its low bytes
        // and a longer one is cut.
        ARX::API::memcpy(&value, attr.pValue, attr.ulValueLen < sizeof(value) ? attr.ulValueLen : sizeof(value));
        std::memset(out + 8, 0, sizeof(CK_ULONG));
        ARX::Helper::LittleEndian::UInt32ToBytes(static_cast<uint32_t>(value), out + 8);
    } else {
        ARX::API::memcpy(out + 8, attr.pValue, valueLength);
    }
    size = needed;
    return true;
}

// ---- node -------------------------------------------------------------------------------

CP11ObjectNode::CP11ObjectNode() = default;

CP11ObjectNode::~CP11ObjectNode() {
    // Values of private keys pass through here: wipe before the block goes back.
    if (m_values.GetAllocLength() > 0) kavra::SecureWipe(m_values.GetBuffer(), static_cast<std::size_t>(m_values.GetAllocLength()));
}

ARX::CSmartPtr<CP11ObjectNode> CP11ObjectNode::New() {
    ARX::CSmartPtr<CP11ObjectNode> node;
    CP11ObjectNode* raw = nullptr;
    if (ARX::CSmartObject<CP11ObjectNode>::CreateInstance(&raw) != 0) P11_THROW(KAVRA_ERR_OUTMEMORY, "KAVRA_ERR_OUTMEMORY");
    node.Attach(raw);  // CreateInstance handed out the first reference
    return node;
}

// Loads a node from its stored form. Records are parsed one by one and copied into the node's
// buffer, and a later record of the same type replaces an earlier one. Class defaults then fill in
// what the stored form left out. A nonzero index marks the node as already stored, which
// WriteToToken refuses.
void CP11ObjectNode::CreateFromTLV(CK_SLOT_ID slotID, CK_ULONG index, const unsigned char* data, CK_ULONG length) {
    m_slotID = slotID;
    m_index = index;
    // Rejects lengths beyond kMaxValueBytes and a null pointer with a nonzero length.
    if (length > kMaxValueBytes || (data == nullptr && length != 0))
        P11_THROW(KAVRA_ERR_P11_DEVICE_MEMORY, "KAVRA_ERR_P11_DEVICE_MEMORY");
    m_values.Preallocate(static_cast<int>(length + 64));
    const unsigned char* cursor = data;
    CK_ULONG remaining = length;
    while (remaining > 0) {
        CP11ObjectAttribute attr;
        // A truncated record aborts the whole load; attributes copied before it stay in the node.
        if (!attr.Create(cursor, remaining)) P11_THROW(KAVRA_ERR_P11_DEVICE_MEMORY, "KAVRA_ERR_P11_DEVICE_MEMORY");
        SetSingleAttribute(attr.m_type, attr.m_pValue, attr.m_ulLen, true);
    }
    SetDefalutAttribute();
}

// Caller attributes go in with overwrite, so a type listed twice keeps its last value. The values
// are copied, so the caller's template need not outlive the call.
void CP11ObjectNode::CreateFromAttr(CK_SLOT_ID slotID, CK_SESSION_HANDLE session, const CK_ATTRIBUTE* attrs,
                                    CK_ULONG count) {
    m_slotID = slotID;
    m_session = session;
    SetAttribute(attrs, count, true);
    SetDefalutAttribute();
}

// CKA_CLASS must already be set, because the class chooses the template; an unknown class throws.
// Attributes already present are kept.
void CP11ObjectNode::SetDefalutAttribute() {
    CK_ULONG count = 0;
    const CK_ATTRIBUTE* tmpl = P11DefaultTemplate(GetClass(), count);
    if (tmpl == nullptr) P11_THROW(KAVRA_ERR_P11_ATTRIBUTE_TYPE_INVALID, "KAVRA_ERR_P11_ATTRIBUTE_TYPE_INVALID");
    SetAttribute(tmpl, count, false);
    if (GetClass() == CKO_CERTIFICATE) SetDefalutCertAttribute();
}

// Follows the C_GetAttributeValue pattern. A missing type gets length -1 and
// CKR_ATTRIBUTE_TYPE_INVALID, a null pValue only receives the length, and a short buffer is left
// unwritten but still gets the needed length. Every entry is processed, and a missing type
// overrides an earlier CKR_BUFFER_TOO_SMALL but not the reverse.
CK_RV CP11ObjectNode::GetAttribute(CK_ATTRIBUTE* attrs, CK_ULONG count) const noexcept {
    if (attrs == nullptr) return count == 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = attrs[i];
        const AttributeMap::CPair* pair = m_attrs.Lookup(a.type);
        if (pair == nullptr) {
            a.ulValueLen = static_cast<CK_ULONG>(-1);
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        const CK_ATTRIBUTE& v = pair->m_value;
        if (a.pValue != nullptr) {
            if (a.ulValueLen >= v.ulValueLen) {
                ARX::API::memcpy(a.pValue, v.pValue, v.ulValueLen);
            } else if (rv == CKR_OK) {
                rv = CKR_BUFFER_TOO_SMALL;
            }
        }
        a.ulValueLen = v.ulValueLen;
    }
    return rv;
}

// Returns count unchanged; a null array with count 0 does nothing.
CK_ULONG CP11ObjectNode::SetAttribute(const CK_ATTRIBUTE* attrs, CK_ULONG count, bool overwrite) {
    if (attrs == nullptr && count != 0) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    for (CK_ULONG i = 0; i < count; ++i) SetSingleAttribute(attrs[i].type, attrs[i].pValue, attrs[i].ulValueLen, overwrite);
    return count;
}

// Drops map entries only. The value bytes stay in the buffer, unreferenced, until a compaction or
// the destructor wipes the old block.
void CP11ObjectNode::RemoveAttribute(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    if (attrs == nullptr && count != 0) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    for (CK_ULONG i = 0; i < count; ++i) m_attrs.RemoveKey(attrs[i].type);
}

// Unlike RemoveAttribute, zeroes the value bytes in place before dropping the entry; an absent
// type does nothing.
void CP11ObjectNode::WipeAttribute(CK_ATTRIBUTE_TYPE type) noexcept {
    AttributeMap::CPair* pair = m_attrs.Lookup(type);
    if (pair == nullptr) return;
    if (pair->m_value.pValue && pair->m_value.ulValueLen) kavra::SecureWipe(pair->m_value.pValue, pair->m_value.ulValueLen);
    m_attrs.RemoveKey(type);
}

// Search match: every template attribute must be present with the same length and bytes. An empty
// template matches any object, and a null value with a nonzero length never matches.
bool CP11ObjectNode::Find(const CK_ATTRIBUTE* attrs, CK_ULONG count) const noexcept {
    if (attrs == nullptr) return count == 0;
    for (CK_ULONG i = 0; i < count; ++i) {
        const AttributeMap::CPair* pair = m_attrs.Lookup(attrs[i].type);
        if (pair == nullptr) return false;
        if (attrs[i].pValue == nullptr && attrs[i].ulValueLen != 0) return false;
        if (!SameValue(pair->m_value, attrs[i].pValue, attrs[i].ulValueLen)) return false;
    }
    return true;
}

bool CP11ObjectNode::Has(CK_ATTRIBUTE_TYPE type) const noexcept { return m_attrs.Lookup(type) != nullptr; }

// Returns the value length; a null buffer asks for the length only, and a short buffer throws. An
// absent type throws or returns -1, as throwIfAbsent selects.
CK_ULONG CP11ObjectNode::GetValue(CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG size, bool throwIfAbsent) const {
    const AttributeMap::CPair* pair = m_attrs.Lookup(type);
    if (pair == nullptr) {
        if (throwIfAbsent) P11_THROW(KAVRA_ERR_P11_ATTRIBUTE_TYPE_INVALID, "KAVRA_ERR_P11_ATTRIBUTE_TYPE_INVALID");
        return static_cast<CK_ULONG>(-1);
    }
    const CK_ATTRIBUTE& v = pair->m_value;
    if (buffer != nullptr) {
        if (size < v.ulValueLen) P11_THROW(KAVRA_ERR_P11_BUFFER_TOO_SMALL, "KAVRA_ERR_P11_BUFFER_TOO_SMALL");
        ARX::API::memcpy(buffer, v.pValue, v.ulValueLen);
    }
    return v.ulValueLen;
}

// Returns false and leaves out untouched when the type is absent.
bool CP11ObjectNode::GetValue(CK_ATTRIBUTE_TYPE type, ARX::CByteBuffer& out) const {
    const AttributeMap::CPair* pair = m_attrs.Lookup(type);
    if (pair == nullptr) return false;
    out.SetCBuffer(static_cast<const unsigned char*>(pair->m_value.pValue), static_cast<int>(pair->m_value.ulValueLen));
    return true;
}

// Without throwIfAbsent an absent type yields an empty buffer, which looks the same as an empty
// value.
ARX::CByteBuffer CP11ObjectNode::GetValue(CK_ATTRIBUTE_TYPE type, bool throwIfAbsent) const {
    ARX::CByteBuffer out;
    if (!GetValue(type, out) && throwIfAbsent)
        P11_THROW(KAVRA_ERR_P11_ATTRIBUTE_TYPE_INVALID, "KAVRA_ERR_P11_ATTRIBUTE_TYPE_INVALID");
    return out;
}

// Returns the first byte of the value, suited to CK_BBOOL and byte-sized attributes; absent or
// empty values give def.
unsigned char CP11ObjectNode::GetValue_Byte(CK_ATTRIBUTE_TYPE type, unsigned char def) const noexcept {
    const AttributeMap::CPair* pair = m_attrs.Lookup(type);
    if (pair == nullptr || pair->m_value.ulValueLen == 0) return def;
    return *static_cast<const unsigned char*>(pair->m_value.pValue);
}

// An absent type gives def, but a present empty value gives 0.
CK_ULONG CP11ObjectNode::GetValue_ULong(CK_ATTRIBUTE_TYPE type, unsigned char def) const noexcept {
    const AttributeMap::CPair* pair = m_attrs.Lookup(type);
    if (pair == nullptr) return def;
    // A shorter value (a caller's 4-byte number) reads as its low bytes.
    CK_ULONG value = 0;
    const CK_ULONG n = pair->m_value.ulValueLen < sizeof(value) ? pair->m_value.ulValueLen : sizeof(value);
    ARX::API::memcpy(&value, pair->m_value.pValue, n);
    return value;
}

// The const_cast only fits the CK_ATTRIBUTE layout; SetSingleAttribute reads from the pointer and
// never writes through it.
void CP11ObjectNode::SetValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length, bool overwrite) {
    CK_ATTRIBUTE a{type, const_cast<void*>(value), length};
    SetAttribute(&a, 1, overwrite);
}

void CP11ObjectNode::SetValue(CK_ATTRIBUTE_TYPE type, const ARX::CByteBuffer& value, bool overwrite) {
    SetValue(type, value.GetCBuffer(), static_cast<CK_ULONG>(value.GetLength()), overwrite);
}

// True for private and secret keys and for any object IsPrivate reports; DebugTemplate uses it to
// withhold CKA_VALUE.
bool CP11ObjectNode::HoldsSecrets() const noexcept {
    const CK_ULONG cls = GetClass();
    return cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY || IsPrivate();
}

// An estimate rather than the stored size: each value's length plus 16 bytes per attribute, with
// number values counted at their in-memory size.
CK_ULONG CP11ObjectNode::GetSize() const noexcept {
    CK_ULONG size = 0;
    for (ARX::POSITION pos = m_attrs.GetStartPosition(); pos;) size += m_attrs.GetNext(pos)->m_value.ulValueLen + 16;
    return size;
}

// All values live in m_values, and the map holds pointers into it. A new value that fits the old
// slot is written in place. Otherwise it is appended after the used bytes, compacting first when
// the spare room is too small, and the old slot stays behind as dead bytes until the next
// compaction.
void CP11ObjectNode::SetSingleAttribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length, bool overwrite) {
    // Rejects a null value with a nonzero length, and values above kMaxValueBytes, before anything
    // changes.
    if (value == nullptr && length != 0) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    if (length > kMaxValueBytes) P11_THROW(KAVRA_ERR_OUTMEMORY, "KAVRA_ERR_OUTMEMORY");
    AttributeMap::CPair* existing = m_attrs.Lookup(type);
    if (existing != nullptr && !overwrite) return;

    // A value that lies in our own buffer would move with a compaction: copy it first.
    std::vector<unsigned char> own;
    const auto* src = static_cast<const unsigned char*>(value);
    const unsigned char* base = m_values.GetCBuffer();
    if (length != 0 && src >= base && src < base + m_values.GetAllocLength() + 1) {
        own.assign(src, src + length);
        src = own.data();
    }

    // Shrinking in place leaves the tail of the old value in the buffer beyond the new length.
    if (existing != nullptr && existing->m_value.ulValueLen >= length) {
        ARX::API::memmove(existing->m_value.pValue, src, length);
        existing->m_value.ulValueLen = length;
    } else {
        const CK_ULONG used = static_cast<CK_ULONG>(m_values.GetLength());
        const CK_ULONG capacity = static_cast<CK_ULONG>(m_values.GetAllocLength());
        // Capacity 0 means this is the first value of a fresh node.
        if (capacity == 0 || capacity - used < length) Compact(length);
        const int newUsed = static_cast<int>(used + length);
        unsigned char* buffer = m_values.GetBuffer(newUsed);  // room is there: the block stays put
        unsigned char* place = buffer + used;
        ARX::API::memcpy(place, src, length);
        m_values.SetLength(newUsed);
        existing = m_attrs.Lookup(type);  // a compaction left the entry itself in place
        if (existing != nullptr) {
            existing->m_value.pValue = place;
            existing->m_value.ulValueLen = length;
        } else {
            m_attrs.SetAt(type, CK_ATTRIBUTE{type, place, length});
        }
    }
    // The temporary copy may hold key material, so it is wiped once the value is placed.
    if (!own.empty()) kavra::SecureWipe(own.data(), own.size());
}

// Allocates a block with room for the current bytes, the incoming value and 1024 spare; for
// example, 3000 used and 500 extra give 4524. Only values still referenced by the map are copied,
// in map order, and each entry is repointed. Dead bytes are dropped, and the old block is wiped
// whole before it is replaced. Pointers into the old block held outside the map are not updated.
void CP11ObjectNode::Compact(CK_ULONG extra) {
    const CK_ULONG used = static_cast<CK_ULONG>(m_values.GetLength());
    const CK_ULONG capacity = used + extra + 1024;
    if (capacity > kMaxValueBytes) P11_THROW(KAVRA_ERR_OUTMEMORY, "KAVRA_ERR_OUTMEMORY");
    ARX::CByteBuffer fresh;
    unsigned char* out = fresh.GetBuffer(static_cast<int>(capacity));
    CK_ULONG at = 0;
    for (ARX::POSITION pos = m_attrs.GetStartPosition(); pos;) {
        CK_ATTRIBUTE& v = m_attrs.GetNext(pos)->m_value;
        ARX::API::memcpy(out + at, v.pValue, v.ulValueLen);
        v.pValue = out + at;
        at += v.ulValueLen;
    }
    fresh.SetLength(static_cast<int>(at));
    if (m_values.GetAllocLength() > 0) kavra::SecureWipe(m_values.GetBuffer(), static_cast<std::size_t>(m_values.GetAllocLength()));
    m_values = fresh;
}

// Serialises the node into the stored form that CreateFromTLV reads: one GetBytes record per
// attribute, in map order. Attributes still equal to their class default are skipped, and
// SetDefalutAttribute restores them on load.
ARX::CByteBuffer CP11ObjectNode::GetBytesFilter() const {
    const CK_ULONG cls = GetClass();
    CK_ULONG tmplCount = 0;
    const CK_ATTRIBUTE* tmpl = P11DefaultTemplate(cls, tmplCount);
    const bool deviceModulus = GetValue_Byte(CKA_CONTAINER_INDEX, 0) != 0;

    ARX::CByteBuffer out;
    std::vector<unsigned char> scratch;
    for (ARX::POSITION pos = m_attrs.GetStartPosition(); pos;) {
        const CK_ATTRIBUTE& a = m_attrs.GetNext(pos)->m_value;
        bool write = true;
        // CKA_CLASS is always written, even though it equals the template value, because loading
        // needs it to choose the defaults.
        if (a.type == CKA_CLASS) {
            write = true;
        } else if ((a.type == CKA_ISSUER || a.type == CKA_SERIAL_NUMBER || a.type == CKA_SUBJECT) &&
                   cls == CKO_CERTIFICATE) {
            // Certificate issuer, serial number and subject are never put in the stored form.
            write = false;
        } else if (a.type == CKA_MODULUS && deviceModulus) {
            // The modulus is left out whenever CKA_CONTAINER_INDEX is nonzero.
            write = false;
        } else {
            // Attributes absent from the class template are always written.
            for (CK_ULONG i = 0; i < tmplCount; ++i) {
                if (tmpl[i].type == a.type) {
                    write = !SameValue(a, tmpl[i].pValue, tmpl[i].ulValueLen);
                    break;
                }
            }
        }
        if (!write) continue;
        CK_ULONG size = 0;
        // The first call only sizes the record; it fails only for a value too long for the 32-bit
        // length field.
        if (!CP11ObjectAttribute::GetBytes(a, nullptr, size)) P11_THROW(KAVRA_ERR_OUTMEMORY, "KAVRA_ERR_OUTMEMORY");
        scratch.assign(size, 0);
        CP11ObjectAttribute::GetBytes(a, scratch.data(), size);
        out.Append(scratch.data(), static_cast<int>(size));
    }
    // The records may carry key material, so scratch is wiped before it is released.
    if (!scratch.empty()) kavra::SecureWipe(scratch.data(), scratch.size());
    return out;
}

// Stores a node that is not on the token yet; a nonzero m_index means it is already stored, and
// the call throws. A container index from 1 to 32 becomes one bit: 3 gives mask 0x4, 0 gives no
// mask, and higher values throw.
void CP11ObjectNode::WriteToToken() {
    if (m_index != 0) P11_THROW(KAVRA_ERR_P11_HANDLE_INVALID, "KAVRA_ERR_P11_HANDLE_INVALID");
    const uint32_t kind = IsPrivate() ? kP11KindPrivate : kP11KindPublic;
    const unsigned container = GetValue_Byte(CKA_CONTAINER_INDEX, 0);
    if (container > 32) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    const uint32_t mask = container ? (1u << (container - 1)) : 0u;
    ARX::CByteBuffer bytes = GetBytesFilter();
    uint32_t index = 0;
    const KAVRA_RV rv = KavraT_CreateObject(static_cast<uint32_t>(m_slotID), kind, &index, bytes.GetCBuffer(),
                                            static_cast<uint32_t>(bytes.GetLength()), mask);
    // The serialised bytes are wiped whether or not the call succeeded; m_index is set only on
    // success.
    if (bytes.GetLength() > 0) kavra::SecureWipe(bytes.GetBuffer(), static_cast<std::size_t>(bytes.GetLength()));
    if (rv != 0) P11_THROW(rv, "KavraT_CreateObject");
    m_index = index;
}

// Logs attributes only when trace level 5 is enabled. Secret components, and CKA_VALUE of objects
// that hold secrets, are logged by header only, and snprintf cuts the title at 95 characters.
void CP11ObjectNode::DebugTemplate() const noexcept {
    if (!g_TokenTrace.IsEnabled(5)) return;
    ARX::CTrace trace(__FILE__, __LINE__, &g_TokenTrace);
    trace.Entry(5, "P11_Token_LogAttrs");
    const bool secrets = HoldsSecrets();
    for (ARX::POSITION pos = m_attrs.GetStartPosition(); pos;) {
        const CK_ATTRIBUTE& a = m_attrs.GetNext(pos)->m_value;
        if (a.pValue == nullptr) {
            trace("attr type is %lx data is NULL len %lx", a.type, a.ulValueLen);
            continue;
        }
        char title[96];
        std::snprintf(title, sizeof(title), "%s Template, TYPE:%08lX, DATA<%lu>", "DebugTemplate", a.type, a.ulValueLen);
        if (IsSecretComponent(a.type) || (secrets && a.type == CKA_VALUE)) {
            trace("%s (value withheld)", title);
        } else {
            trace.WriteHex(title, a.pValue, static_cast<int>(a.ulValueLen));
        }
    }
}

}  // namespace Kavra
