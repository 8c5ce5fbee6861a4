/*
 * Keeps a demonstration certificate authority in one directory as three files: ca.key, ca.crt and
 * a serial counter. The DemoCa constructor either loads the key and certificate from ca.key and
 * ca.crt, or generates a new self-signed pair and seeds the counter. After that, issue() takes
 * each serial number from the counter through nextSerial and signs end-entity certificates with
 * the authority's key. The free functions at the end encode a certificate as DER or PEM, or render
 * its names, serial and fingerprint as text.
 */
#include "demo_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kavra::tools {

namespace fs = std::filesystem;

namespace {

// Deleter so that BioPtr frees each memory BIO on every return and exception path.
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("certificate authority: " + what); }

// The issuer is passed as the context's issuer so that "keyid" in the authority key identifier can
// be resolved. The certificate's public key must already be set when "hash" is asked for as the
// subject key identifier. The extension is freed on both paths, because X509_add_ext stores its
// own copy.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1)) {
        X509_EXTENSION_free(ext);
        Fail("cannot add an extension");
    }
    X509_EXTENSION_free(ext);
}

std::string NameText(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The ONELINE style gives "O = x, CN = y". Clearing ESC_MSB prints bytes above 0x7F as they
    // are instead of escaping them, so a UTF-8 common name reads as text.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

// Writes a file only the user can read.
void WritePrivate(const fs::path& path, const std::string& text) {
    // The umask of 077 makes the file 0600 from the moment it is created. The permissions call
    // afterwards also narrows a file that already existed, since opening with trunc keeps its old
    // mode.
    const mode_t old = umask(077);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    umask(old);
    if (!out) Fail("cannot write " + path.string());
    out << text;
    if (!out) Fail("cannot write " + path.string());
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

// An XDG_DATA_HOME that is set but empty counts as unset and falls through to HOME.
std::string DefaultCaDir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/kavra-enrol/ca";
    const char* home = std::getenv("HOME");
    if (!home || !*home) Fail("neither XDG_DATA_HOME nor HOME is set; give --ca-dir");
    return std::string(home) + "/.local/share/kavra-enrol/ca";
}

DemoCa::DemoCa(const std::string& dir) : dir_(dir) {
    const fs::path base(dir);
    const fs::path keyPath = base / "ca.key";
    const fs::path certPath = base / "ca.crt";
    std::error_code ec;
    // Having either file missing is enough to create a new authority, and the new pair replaces
    // whichever file was there.
    if (!fs::exists(keyPath, ec) || !fs::exists(certPath, ec)) {
        fs::create_directories(base, ec);
        if (ec) Fail("cannot create " + dir + ": " + ec.message());
        fs::permissions(base, fs::perms::owner_all, ec);
        key_.reset(EVP_RSA_gen(2048));
        if (!key_) Fail("cannot generate the CA key");
        cert_.reset(X509_new());
        X509* c = cert_.get();
        // The value 2 means X.509 version 3, because the field counts from zero.
        X509_set_version(c, 2);
        BIGNUM* serial = BN_new();
        // Drawing 63 random bits keeps the serial positive and below 2^63.
        BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
        BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(c));
        BN_free(serial);
        // The start date is set 60 seconds in the past, so a verifier whose clock lags slightly
        // still accepts the certificate.
        X509_gmtime_adj(X509_getm_notBefore(c), -60);
        // Ten years of 365 days, which is 315,360,000 seconds, with no leap days.
        X509_gmtime_adj(X509_getm_notAfter(c), 10L * 365 * 24 * 3600);
        X509_NAME* name = X509_get_subject_name(c);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kavra UKey demo"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kavra Demo CA"), -1, -1, 0);
        // The issuer name is the subject name, which makes the certificate self-signed.
        X509_set_issuer_name(c, name);
        X509_set_pubkey(c, key_.get());
        AddExtension(c, c, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
        AddExtension(c, c, NID_subject_key_identifier, "hash");
        if (X509_sign(c, key_.get(), EVP_sha256()) <= 0) Fail("cannot sign the CA certificate");

        BioPtr keyBio(BIO_new(BIO_s_mem()));
        if (!PEM_write_bio_PrivateKey(keyBio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
            Fail("cannot encode the CA key");
        }
        char* data = nullptr;
        const long len = BIO_get_mem_data(keyBio.get(), &data);
        std::string pem(data, static_cast<size_t>(len));
        WritePrivate(keyPath, pem);
        OPENSSL_cleanse(pem.data(), pem.size());
        std::ofstream(certPath) << ToPem(c);
        // The counter starts at 1, so the first certificate issued gets serial 1.
        std::ofstream(base / "serial") << "1\n";
        // The key and certificate just made stay in key_ and cert_, so the object is usable
        // without reading the files back.
        created_ = true;
        return;
    }
    FILE* kf = std::fopen(keyPath.c_str(), "r");
    if (!kf) Fail("cannot read " + keyPath.string());
    key_.reset(PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr));
    std::fclose(kf);
    FILE* cf = std::fopen(certPath.c_str(), "r");
    if (!cf) Fail("cannot read " + certPath.string());
    cert_.reset(PEM_read_X509(cf, nullptr, nullptr, nullptr));
    std::fclose(cf);
    // A file that opens but holds no PEM object of the expected kind leaves its pointer null and
    // lands here.
    if (!key_ || !cert_) Fail("the files in " + dir + " are not a certificate authority");
}

std::string DemoCa::certificatePath() const { return (fs::path(dir_) / "ca.crt").string(); }

// When the counter file is missing or unreadable, the extraction fails and stores 0, which the
// next line turns into 1. A file holding "7" returns 7 and leaves "8" behind. The counter advances
// even if issuing the certificate fails later.
uint64_t DemoCa::nextSerial() {
    const fs::path path = fs::path(dir_) / "serial";
    uint64_t serial = 1;
    std::ifstream(path) >> serial;
    if (serial == 0) serial = 1;
    std::ofstream(path, std::ios::trunc) << (serial + 1) << "\n";
    return serial;
}

X509Ptr DemoCa::issue(EVP_PKEY* subjectKey, const std::string& commonName) {
    X509Ptr cert(X509_new());
    X509* c = cert.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(c), nextSerial());
    X509_gmtime_adj(X509_getm_notBefore(c), -60);
    X509_gmtime_adj(X509_getm_notAfter(c), 365L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kavra UKey demo"), -1, -1, 0);
    if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                    -1, -1, 0)) {
        Fail("invalid common name");
    }
    // The issuer name is copied from the authority certificate's subject, so that chain building
    // matches it.
    X509_set_issuer_name(c, X509_get_subject_name(cert_.get()));
    X509_set_pubkey(c, subjectKey);
    AddExtension(c, cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(c, cert_.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation,keyEncipherment");
    AddExtension(c, cert_.get(), NID_ext_key_usage, "clientAuth,emailProtection");
    AddExtension(c, cert_.get(), NID_subject_key_identifier, "hash");
    // "keyid" takes the authority certificate's subject key identifier, which the constructor
    // added when it created the authority.
    AddExtension(c, cert_.get(), NID_authority_key_identifier, "keyid");
    if (X509_sign(c, key_.get(), EVP_sha256()) <= 0) Fail("cannot sign the certificate");
    return cert;
}

// The first call only measures the encoding. The second writes it into the buffer and advances p.
std::vector<uint8_t> ToDer(X509* cert) {
    const int len = i2d_X509(cert, nullptr);
    if (len <= 0) Fail("cannot encode a certificate");
    std::vector<uint8_t> der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    return der;
}

std::string ToPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

std::string SubjectText(X509* cert) { return NameText(X509_get_subject_name(cert)); }
std::string IssuerText(X509* cert) { return NameText(X509_get_issuer_name(cert)); }

// Returns uppercase hex without a prefix, or "?" when the conversion fails.
std::string SerialText(X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string s = hex ? hex : "?";
    OPENSSL_free(hex);
    BN_free(bn);
    return s;
}

// The result is colon-separated uppercase byte pairs. A 32-byte digest gives 95 characters, and b
// holds ":XX" plus its terminator.
std::string Sha256Fingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    std::string s;
    char b[4];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(b, sizeof b, i ? ":%02X" : "%02X", md[i]);
        s += b;
    }
    return s;
}

}  // namespace kavra::tools
