// DER conversions: DigestInfo, the public value of a certificate, SM2 signatures in
// DER form and PKCS #7 signed data around a signature made by the key.
#include <kavra/ossl.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <climits>
#include <cstring>

#include "crypto/ossl_common.h"

using namespace Kavra::crypto;

namespace {

using SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7_free>>;
using SignerInfoPtr = std::unique_ptr<PKCS7_SIGNER_INFO, Deleter<PKCS7_SIGNER_INFO_free>>;

// Two-pass DER encoding: a first call with a null pointer gives the length, and the second call
// writes and advances p. A length mismatch between the two fails.
template <typename T, typename Enc>
bool Encode(T* obj, Enc enc, std::vector<unsigned char>& out) {
    int len = enc(obj, nullptr);
    if (len <= 0) return false;
    out.resize(static_cast<size_t>(len));
    unsigned char* p = out.data();
    return enc(obj, &p) == len;
}

// Parses one DER certificate; empty input or a length beyond INT_MAX gives null. Bytes after the
// certificate are not examined.
X509Ptr ParseCert(const unsigned char* der, unsigned int length) {
    if (!der || length == 0 || length > INT_MAX) return nullptr;
    const unsigned char* p = der;
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(length)));
}

// Builds PKCS #7 SignedData holding the certificate and one signer info. The signer info has
// version 1, the certificate's issuer and serial, SHA-1 and rsaEncryption, and its encrypted
// digest is the signature bytes as given. Nothing here checks the signature against the
// certificate or the content.
bool BuildSignedData(const unsigned char* cert, unsigned int certLength,
                     const unsigned char* signature, unsigned int signatureLength,
                     const unsigned char* content, unsigned int contentLength,
                     std::vector<unsigned char>& der) {
    X509Ptr x509 = ParseCert(cert, certLength);
    if (!x509 || !signature || signatureLength == 0 || signatureLength > INT_MAX ||
        contentLength > INT_MAX)
        return false;
    Pkcs7Ptr p7(PKCS7_new());
    if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed)) return false;  // version 1
    if (!PKCS7_add_certificate(p7.get(), x509.get())) return false;

    SignerInfoPtr si(PKCS7_SIGNER_INFO_new());
    if (!si || !ASN1_INTEGER_set(si->version, 1)) return false;
    if (!X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(x509.get())))
        return false;
    // The serial is copied because get0 only borrows it. The empty serial made by
    // PKCS7_SIGNER_INFO_new is freed before it is replaced.
    ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(x509.get()));
    if (!serial) return false;
    ASN1_INTEGER_free(si->issuer_and_serial->serial);
    si->issuer_and_serial->serial = serial;
    if (!X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(NID_sha1), V_ASN1_NULL, nullptr) ||
        !X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL,
                         nullptr) ||
        !ASN1_STRING_set(si->enc_digest, signature, static_cast<int>(signatureLength)))
        return false;
    // Adds SHA-1 with NULL parameters to the digest algorithms as well.
    if (!PKCS7_add_signer(p7.get(), si.get())) return false;
    si.release();  // owned by p7 now

    if (!PKCS7_content_new(p7.get(), NID_pkcs7_data)) return false;
    // Content is embedded when present; otherwise the SignedData is marked detached and carries
    // none.
    if (content && contentLength > 0) {
        // PKCS7_content_new made a data object whose octet string receives the content.
        ASN1_OCTET_STRING* data = p7->d.sign->contents->d.data;
        if (!data || !ASN1_OCTET_STRING_set(data, content, static_cast<int>(contentLength)))
            return false;
    } else if (!PKCS7_set_detached(p7.get(), 1)) {
        return false;
    }
    return Encode(p7.get(), i2d_PKCS7, der);
}

}  // namespace

extern "C" {

// Builds a DigestInfo: the algorithm of hashType with NULL parameters, and the digest as an octet
// string. The digest length is bounded only by EVP_MAX_MD_SIZE, not by the algorithm's own size.
// Example: hashType 4 with a 32-byte digest gives 51 bytes, a 19-byte prefix plus the digest.
int Ossl_DigestEncode(int hashType, unsigned char* out, unsigned int* outLength,
                      const unsigned char* digest, unsigned int digestLength) {
    return Guarded(0, [&] {
        int nid = DigestNid(hashType);
        if (nid == NID_undef || !outLength || (digestLength && !digest) ||
            digestLength > EVP_MAX_MD_SIZE)
            return 0;
        SigPtr sig(X509_SIG_new());
        if (!sig) return 0;
        X509_ALGOR* alg = nullptr;
        ASN1_OCTET_STRING* os = nullptr;
        X509_SIG_getm(sig.get(), &alg, &os);
        if (!X509_ALGOR_set0(alg, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr) ||
            !ASN1_OCTET_STRING_set(os, digest, static_cast<int>(digestLength)))
            return 0;
        std::vector<unsigned char> der;
        if (!Encode(sig.get(), i2d_X509_SIG, der)) return 0;
        return PutOut(der.data(), der.size(), out, outLength) ? 1 : 0;
    });
}

// Returns the octet string of a DigestInfo whatever algorithm it names; hashType is not read.
int Ossl_DigestDecode(int /*hashType*/, unsigned char* digest, unsigned int* digestLength,
                      const unsigned char* der, unsigned int derLength) {
    return Guarded(0, [&] {
        if (!der || derLength == 0 || derLength > INT_MAX || !digestLength) return 0;
        const unsigned char* p = der;
        SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(derLength)));
        if (!sig) return 0;
        const X509_ALGOR* alg = nullptr;
        const ASN1_OCTET_STRING* os = nullptr;
        X509_SIG_get0(sig.get(), &alg, &os);
        if (!os) return 0;
        return PutOut(ASN1_STRING_get0_data(os), static_cast<size_t>(ASN1_STRING_length(os)),
                      digest, digestLength)
                   ? 1
                   : 0;
    });
}

// Extracts a certificate's public value. A 65-byte public key bit string yields its last 64 bytes;
// the first byte is dropped unchecked. Otherwise the result is the RSA modulus as minimal
// big-endian bytes, and any other key type fails.
int Ossl_GetCertPublicKeyN(const unsigned char* cert, unsigned int certLength,
                           unsigned char* out, unsigned int* outLength) {
    return Guarded(0, [&] {
        if (!outLength) return 0;
        X509Ptr x509 = ParseCert(cert, certLength);
        if (!x509) return 0;
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x509.get());
        if (bits && ASN1_STRING_length(bits) == 65) {
            return PutOut(ASN1_STRING_get0_data(bits) + 1, 64, out, outLength) ? 1 : 0;
        }
        EVP_PKEY* key = X509_get0_pubkey(x509.get());
        BIGNUM* n = nullptr;
        if (!key || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 || !n) return 0;
        BnPtr owned(n);
        auto bytes = BnBytes(owned.get());
        return PutOut(bytes.data(), bytes.size(), out, outLength) ? 1 : 0;
    });
}

// Reads exactly 64 bytes from signature: r from the first 32 and s from the next 32, both
// big-endian. It writes the DER ECDSA-Sig-Value of (r, s). The length argument is not read.
int Ossl_ConvertFormat_SM2(const unsigned char* signature, unsigned int /*length*/,
                           unsigned char* out, unsigned int* outLength) {
    return Guarded(0, [&] {
        if (!signature || !outLength) return 0;
        BnPtr r(BN_bin2bn(signature, 32, nullptr)), s(BN_bin2bn(signature + 32, 32, nullptr));
        EcdsaSigPtr sig(ECDSA_SIG_new());
        if (!r || !s || !sig || !ECDSA_SIG_set0(sig.get(), r.get(), s.get())) return 0;
        // ECDSA_SIG_set0 took ownership on success, so the owners let go only after it succeeds.
        r.release();
        s.release();
        std::vector<unsigned char> der;
        if (!Encode(sig.get(), i2d_ECDSA_SIG, der)) return 0;
        return PutOut(der.data(), der.size(), out, outLength) ? 1 : 0;
    });
}

// Wraps a signature into SignedData through BuildSignedData. Unlike PutOut, it stores the needed
// length even when the capacity is too small, so a caller can retry with that size. A null out
// returns 1 and reports only the length.
int Ossl_PackP7(const unsigned char* cert, unsigned int certLength,
                const unsigned char* signature, unsigned int signatureLength, unsigned char* out,
                unsigned int* outLength, const unsigned char* content,
                unsigned int contentLength) {
    return Guarded(0, [&] {
        if (!outLength) return 0;
        std::vector<unsigned char> der;
        if (!BuildSignedData(cert, certLength, signature, signatureLength, content,
                             contentLength, der))
            return 0;
        const unsigned int capacity = *outLength;
        *outLength = static_cast<unsigned int>(der.size());  // always reported
        if (!out) return 1;
        if (capacity < der.size()) return 0;
        std::memcpy(out, der.data(), der.size());
        return 1;
    });
}

}  // extern "C"
