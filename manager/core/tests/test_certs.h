// Certificates made with OpenSSL for the key manager's tests.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace keystead::test {

// Deleter that lets std::unique_ptr release an EVP_PKEY through EVP_PKEY_free, so a PkeyPtr frees
// its key when it goes out of scope.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Generates an RSA key of the given modulus size through OpenSSL's one-call key generation. If
// generation fails, the returned pointer holds null, which callers should test before use.
inline PkeyPtr NewRsaKey(int bits = 2048) { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits))); }
// Generates an SM2 key in the same way. No size is passed because the SM2 curve fixes it.
inline PkeyPtr NewSm2Key() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

// An ASN.1 time of the given type (V_ASN1_UTCTIME or V_ASN1_GENERALIZEDTIME) holding
// exactly the bytes of text (which may be malformed).
inline ASN1_TIME* MakeTime(int type, const std::string& text) {
    // The caller owns the returned string. Nothing checks that the text is a valid time, so a
    // malformed value reaches the certificate exactly as given. MakeCertificate frees each time
    // once the certificate holds its own copy.
    ASN1_STRING* s = ASN1_STRING_type_new(type);
    ASN1_STRING_set(s, text.data(), static_cast<int>(text.size()));
    return s;
}

// Describes one test certificate. The defaults give a UTCTime validity window, serial 1 and an
// issuer named only by its commonName.
struct CertSpec {
    std::string subjectCn = "Zhang San";
    std::string issuerCn = "Kavra Test CA";  // empty: no commonName
    std::string issuerO;                     // empty: no organizationName
    std::vector<unsigned char> serial = {0x01};  // magnitude, big-endian
    int notBeforeType = V_ASN1_UTCTIME;
    std::string notBefore = "200101000000Z";
    int notAfterType = V_ASN1_UTCTIME;
    std::string notAfter = "300101000000Z";
    const EVP_MD* digest = nullptr;          // null: SM3 for SM2 keys, SHA-256 otherwise
};

// A certificate for subjectKey, signed with signerKey (both may be the same key).
inline std::vector<unsigned char> MakeCertificate(EVP_PKEY* subjectKey, EVP_PKEY* signerKey, const CertSpec& spec) {
    // The certificate owns everything set on it until the X509_free at the end, which runs after
    // the DER encoding has been copied out.
    X509* x = X509_new();
    // Version field 2 is X.509 v3, because the field counts from zero.
    X509_set_version(x, 2);
    // The serial bytes are read as an unsigned big-endian magnitude, so {0x01, 0x00} becomes
    // serial 256 and the value can never be negative.
    BIGNUM* bn = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
    X509_set_serialNumber(x, serial);
    ASN1_INTEGER_free(serial);
    BN_free(bn);
    X509_NAME* subject = X509_NAME_new();
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.subjectCn.c_str()), -1, -1, 0);
    X509_set_subject_name(x, subject);
    X509_NAME_free(subject);
    // Issuer entries are added in order: organizationName first, then commonName. When both are
    // empty, a countryName entry is added so that the issuer name always has at least one entry.
    X509_NAME* issuer = X509_NAME_new();
    if (!spec.issuerO.empty())
        X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(spec.issuerO.c_str()), -1, -1, 0);
    if (!spec.issuerCn.empty())
        X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(spec.issuerCn.c_str()), -1, -1, 0);
    if (spec.issuerO.empty() && spec.issuerCn.empty())
        X509_NAME_add_entry_by_txt(issuer, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("CN"), -1, -1, 0);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(issuer);
    ASN1_TIME* nb = MakeTime(spec.notBeforeType, spec.notBefore);
    ASN1_TIME* na = MakeTime(spec.notAfterType, spec.notAfter);
    // The set1 calls copy the times into the certificate, which is why the local copies can be
    // freed on the next lines.
    X509_set1_notBefore(x, nb);
    X509_set1_notAfter(x, na);
    ASN1_TIME_free(nb);
    ASN1_TIME_free(na);
    // The subject key supplies only the public key. The signer key signs, so the issuer and
    // subject keys differ unless the caller passes the same key twice.
    X509_set_pubkey(x, subjectKey);

    // The default digest follows the signer's key type, not the subject's. For example, an RSA
    // subject signed by an SM2 key is hashed with SM3.
    const bool sm2 = EVP_PKEY_is_a(signerKey, "SM2");
    const EVP_MD* md = spec.digest ? spec.digest : (sm2 ? EVP_sm3() : EVP_sha256());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx receives the key context owned by ctx, so it is released together with ctx and is never
    // freed on its own.
    EVP_DigestSignInit(ctx, &pctx, md, nullptr, signerKey);
    // For SM2, a fixed 16-byte signer ID is set on the key context before X509_sign_ctx hashes and
    // signs the certificate.
    if (sm2) EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    X509_sign_ctx(x, ctx);
    EVP_MD_CTX_free(ctx);

    unsigned char* der = nullptr;
    // When der is null, i2d_X509 allocates the output buffer. On failure the length is zero or
    // less and the returned vector stays empty, which is why callers assert that it is not empty.
    const int length = i2d_X509(x, &der);
    std::vector<unsigned char> out;
    if (length > 0) out.assign(der, der + length);
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

}  // namespace keystead::test
