// Certificates for tests, made with OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kavra::p11test {

// A self-signed certificate of a new RSA key, DER-encoded.
inline std::vector<uint8_t> MakeCertificate(const std::string& commonName, int bits = 1024) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    const int len = i2d_X509(cert, nullptr);
    std::vector<uint8_t> der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    X509_free(cert);
    EVP_PKEY_free(key);
    return der;
}

// The store peer's action that creates a certificate labelled `label` from a new
// certificate file in dir; empty when the file cannot be written.
inline std::string CreateCertificateAction(const std::string& dir, const std::string& label) {
    const std::string file = dir + "/" + label + ".der";
    const std::vector<uint8_t> der = MakeCertificate(label);
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) return {};
    const bool written = std::fwrite(der.data(), 1, der.size(), out) == der.size();
    if (std::fclose(out) != 0 || !written) return {};
    return "create " + label + " '" + file + "'";
}

}  // namespace kavra::p11test
