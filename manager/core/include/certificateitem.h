// One container on a key as the key manager shows it: its name, the key pair it stands
// for, and, when a certificate is stored with it, the certificate's display texts.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QMetaType>
#include <QString>

#include <cstdint>

class CertificateItem {
public:
    // Columns of the certificate table; UsageColumn is the item's usage text.
    enum CertColumnRole {
        SubjectColumn = 0,
        IssuerColumn = 1,
        StartTimeColumn = 2,
        EndTimeColumn = 3,
        UsageColumn = -1,
    };

    // name: container name, up to its terminating NUL. der may be null.
    CertificateItem(const char* name, unsigned keySpec, const unsigned char* der, unsigned length,
                    unsigned keyId, int exists);
    // The same with the container name's exact bytes (names may hold any byte).
    CertificateItem(const QByteArray& name, unsigned keySpec, const unsigned char* der, unsigned length,
                    unsigned keyId, int exists);

    QString getName() const { return name; }
    // The container name's bytes as stored on the key; deletions address the container by them.
    QByteArray getNameBytes() const { return nameBytes; }
    unsigned getKeyID() const { return keyID; }
    QString getSerialNum() const { return serialNum; }
    bool getIsExist() const { return isExist; }
    // The container holds a certificate object, whether or not it decodes. Such a
    // container is never taken for one without a certificate.
    bool getHoldsCertificate() const { return isExist || holdsCertificate; }
    void setHoldsCertificate(bool holds) { holdsCertificate = holds; }
    unsigned getConType() const { return conType; }
    void setConType(unsigned type) { conType = type; }
    int64_t getCertUTCEndTime() const { return certUTCEndTime; }
    int64_t getCertUTCStartTime() const { return certUTCStartTime; }
    QString getUsage() const { return usage; }
    unsigned getCertType() const { return certType; }
    QString getSignatureAlg() const { return signatureAlg; }
    QString getEndTime() const { return endTime; }
    QString getStartTime() const { return startTime; }
    QString getIssuer() const { return issuer; }
    QString getSubject() const { return subject; }

    // Subject, issuer, start or end time for roles 0..3, usage for -1, "" otherwise.
    QString getText(CertColumnRole role) const;

    // The OID table: dotted identifier -> name.
    const QMap<QString, QString>& getOIDMap() const { return oidMap; }

private:
    void initOIDMap();
    void parseUsage(unsigned keySpec);
    void parseCertificateProperty(const unsigned char* der, unsigned length);
    void parseSerialNum(const void* x509);
    void parseSignatureAlgOid(const void* x509);

    uint32_t certType = 0;
    QString usage;
    QString subject;
    QString issuer;
    QString startTime;
    QString endTime;
    QString signatureAlg;
    QString serialNum;
    QString name;
    bool isExist = false;
    uint32_t conType = 0;
    int64_t certUTCEndTime = 0;
    int64_t certUTCStartTime = 0;
    uint32_t keyID = 0;
    QMap<QString, QString> oidMap;
    QByteArray nameBytes;
    bool holdsCertificate = false;
};

Q_DECLARE_METATYPE(CertificateItem*)

// Registers "CertificateItem *" with Qt's meta type system (once per process).
void registerCertificateItemMetaType();
