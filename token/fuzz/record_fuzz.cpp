// Fuzzes the decoder of a stored object (the attribute records an object keeps in the
// key's object store). A record list that decodes gives a node whose stored form decodes
// again to the same attributes (but for those the stored form leaves out on purpose); one that does not decode fails with
// KAVRA_ERR_P11_DEVICE_MEMORY or, without a supported class, KAVRA_ERR_P11_ATTRIBUTE_TYPE_INVALID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/crv_exception.h"
#include "objects/P11Object.h"

namespace {

using Kavra::CP11ObjectNode;
using Kavra::CP11ObjectNodePtr;

template <typename F>
void EachAttribute(const CP11ObjectNode& node, F f) {
    const auto& attrs = node.Attributes();
    for (ARX::POSITION pos = attrs.GetStartPosition(); pos;) {
        const auto* pair = attrs.GetNext(pos);
        f(pair->m_key, pair->m_value);
    }
}

// Attributes the stored form leaves out on purpose: a certificate's issuer, serial
// number and subject, and the modulus of a key pair held on the device.
bool LeftOut(const CP11ObjectNode& node, CK_ATTRIBUTE_TYPE type) {
    if (node.GetClass() == CKO_CERTIFICATE && (type == CKA_ISSUER || type == CKA_SERIAL_NUMBER || type == CKA_SUBJECT))
        return true;
    return type == CKA_MODULUS && node.GetValue_Byte(CKA_CONTAINER_INDEX, 0) != 0;
}

// Every attribute of `a` is in `b` with the same value, but for those left out.
bool SameAttributes(const CP11ObjectNode& a, const CP11ObjectNode& b) {
    bool same = true;
    EachAttribute(a, [&](CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE& attr) {
        if (LeftOut(a, type)) return;
        std::vector<unsigned char> value(attr.ulValueLen + 1);
        CK_ATTRIBUTE other{type, value.data(), value.size()};
        if (b.GetAttribute(&other, 1) != CKR_OK || other.ulValueLen != attr.ulValueLen ||
            (attr.ulValueLen && std::memcmp(value.data(), attr.pValue, attr.ulValueLen) != 0))
            same = false;
    });
    return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> input(data, data + size);
    CP11ObjectNodePtr node = CP11ObjectNode::New();
    try {
        node->CreateFromTLV(1, 1, input.data(), input.size());
    } catch (const Kavra::CCrvException& e) {
        const long code = static_cast<long>(e);
        if (code != 0xE0110060L && code != 0xE0110059L) std::abort();
        return 0;
    }
    // Reading every attribute with too small, exact and no buffers.
    EachAttribute(*node, [&](CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE& attr) {
        std::vector<unsigned char> value(attr.ulValueLen);
        CK_ATTRIBUTE probe[3] = {{type, nullptr, 0}, {type, value.data(), value.size()}, {type, value.data(), 0}};
        node->GetAttribute(probe, 3);
        if (probe[0].ulValueLen != attr.ulValueLen) std::abort();
    });
    node->GetSize();
    node->HoldsSecrets();

    ARX::CByteBuffer stored = node->GetBytesFilter();
    CP11ObjectNodePtr again = CP11ObjectNode::New();
    again->CreateFromTLV(1, 1, stored.GetCBuffer(), static_cast<CK_ULONG>(stored.GetLength()));
    if (!SameAttributes(*node, *again)) std::abort();
    return 0;
}
