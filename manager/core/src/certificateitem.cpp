// Display texts of one container's certificate, decoded with OpenSSL's X.509 parser.
#include "certificateitem.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <QDateTime>
#include <QObject>

#include <memory>

#include "openssltool.h"

namespace {

// Deleter that lets a std::unique_ptr free the decoded certificate with X509_free on every return
// path of parseCertificateProperty.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// First entry of the NID in the name as UTF-8 (any string type), or "".
QString NameText(const X509_NAME* name, int nid) {
    // Only the first entry of the NID is used (search starts at -1). A missing name, entry or
    // value and a failed conversion all give an empty string, so callers cannot tell absence from
    // failure.
    if (name == nullptr) return QString();
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return QString();
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    const ASN1_STRING* value = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
    if (value == nullptr) return QString();
    unsigned char* utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates a new UTF-8 buffer whatever the source string type and returns
    // its byte count. On failure it returns a negative value and there is nothing to free.
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) return QString();
    // Text up to the first NUL, as a C-string reader would show it.
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8), static_cast<int>(qstrnlen(
                                                                                    reinterpret_cast<const char*>(utf8),
                                                                                    static_cast<uint>(length))));
    // The text is already copied into the QString, so the OpenSSL buffer can be released before
    // returning.
    OPENSSL_free(utf8);
    return text;
}

// Local time text of seconds since 1970 UTC.
QString LocalTimeText(int64_t seconds) {
    // fromSecsSinceEpoch gives a local-time QDateTime, so the same certificate shows different
    // texts in different time zones; 0 shows the epoch in local time.
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

}  // namespace

// The static local runs the registration once per process however many models are built.
void registerCertificateItemMetaType() {
    static const int id = qRegisterMetaType<CertificateItem*>("CertificateItem *");
    (void)id;
}

// A null container name becomes empty bytes. QByteArray(const char*) stops at the first NUL, so
// names with embedded NULs must use the QByteArray constructor to keep all their bytes.
CertificateItem::CertificateItem(const char* containerName, unsigned keySpec, const unsigned char* der,
                                 unsigned length, unsigned keyId, int exists)
    : CertificateItem(QByteArray(containerName ? containerName : ""), keySpec, der, length, keyId, exists) {}

// initOIDMap must run before parseCertificateProperty, because parseSignatureAlgOid looks the
// algorithm up in oidMap. isExist starts from the caller's flag, and a missing or undecodable
// certificate clears it.
CertificateItem::CertificateItem(const QByteArray& containerName, unsigned keySpec, const unsigned char* der,
                                 unsigned length, unsigned keyId, int exists)
    : isExist(exists != 0), keyID(keyId), nameBytes(containerName) {
    initOIDMap();
    parseUsage(keySpec);
    // Shown up to the first NUL; the bytes stay whole for deletions.
    const int shown = containerName.indexOf('\0');
    // For the bytes "ab\0cd", indexOf gives 2, so name is "ab" while nameBytes keeps all five
    // bytes.
    name = QString::fromUtf8(shown < 0 ? containerName : containerName.left(shown));
    parseCertificateProperty(der, length);
}

// Returns the text the parsers filled in for a column role; a text that was never set stays empty.
QString CertificateItem::getText(CertColumnRole role) const {
    switch (role) {
    case SubjectColumn:
        return subject;
    case IssuerColumn:
        return issuer;
    case StartTimeColumn:
        return startTime;
    case EndTimeColumn:
        return endTime;
    case UsageColumn:
        return usage;
    }
    // Reached for any value outside the listed roles, such as a larger column number cast to
    // CertColumnRole.
    return QString();
}

// certType keeps the raw key spec whatever its value. Only 1 and 2 get a translated usage label;
// any other value leaves usage as it was.
void CertificateItem::parseUsage(unsigned keySpec) {
    certType = keySpec;
    if (keySpec == 1) {
        usage = QObject::tr("加密证书");
    } else if (keySpec == 2) {
        usage = QObject::tr("签名证书");
    }
}

void CertificateItem::parseCertificateProperty(const unsigned char* der, unsigned length) {
    // Without bytes the item is marked absent and every certificate text stays empty.
    if (der == nullptr || length == 0) {
        isExist = false;
        return;
    }
    const unsigned char* p = der;
    // d2i_X509 advances its own copy of the pointer and leaves der untouched; length bounds how
    // far it may read.
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(length)));
    if (!cert) {
        isExist = false;
        return;
    }
    subject = NameText(X509_get_subject_name(cert.get()), NID_commonName);
    const X509_NAME* issuerName = X509_get_issuer_name(cert.get());
    issuer = NameText(issuerName, NID_commonName);
    // The issuer falls back to the organization name only when no common-name entry exists. A
    // common name that exists but fails to convert leaves the issuer empty.
    if (X509_NAME_get_index_by_NID(issuerName, NID_commonName, -1) < 0)
        issuer = NameText(issuerName, NID_organizationName);

    // A time that cannot be converted is 0 (1970-01-01 00:00:00 UTC).
    certUTCStartTime = OpensslTool::ASN1_TIME_get(X509_get0_notBefore(cert.get()), nullptr);
    // An unconvertible time is 0, which shows as the epoch in local time rather than as an empty
    // cell.
    startTime = LocalTimeText(certUTCStartTime);
    certUTCEndTime = OpensslTool::ASN1_TIME_get(X509_get0_notAfter(cert.get()), nullptr);
    endTime = LocalTimeText(certUTCEndTime);

    // Both run only for a certificate that decoded; otherwise serialNum and signatureAlg keep
    // their earlier values.
    parseSerialNum(cert.get());
    parseSignatureAlgOid(cert.get());
}

void CertificateItem::parseSerialNum(const void* x509) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(static_cast<const X509*>(x509));
    if (serial == nullptr) return;
    const unsigned char* data = ASN1_STRING_get0_data(serial);
    const int length = ASN1_STRING_length(serial);
    if (data == nullptr || length <= 0) return;
    QByteArray bytes(reinterpret_cast<const char*>(data), length);
    QString text;
    // toHex gives lowercase digits, and a first byte with its top bit set gets a "00" prefix. The
    // bytes 0x8A 0x01 give "008a01"; 0x01 0x00 gives "0100".
    if (data[0] & 0x80) text = QStringLiteral("00");
    text += QString::fromLatin1(bytes.toHex());
    serialNum = text;
}

void CertificateItem::parseSignatureAlgOid(const void* x509) {
    const X509_ALGOR* algorithm = nullptr;
    // Only the algorithm is requested; the null first argument skips the signature bits.
    X509_get0_signature(nullptr, &algorithm, static_cast<const X509*>(x509));
    if (algorithm == nullptr) return;
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    if (object == nullptr) return;
    char dotted[128] = {};
    // With its last argument 1, OBJ_obj2txt writes the numeric dotted form used by oidMap's keys.
    // A zero or negative return leaves signatureAlg unchanged.
    if (OBJ_obj2txt(dotted, sizeof dotted, object, 1) <= 0) return;
    // An OID missing from the table yields an empty string, the default that value() returns.
    signatureAlg = oidMap.value(QString::fromLatin1(dotted));
}

// The table is shared, but oidMap is a member, so every CertificateItem rebuilds its own map when
// it is constructed.
void CertificateItem::initOIDMap() {
    static const char* const kTable[][2] = {
        {"1.2", "ISO"},
        {"1.2.156", "China"},
        {"1.2.156.197", "OSCCA"},
        {"1.2.156.10197", "GM Standard Committee"},
        {"1.2.156.10197.1", "Cryptographic Algorithm"},
        {"1.2.156.10197.1.100", "Block Cipher"},
        {"1.2.156.10197.1.102", "SM1 Block Cipher"},
        {"1.2.156.10197.1.103", "SSF33 Block Cipher"},
        {"1.2.156.10197.1.104", "SM4 Block Cipher"},
        {"1.2.156.10197.1.200", "Stream Cipher"},
        {"1.2.156.10197.1.201", "ZUC Stream Cipher"},
        {"1.2.156.10197.1.300", "Public Key Cryptography"},
        {"1.2.156.10197.1.301", "SM2 Elliptic Curve Cryptography"},
        {"1.2.156.10197.1.301.1", "SM2-1 Digital Siganture Algorithm"},
        {"1.2.156.10197.1.301.2", "SM2-2 Key Exchange Protocol"},
        {"1.2.156.10197.1.301.3", "SM2-3 Public Key Encryption"},
        {"1.2.156.10197.1.302", "SM9 Identity-Based Cryptography"},
        {"1.2.156.10197.1.302.1", "SM9-1 Digital Signature Algorithm"},
        {"1.2.156.10197.1.302.2", "SM9-2 Key Exchange Protocol"},
        {"1.2.156.10197.1.302.3", "SM9-3 Public Key Encryptio"},
        {"1.2.156.10197.1.400", "Hash Algorithm"},
        {"1.2.156.10197.1.401", "SM3 Hash Algorithm"},
        {"1.2.156.10197.1.401.1", "SM3 Hash Without Key"},
        {"1.2.156.10197.1.401.2", "SM3 Hash With Key"},
        {"1.2.156.10197.1.500", "Digest Signing"},
        {"1.2.156.10197.1.501", "SM2 Signing with SM3"},
        {"1.2.156.10197.1.504", "RSA Signing with SM3"},
        {"1.2.156.10197.4.3", "Certificate Authority"},
        {"1.2.156.10197.6", "Standard Class"},
        {"1.2.156.10197.6.1", "Fundatation Class"},
        {"1.2.156.10197.6.1.1", "Algorithm Class"},
        {"1.2.156.10197.6.1.1.1", "ZUC Standard"},
        {"1.2.156.10197.6.1.1.2", "SM4 Standard"},
        {"1.2.156.10197.6.1.1.3", "SM2 Standard"},
        {"1.2.156.10197.6.1.1.4", "SM3 Standard"},
        {"1.2.156.10197.6.1.2", "ID Class"},
        {"1.2.156.10197.6.1.2.1", "Crypto ID"},
        {"1.2.156.10197.6.1.3", "Operation Modes"},
        {"1.2.156.10197.6.1.4", "Security Mechanism"},
        {"1.2.156.10197.6.1.4.1", "SM2 Specificate"},
        {"1.2.156.10197.6.1.4.2", "SM2 Cryptographic Message Syntax"},
        {"1.2.156.10197.6.2", "Device Class"},
        {"1.2.156.10197.6.3", "Service Class"},
        {"1.2.156.10197.6.4", "Infrastructure"},
        {"1.2.156.10197.6.5", "Testing Class"},
        {"1.2.156.10197.6.5.1", "Random Testing Class"},
        {"1.2.156.10197.6.6", "Management Class"},
        {"1.2.840.113549.2.5", "MD5"},
        {"1.2.840.113549.2.2", "MD2"},
        {"1.3.14.3.2.26", "SHA1"},
        {"2.16.840.1.101.3.4.2.4", "SHA224"},
        {"2.16.840.1.101.3.4.2.1", "SHA256"},
        {"2.16.840.1.101.3.4.2.2", "SHA384"},
        {"2.16.840.1.101.3.4.2.3", "SHA512"},
        {"1.3.36.3.2.2", "RIPEMD128"},
        {"1.3.36.3.2.1", "RIPEMD160"},
        {"1.3.36.3.2.3", "RIPEMD256"},
        {"1.2.840.113549.1.1.4", "MD5"},
        {"1.2.840.113549.1.1.2", "MD2"},
        {"1.2.840.113549.1.1.5", "SHA1"},
        {"1.2.840.113549.1.1.14", "SHA224"},
        {"1.2.840.113549.1.1.11", "SHA256"},
        {"1.2.840.113549.1.1.12", "SHA384"},
        {"1.2.840.113549.1.1.13", "SHA512"},
        {"1.2.840.10040.4.3", "SHA1"},
        {"2.16.840.1.101.3.4.3.1", "SHA224"},
        {"2.16.840.1.101.3.4.3.2", "SHA256"},
        {"2.16.840.1.101.3.4.3.3", "SHA384"},
        {"2.16.840.1.101.3.4.3.4", "SHA512"},
        {"1.3.36.3.3.1.3", "RIPEMD128"},
        {"1.3.36.3.3.1.2", "RIPEMD160"},
        {"1.3.36.3.3.1.4", "RIPEMD256"},
        {"1.2.643.2.2.9", "GOST3411"},
    };
    // Keys are dotted OIDs and values are display names; several keys share one display name.
    for (const auto& entry : kTable) oidMap.insert(QString::fromLatin1(entry[0]), QString::fromLatin1(entry[1]));
}
