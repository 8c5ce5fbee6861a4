/*
 * Builds RSA keys, certificates, digests and signature checks with OpenSSL, so tests can compare
 * what the token object layer produces with host results. It also implements KeyFixture, which
 * gives each test a simulated key in its own slot. SetUp creates the simulator and inserts the key
 * before clearing the token cache. TearDown closes any open search and clears the cache before it
 * destroys the simulator. Request counting uses a simulator fault rule: StartCounting installs it,
 * and StopCounting reads how far it has counted and then clears it, so the two calls must be
 * paired within one test.
 */
#include "objects_fixture.h"

#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <cstring>

#include "kavra/secrets.h"
#include "kavra/test/rsa_public.h"

namespace kavra::test {

namespace {
// Starting value for the fault rule's --after count. StopCounting derives the number of requests
// from how far the listed value has fallen below this one.
constexpr long kCounterStart = 1000000;

// Copies one named big-number parameter out as minimal big-endian bytes with no leading zeros. For
// example, the exponent 65537 comes out as the three bytes 01 00 01. BN_clear_free wipes the
// temporary number, since it may hold a private component.
Bytes BnBytes(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
}
}  // namespace

Pkey NewRsaKey(unsigned bits) { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits))); }

std::vector<Bytes> RsaComponents(EVP_PKEY* key) {
    // This order must match the types array in CreateRsaPrivateKey, which pairs attribute i with
    // component i.
    return {BnBytes(key, OSSL_PKEY_PARAM_RSA_N),          BnBytes(key, OSSL_PKEY_PARAM_RSA_E),
            BnBytes(key, OSSL_PKEY_PARAM_RSA_D),          BnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
            BnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR2),    BnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
            BnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT2),  BnBytes(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
}

Bytes MakeCertificate(EVP_PKEY* subject, EVP_PKEY* issuer, const char* commonName) {
    X509* cert = X509_new();
    // The value 2 makes an X.509 v3 certificate. The serial number and the one-year validity from
    // now are fixed.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 4711);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // The issuer name is copied from the subject name, so even a certificate signed by another key
    // names its own CN as issuer.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, subject);
    X509_sign(cert, issuer ? issuer : subject, EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    // A failed encoding returns a non-positive length, which becomes an empty result.
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

bool VerifyRsa(EVP_PKEY* key, const EVP_MD* md, const Bytes& message, const Bytes& signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx belongs to ctx and is freed with it. Any failing step makes the whole result false.
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

Bytes RecoverRsa(EVP_PKEY* key, const Bytes& signature) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // The 512 bytes cover moduli up to 4096 bits. On any failure len is set to 0, so the result is
    // empty.
    Bytes out(512);
    size_t len = out.size();
    if (EVP_PKEY_verify_recover_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_verify_recover(ctx, out.data(), &len, signature.data(), signature.size()) != 1)
        len = 0;
    EVP_PKEY_CTX_free(ctx);
    out.resize(len);
    return out;
}

Bytes HostDigest(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    out.resize(len);
    return out;
}

void KeyFixture::SetUp() {
    sim_ = std::make_unique<kavra::test::KeySim>();
    slot_ = sim_->createAndInsert();
    // This runs after the key is inserted. TearDown repeats the same call before the simulator is
    // destroyed.
    P11_TOKEN_CleanCache(0, 3);
}

void KeyFixture::TearDown() {
    // Ends any search still open when a test stopped early.
    P11_TOKEN_FindObjectsFinal();
    P11_TOKEN_CleanCache(0, 3);
    sim_.reset();
}

void KeyFixture::Login() {
    std::string pin = kavra::secrets::DefaultUserPin();
    const unsigned long rv = P11_TOKEN_Login(slot_, CKU_USER, reinterpret_cast<unsigned char*>(pin.data()),
                                             static_cast<unsigned>(pin.size()));
    // ASSERT only returns from Login itself, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
    // the test.
    ASSERT_EQ(rv, 0u);
}

void KeyFixture::StartCounting(const std::string& prefixHex) {
    // The rule's --after count starts at kCounterStart. With a prefix, only requests that begin
    // with those hex bytes are matched.
    std::vector<std::string> args = {"status", "6F00", "--after", std::to_string(kCounterStart), "--times", "1"};
    if (!prefixHex.empty()) {
        args.push_back("--match");
        args.push_back(prefixHex);
    }
    sim_->fault(slot_, args);
}

long KeyFixture::StopCounting() {
    const std::string list = sim_->cli({"fault", std::to_string(slot_), "list"});
    sim_->fault(slot_, {"clear"});
    const std::string key = "--after ";
    const std::size_t at = list.find(key);
    if (at == std::string::npos) return -1;
    // Returns kCounterStart minus the number that follows "--after " in the listing, so a listing
    // showing --after 999997 gives 3. Returns -1 when no rule is listed. The rule is cleared
    // before parsing, so counting stops either way.
    return kCounterStart - std::stol(list.substr(at + key.size()));
}

CK_OBJECT_HANDLE KeyFixture::CreateCertificate(const Bytes& der, bool token, bool isPrivate, const char* label) {
    CK_ULONG cls = CKO_CERTIFICATE;
    CK_BBOOL tok = token ? CK_TRUE : CK_FALSE;
    CK_BBOOL priv = isPrivate ? CK_TRUE : CK_FALSE;
    // The label length comes from strlen and excludes the terminator. The template points at
    // locals that only need to live through the create call.
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &cls, sizeof(cls)), Attr(CKA_TOKEN, &tok, 1), Attr(CKA_PRIVATE, &priv, 1),
                           Attr(CKA_LABEL, label, std::strlen(label)), Attr(CKA_VALUE, der.data(), der.size())};
    CK_OBJECT_HANDLE handle = 0;
    // A failed create is only a non-fatal failure and returns handle 0.
    EXPECT_EQ(P11_TOKEN_CreateObjcet(slot_, 0, tmpl, 5, &handle), 0u);
    return handle;
}

CK_OBJECT_HANDLE KeyFixture::CreateRsaPrivateKey(EVP_PKEY* key, bool token, bool isPrivate, const char* label) {
    const std::vector<Bytes> c = RsaComponents(key);
    CK_ULONG cls = CKO_PRIVATE_KEY;
    CK_BBOOL tok = token ? CK_TRUE : CK_FALSE;
    CK_BBOOL priv = isPrivate ? CK_TRUE : CK_FALSE;
    std::vector<CK_ATTRIBUTE> tmpl = {Attr(CKA_CLASS, &cls, sizeof(cls)), Attr(CKA_TOKEN, &tok, 1),
                                      Attr(CKA_PRIVATE, &priv, 1), Attr(CKA_LABEL, label, std::strlen(label))};
    const CK_ATTRIBUTE_TYPE types[8] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                        CKA_PRIME_2,  CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    // Component i goes with types[i], which relies on the RsaComponents order.
    for (int i = 0; i < 8; ++i) tmpl.push_back(Attr(types[i], c[i].data(), c[i].size()));
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(P11_TOKEN_CreateObjcet(slot_, 0, tmpl.data(), tmpl.size(), &handle), 0u);
    return handle;
}

std::vector<CK_OBJECT_HANDLE> KeyFixture::FindAll(const std::vector<CK_ATTRIBUTE>& tmpl, uint32_t slot) {
    std::vector<CK_OBJECT_HANDLE> all;
    // A slot argument of 0 selects the fixture's own slot.
    EXPECT_EQ(P11_TOKEN_FindObjectsInit(slot ? slot : slot_, const_cast<CK_ATTRIBUTE*>(tmpl.data()), tmpl.size()), 0u);
    CK_OBJECT_HANDLE page[4];
    CK_ULONG found = 0;
    do {
        EXPECT_EQ(P11_TOKEN_FindObjects(page, 4, &found), 0u);
        all.insert(all.end(), page, page + found);
    } while (found == 4);
    P11_TOKEN_FindObjectsFinal();
    return all;
}

}  // namespace kavra::test
