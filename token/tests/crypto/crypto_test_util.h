// Keys, certificates and small helpers shared by the crypto tests.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kavra/test/bytes.h"
#include "kavra/test/rsa_public.h"

namespace kavra::test {

// Deleter for std::unique_ptr so that a Cert releases its X509 through X509_free when it goes out
// of scope.
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// One RSA key per size for the whole test program (key generation is slow).
inline EVP_PKEY* RsaKey(unsigned bits = 1024) {
    // Each key is a function-local static, so it is generated once per program. The 2048-bit key
    // is made only on the first request for it. Any other value of bits, such as 4096, returns the
    // 1024-bit key.
    static Pkey k1024(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
    static Pkey k2048;
    if (bits == 2048) {
        if (!k2048) k2048.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
        return k2048.get();
    }
    return k1024.get();
}

// Returns the named big-number parameter as unsigned big-endian bytes with no leading zeros, or
// empty bytes if the key has no such parameter. BN_clear_free wipes the copy before freeing it,
// which matters for private values such as d.
inline Bytes BnParam(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
}

inline Bytes Der(EVP_PKEY* key, bool priv) {
    // Two-pass i2d: the call with a null output only reports the length, and the second call
    // writes the encoding. A failed length query gives an empty result.
    int len = priv ? i2d_PrivateKey(key, nullptr) : i2d_PublicKey(key, nullptr);
    Bytes out(static_cast<size_t>(len > 0 ? len : 0));
    unsigned char* p = out.data();
    if (priv)
        i2d_PrivateKey(key, &p);
    else
        i2d_PublicKey(key, &p);
    return out;
}

// A certificate for subject's public key, signed by signer (RSA, SHA-256).
inline Cert MakeCert(EVP_PKEY* subject, EVP_PKEY* signer, long serial = 0x1234) {
    Cert x(X509_new());
    // Version value 2 means an X.509 v3 certificate. Validity runs from now for 3600*24*365 =
    // 31,536,000 seconds, one year.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Kavra Test"), -1, -1, 0);
    // The issuer is set to the subject name, so the issuer field always equals the subject field.
    // The certificate is self-signed only when signer is subject.
    X509_set_issuer_name(x.get(), name);
    X509_set_pubkey(x.get(), subject);
    X509_sign(x.get(), signer, EVP_sha256());
    return x;
}

inline Bytes CertDer(X509* x) {
    int len = i2d_X509(x, nullptr);
    Bytes out(static_cast<size_t>(len));
    unsigned char* p = out.data();
    i2d_X509(x, &p);
    return out;
}

// A temporary directory for files handed to the openssl program.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kavra-crypto-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX inside the string's own buffer and creates the
        // directory. If it fails, path_ stays empty.
        if (char* p = mkdtemp(tmpl.data())) path_ = p;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing. Nothing is removed when
        // creation failed.
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    // Copying is disabled so that only one object ever removes the directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Runs a shell command; returns its exit status.
inline int Shell(const std::string& cmd) {
    // Output is discarded, so only the exit status counts. A command that did not exit normally,
    // for example one killed by a signal, reports -1.
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace kavra::test
