// The enrolment tool's demonstration certificate authority: a self-signed RSA-2048 CA kept
// in a directory of the user's (key mode 0600, directory 0700), created on first use.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kavra::tools {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// $XDG_DATA_HOME/kavra-enrol/ca, else ~/.local/share/kavra-enrol/ca.
std::string DefaultCaDir();

class DemoCa {
public:
    // Opens the CA in dir, creating it when the directory holds none.
    explicit DemoCa(const std::string& dir);

    const std::string& dir() const { return dir_; }
    std::string certificatePath() const;
    bool created() const { return created_; }
    X509* certificate() const { return cert_.get(); }

    // Issues an end-entity certificate for the public key (digital signature and key
    // encipherment, one year), signed with SHA-256.
    X509Ptr issue(EVP_PKEY* subjectKey, const std::string& commonName);

private:
    uint64_t nextSerial();

    std::string dir_;
    X509Ptr cert_;
    PkeyPtr key_;
    bool created_ = false;
};

std::vector<uint8_t> ToDer(X509* cert);
std::string ToPem(X509* cert);
std::string SubjectText(X509* cert);
std::string IssuerText(X509* cert);
std::string SerialText(X509* cert);
std::string Sha256Fingerprint(X509* cert);

}  // namespace kavra::tools
