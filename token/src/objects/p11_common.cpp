// Shared helpers of the PKCS#11 object layer.
#include "objects/p11_common.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>

#include "common/token_trace.h"

namespace Kavra {

// Anything other than a 16-byte MD5 result throws, so every name has exactly 16 bytes.
ARX::CByteBuffer ContainerNameOf(const unsigned char* data, std::size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr) != 1 || size != 16)
        P11_THROW(KAVRA_ERR_P11_DIGEST, "ContainerNameOf");
    return ARX::CByteBuffer(digest, 16);
}

// The component list covers the private RSA parts plus CKA_PRIME and CKA_SUBPRIME, and their
// values are withheld from traces whatever the template's class.
bool IsSecretComponent(CK_ATTRIBUTE_TYPE type) noexcept {
    switch (type) {
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
    case CKA_PRIME:
    case CKA_SUBPRIME:
        return true;
    default:
        return false;
    }
}

void TraceTemplate(const char* title, const CK_ATTRIBUTE* attrs, CK_ULONG count, bool secretValues) noexcept {
    // The check runs before any formatting, so tracing off costs only this test.
    if (!g_TokenTrace.IsEnabled(5) || attrs == nullptr) return;
    ARX::CTrace trace(__FILE__, __LINE__, &g_TokenTrace);
    trace.Entry(5, title);
    // A template that names a private-key or secret-key class, or a private object,
    // carries secret values.
    for (CK_ULONG i = 0; i < count && !secretValues; ++i) {
        const CK_ATTRIBUTE& a = attrs[i];
        if (a.pValue == nullptr || a.ulValueLen == 0) continue;
        if (a.type == CKA_CLASS && a.ulValueLen >= sizeof(CK_ULONG)) {
            CK_ULONG cls = 0;
            ARX::API::memcpy(&cls, a.pValue, sizeof(cls));
            secretValues = cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
        } else if (a.type == CKA_PRIVATE) {
            // Only the first byte of CKA_PRIVATE is read, as a CK_BBOOL.
            secretValues = *static_cast<const unsigned char*>(a.pValue) != 0;
        }
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = attrs[i];
        if (a.pValue == nullptr) {
            trace("attr type is %lx data is NULL len %lx", a.type, a.ulValueLen);
            continue;
        }
        char line[96];
        // snprintf truncates long titles to fit the 96-byte line rather than overflowing it.
        std::snprintf(line, sizeof(line), "%s Template, TYPE:%08lX, DATA<%lu>", title, a.type, a.ulValueLen);
        if (IsSecretComponent(a.type) || (secretValues && a.type == CKA_VALUE)) {
            trace("%s (value withheld)", line);
        } else {
            // At most 4096 bytes are dumped, so a 10000-byte value shows its first 4096 bytes.
            const int n = a.ulValueLen > 4096 ? 4096 : static_cast<int>(a.ulValueLen);
            trace.WriteHex(line, a.pValue, n);
        }
    }
}

}  // namespace Kavra
