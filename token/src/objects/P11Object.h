// One cached PKCS#11 object (a node) and the codec of one stored attribute record.
//
// A node keeps its attribute values one after another in one byte buffer and indexes
// them by attribute type. Stored form of a node: a sequence of records
//   type (4 bytes LE) | length L (4 bytes LE) | L value bytes
// with nothing before, between or after them. CKA_CLASS is the only number-coded value:
// L = 8 and the first four bytes hold the class as a little-endian 32-bit number.
#pragma once

#include "objects/p11_common.h"

namespace Kavra {

class CP11ObjectAttribute {
public:
    CK_ATTRIBUTE_TYPE m_type = 0;
    const unsigned char* m_pValue = nullptr;
    CK_ULONG m_ulLen = 0;
    unsigned char m_store[8] = {};  // number-coded value

    static bool IsULongValue(CK_ATTRIBUTE_TYPE type) noexcept { return type == CKA_CLASS; }

    // Decodes the record at cursor; advances cursor and lowers remaining by L + 8. On a
    // short or overlong record remaining becomes (CK_ULONG)-1 and the result is false.
    bool Create(const unsigned char*& cursor, CK_ULONG& remaining) noexcept;

    // Encodes one record into out (size: capacity in, record size out). With a null out
    // only the size is reported; false when the buffer is too small.
    static bool GetBytes(const CK_ATTRIBUTE& attr, unsigned char* out, CK_ULONG& size) noexcept;
};

class CP11ObjectNode : public ARX::ISmartObject {
public:
    using AttributeMap = ARX::CArxMap<CK_ATTRIBUTE_TYPE, CK_ATTRIBUTE>;

    CP11ObjectNode();
    ~CP11ObjectNode() override;
    CP11ObjectNode(const CP11ObjectNode&) = delete;
    CP11ObjectNode& operator=(const CP11ObjectNode&) = delete;

    // A new node held by its smart pointer (count 1).
    static ARX::CSmartPtr<CP11ObjectNode> New();

    // From a stored record list; an undecodable record: 0xE0110060. Applies the class
    // defaults afterwards (an unsupported or missing class: 0xE0110059).
    void CreateFromTLV(CK_SLOT_ID slotID, CK_ULONG index, const unsigned char* data, CK_ULONG length);
    // From a caller's template (stored with overwrite), then the class defaults.
    void CreateFromAttr(CK_SLOT_ID slotID, CK_SESSION_HANDLE session, const CK_ATTRIBUTE* attrs,
                        CK_ULONG count);
    // Adds the missing attributes of the class's default template, never overwriting.
    void SetDefalutAttribute();
    void SetDefalutCertAttribute() {}

    // Fills the caller's template; CKR_ATTRIBUTE_TYPE_INVALID when any attribute is
    // absent, else CKR_BUFFER_TOO_SMALL when any buffer was too small, else CKR_OK.
    CK_RV GetAttribute(CK_ATTRIBUTE* attrs, CK_ULONG count) const noexcept;
    // Stores every attribute; an existing one is replaced only with overwrite. Returns count.
    CK_ULONG SetAttribute(const CK_ATTRIBUTE* attrs, CK_ULONG count, bool overwrite);
    // Removes every listed type; absent ones are ignored.
    void RemoveAttribute(const CK_ATTRIBUTE* attrs, CK_ULONG count);
    // Removes one attribute after overwriting its value bytes with zeros.
    void WipeAttribute(CK_ATTRIBUTE_TYPE type) noexcept;
    // True when every listed attribute is present with the same length and bytes.
    bool Find(const CK_ATTRIBUTE* attrs, CK_ULONG count) const noexcept;
    bool Has(CK_ATTRIBUTE_TYPE type) const noexcept;

    // Value length; copies it when buffer is given. Absent: (CK_ULONG)-1, or 0xE0110059
    // when asked; a buffer smaller than the value: 0xE0110055.
    CK_ULONG GetValue(CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG size, bool throwIfAbsent) const;
    bool GetValue(CK_ATTRIBUTE_TYPE type, ARX::CByteBuffer& out) const;
    ARX::CByteBuffer GetValue(CK_ATTRIBUTE_TYPE type, bool throwIfAbsent) const;
    unsigned char GetValue_Byte(CK_ATTRIBUTE_TYPE type, unsigned char def) const noexcept;
    CK_ULONG GetValue_ULong(CK_ATTRIBUTE_TYPE type, unsigned char def) const noexcept;
    void SetValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length, bool overwrite);
    void SetValue(CK_ATTRIBUTE_TYPE type, const ARX::CByteBuffer& value, bool overwrite);

    CK_ULONG GetClass() const noexcept { return GetValue_ULong(CKA_CLASS, 0xFF); }
    bool IsToken() const noexcept { return GetValue_Byte(CKA_TOKEN, 0) != 0; }
    bool IsPrivate() const noexcept { return GetValue_Byte(CKA_PRIVATE, 0) != 0; }
    // True when values of this object are secrets (private-key, secret-key or private object).
    bool HoldsSecrets() const noexcept;
    // Sum over all attributes of (value length + 16).
    CK_ULONG GetSize() const noexcept;

    CK_SLOT_ID GetSlotID() const noexcept { return m_slotID; }
    CK_ULONG GetIndex() const noexcept { return m_index; }
    CK_SESSION_HANDLE GetSession() const noexcept { return m_session; }
    uint32_t GetLoadedTypes() const noexcept { return m_loadedTypes; }
    void SetLoadedTypes(uint32_t types) noexcept { m_loadedTypes = types; }

    // The stored form: defaults of the class's template are left out, and so are the
    // certificate's issuer, serial number and subject and a modulus held by a device
    // key pair.
    ARX::CByteBuffer GetBytesFilter() const;
    // Stores the object in the key's object store and records the index it got; a node
    // already stored: 0xE0110052.
    void WriteToToken();
    // Traces every attribute (secret values by type and length only).
    void DebugTemplate() const noexcept;

    const AttributeMap& Attributes() const noexcept { return m_attrs; }
    int ValueBufferCapacity() const noexcept { return m_values.GetAllocLength(); }
    int ValueBufferUsed() const noexcept { return m_values.GetLength(); }

private:
    void SetSingleAttribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length, bool overwrite);
    void Compact(CK_ULONG extra);

    CK_SLOT_ID m_slotID = 0;
    CK_ULONG m_index = 0;
    CK_SESSION_HANDLE m_session = 0;
    AttributeMap m_attrs{17};
    ARX::CByteBuffer m_values;
    uint32_t m_loadedTypes = 0;
};

using CP11ObjectNodePtr = ARX::CSmartPtr<CP11ObjectNode>;

// The default template of a class (null and 0 for classes without one).
const CK_ATTRIBUTE* P11DefaultTemplate(CK_ULONG objectClass, CK_ULONG& count) noexcept;

}  // namespace Kavra
