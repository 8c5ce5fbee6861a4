/*
 * Maps the token's numeric hash and cipher codes to OpenSSL algorithms fetched once from a private
 * library context. Reg() builds the Registry on first use. It creates the context, loads the
 * default and legacy providers into it, and fetches every digest and cipher in the two tables,
 * storing null for any fetch that fails. A lookup scans a table for the code and returns the entry
 * at the same index, so kCiphers must keep the same order as ciphers_, and kDigests the same order
 * as digests_. The fetched objects are freed when the static is destroyed.
 */
#include "common/openssl_ctx.h"

#include <openssl/obj_mac.h>
#include <openssl/provider.h>

#include <iterator>

namespace Kavra::crypto {
namespace {

struct CipherName {
    int code;
    const char* name;
};

// Codes 18 to 25, and any other code not listed, have no entry, so CipherFor returns null for
// them.
constexpr CipherName kCiphers[] = {
    {1, "DES-CBC"},       {2, "DES-ECB"},       {3, "DES-OFB"},       {4, "DES-CFB"},
    {5, "DES-EDE-CBC"},   {6, "DES-EDE-ECB"},   {7, "DES-EDE-OFB"},   {8, "DES-EDE-CFB"},
    {9, "DES-EDE3-CBC"},  {10, "DES-EDE3-ECB"}, {11, "DES-EDE3-OFB"}, {12, "DES-EDE3-CFB"},
    {13, "RC2-CBC"},      {14, "RC2-ECB"},      {15, "RC2-OFB"},      {16, "RC2-CFB"},
    {17, "RC4"},          {26, "AES-128-CBC"},  {27, "AES-128-ECB"},
};

struct DigestName {
    int code;
    const char* name;
    int nid;
};

constexpr DigestName kDigests[] = {
    {2, "MD5", NID_md5},       {3, "SHA1", NID_sha1},     {4, "SHA256", NID_sha256},
    {5, "SHA384", NID_sha384}, {6, "SHA512", NID_sha512}, {8, "SM3", NID_sm3},
};

// Everything fetched once and released at exit, before OpenSSL's own clean-up.
class Registry {
public:
    Registry() {
        ctx_ = OSSL_LIB_CTX_new();
        if (ctx_) {
            // A provider that fails to load stays null. Fetches of algorithms that only it offers
            // then store null, and the destructor skips unloading it.
            default_ = OSSL_PROVIDER_load(ctx_, "default");
            legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");  // absent: no DES/RC2/RC4
        }
        for (size_t i = 0; i < std::size(kDigests); ++i)
            digests_[i] = ctx_ ? EVP_MD_fetch(ctx_, kDigests[i].name, nullptr) : nullptr;
        for (size_t i = 0; i < std::size(kCiphers); ++i)
            ciphers_[i] = ctx_ ? EVP_CIPHER_fetch(ctx_, kCiphers[i].name, nullptr) : nullptr;
    }
    // Frees in reverse order of creation: algorithms, then providers, then the context. The free
    // functions accept the null entries left by failed fetches.
    ~Registry() {
        for (auto* md : digests_) EVP_MD_free(md);
        for (auto* c : ciphers_) EVP_CIPHER_free(c);
        if (legacy_) OSSL_PROVIDER_unload(legacy_);
        if (default_) OSSL_PROVIDER_unload(default_);
        OSSL_LIB_CTX_free(ctx_);
    }
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    OSSL_LIB_CTX* ctx() const { return ctx_; }
    const EVP_MD* digest(int code) const {
        for (size_t i = 0; i < std::size(kDigests); ++i)
            if (kDigests[i].code == code) return digests_[i];
        return nullptr;
    }
    const EVP_CIPHER* cipher(int code) const {
        for (size_t i = 0; i < std::size(kCiphers); ++i)
            if (kCiphers[i].code == code) return ciphers_[i];
        return nullptr;
    }

private:
    OSSL_LIB_CTX* ctx_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
    EVP_MD* digests_[std::size(kDigests)] = {};
    EVP_CIPHER* ciphers_[std::size(kCiphers)] = {};
};

const Registry& Reg() {
    // Built on the first call and destroyed at process exit; C++11 static initialization makes
    // concurrent first calls construct it only once.
    static const Registry registry;
    return registry;
}

}  // namespace

OSSL_LIB_CTX* LibCtx() { return Reg().ctx(); }

const EVP_MD* DigestFor(int hashType) { return Reg().digest(hashType); }

// Reads only kDigests, so it never builds the Registry.
int DigestNid(int hashType) {
    for (const auto& d : kDigests)
        if (d.code == hashType) return d.nid;
    return NID_undef;
}

const EVP_CIPHER* CipherFor(int keyType) { return Reg().cipher(keyType); }

}  // namespace Kavra::crypto
