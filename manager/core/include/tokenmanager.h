// The key manager's non-visual core: which keys are inserted and how each is named in the
// key list, their configuration records, the containers and certificates on a key, and the
// key operations. An event-watch thread turns the token library's events (key inserted or
// removed, objects created, key initialised or its settings changed) into signals.
//
// Every method is called from the GUI thread, except the slot-based key operations
// (verifyKeyPassword, changeKeyPassword, initKey, setUpKey), which may run on a pool
// thread: look the slot up in the GUI thread (getKeySlotIDFromComboInfo) before the task
// starts. The combo-info variants of those operations take the lookup under a lock, so
// they are safe on a pool thread as well.
#pragma once

#include <QByteArray>
#include <QEvent>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <kavra/token_types.h>

#include <cstdint>
#include <string>

#include "certificateitem.h"

class CP11Inter;
struct tag_H_DATA;

// Waits for the token library's events in a thread of its own.
class TokenManagerHandler : public QObject {
    Q_OBJECT
public:
    explicit TokenManagerHandler(QObject* parent = nullptr);
    // Asks the watch loop to end at its next turn.
    void exitThread();

signals:
    void deviceStatusChange(int slot);
    void certStatusChange(int slot);

public slots:
    // The watch loop; returns once exitThread() was called.
    void onLocalEvent();

private:
    bool exitRequested_locked() const { return exitRequested; }

    QMutex mutex;
    QWaitCondition wake;  // cuts the pause between polls short on exit
    bool exitRequested = false;
};

class TokenManager : public QObject {
    Q_OBJECT
public:
    // Custom events posted to the receiver.
    static constexpr QEvent::Type KeyListChanged = static_cast<QEvent::Type>(1001);
    static constexpr QEvent::Type CertListChanged = static_cast<QEvent::Type>(1002);
    // Slot number meaning "no key has that combo info".
    static constexpr unsigned kNoSlot = 0xFFFFFFFFu;
    static constexpr unsigned kSlotCapacity = 10;
    // Capacity of the certificate buffer of container discovery.
    static constexpr uint32_t kCertBufferSize = 32768;
    // Result codes the operations return besides the library's.
    static constexpr uint32_t kUserCancel = 0xFFFFFF9Cu;       // the user cancelled
    static constexpr uint32_t kNoSuchKey = 0xE0110001u;        // unknown combo info or slot

    struct KeyMessage {
        QString keyName;
        QString keySerialName;
        QString capacity;
        QString passWordRetryNum;
    };

    // receiver gets the KeyListChanged and CertListChanged events (may be null).
    explicit TokenManager(QObject* receiver, QObject* parent = nullptr);
    ~TokenManager() override;
    TokenManager(const TokenManager&) = delete;
    TokenManager& operator=(const TokenManager&) = delete;

    // Opens the token context: managerTokenInitSuccess() and the watch thread, or
    // managerTokenInitError().
    void initTokenContext();
    void finalTokenContext();

    // The PKCS#11 module this manager loads, by its bare file name: CP11Inter::Init finds
    // it through the dynamic loader's search path, else in the installation directory.
    static std::string modulePath();

    // ---- key list and identity ----
    void refreshTokenList();
    QList<QString> getTokenComboInfos();
    int getTokenInfo(unsigned slot, _S_DEV_CONFIG* config);
    void updateDeviceInfoMapFromID(unsigned slot);
    QString getComboInfoFromID(unsigned slot);
    // Safe from any thread.
    unsigned getKeySlotIDFromComboInfo(const QString& comboInfo);
    KeyMessage getKeyMessageFromComboInfo(const QString& comboInfo);
    // Label field (32 bytes, GB18030, trailing blank run ending in a space removed).
    static QString getKeyLabel(const char* label);
    // Serial: up to 16 bytes, up to the first NUL, UTF-8.
    static QString switchShellNnm(const char* bytes, int count);
    // Slots of the last enumeration.
    QList<unsigned> slotList() const;

    // ---- containers ----
    QList<CertificateItem*> getCertificateList(const QString& comboInfo);
    int getExistCertCount(const QString& comboInfo);
    int getNoExistCertCount(unsigned slot);
    CertificateItem* getCertInfoFromCertName(const QString& name);
    bool judgeHaveNoCertOrMultipleContainer(unsigned slot);
    int getCertChangeSlotID() const { return certChangeSlotID; }
    void onToggleECCCertVisiblePushButton(bool visible);
    bool eccCertVisible() const { return m_eccCertVisible; }
    void clearCerificateInfoMap();

    // ---- key operations (results: 0 success, 0xFFFFFF9C cancelled, else an error code) ----
    // Combo-info forms; they look the slot up themselves.
    uint32_t onVerifyKeyPassword(const QString& comboInfo);
    uint32_t onChangeKeyPassword(const QString& comboInfo);
    uint32_t onInitKey(const QString& comboInfo);
    uint32_t onSetUpKey(const QString& comboInfo);
    // Slot forms for pool threads (slot looked up in the GUI thread beforehand).
    uint32_t verifyKeyPassword(unsigned slot);
    uint32_t changeKeyPassword(unsigned slot);
    uint32_t initKey(unsigned slot);
    uint32_t setUpKey(unsigned slot);
    // Writes the new label (GB18030, cut at a character boundary to 32 bytes) and has the
    // pinpad service show the outcome. false for an unknown combo info.
    bool onChangeKeyName(const QString& comboInfo, const QString& newLabel);
    // The 32-byte label field for a new label: GB18030, never cut inside a character,
    // padded with spaces.
    static QByteArray encodeLabelField(const QString& label);
    int deleteCert(CertificateItem* item, const QString& comboInfo);
    unsigned deleteCert(const char* name, unsigned slot, unsigned keySpec);
    unsigned deleteCert(const QByteArray& name, unsigned slot, unsigned keySpec);
    // One container the clean-up deletes whole (key pairs and certificates).
    struct CleanUpEntry {
        QByteArray name;          // the container name's bytes
        QString shownName;        // the name as shown
        bool withoutCertificate;  // else: a certificate of its type starts later elsewhere
        QString subject;          // of the certificate, when there is one
        QString startTime;
    };
    // What the clean-up would delete, from the last container discovery, in the order it
    // deletes: containers holding no certificate object at all, then, per container type,
    // every container but the one whose certificate starts last.
    QList<CleanUpEntry> cleanUpPlan(const QString& comboInfo);
    // Deletes the containers of the plan (by default the current one), then shows the
    // outcome through the pinpad service. A container of the plan that holds a
    // certificate object once the user is logged in is kept.
    uint32_t clearKeyInfo(const QString& comboInfo);
    uint32_t clearKeyInfo(const QString& comboInfo, const QList<CleanUpEntry>& plan);

    // True for codes that say the key is gone (removed, or the service unreachable).
    static bool isKeyGone(uint32_t code);

    // True for a configuration whose user PIN is still the factory default.
    static bool checkDefaultPin(const _S_DEV_CONFIG& config);

signals:
    void localEvent();
    void managerTokenInitError();
    void managerTokenInitSuccess();
    void toggleCleanKeyInfoButtonEnable(bool enable);

public slots:
    void onDeviceStatusChange(int slot);
    void onCertStatusChange(int slot);

private:
    uint32_t pinOperation(unsigned slot, uint32_t useType);
    uint32_t appendKeyChangedEvent(unsigned slot);
    uint32_t sendPinpadRequest(uint32_t useType, unsigned slot, uint32_t padFlags, uint32_t userType,
                               uint8_t retryCount, uint32_t setupFlags, bool showResult, bool pinLimits);
    uint32_t sendNotice(uint32_t useType);
    bool ensureLogin(unsigned slot);
    // Container discovery: whether the container holds any certificate object, and its
    // item for a key pair of that spec (the first certificate that decodes).
    static bool holdsCertificate(CP11Inter& p11, const QByteArray& name);
    static CertificateItem* describeContainer(CP11Inter& p11, const QByteArray& name, unsigned spec, unsigned keyId,
                                              const tag_H_DATA& certificate);

    TokenManagerHandler handler;
    QThread handlerThread;
    QObject* receiver = nullptr;
    unsigned slotCapacity = kSlotCapacity;
    unsigned slotCount = 0;
    unsigned* slotListData = nullptr;
    QMap<unsigned, _S_DEV_CONFIG> deviceInfoMap;
    QMap<unsigned, QString> comboInfoMap;
    mutable QMutex comboInfoMutex;  // comboInfoMap is read by pool threads
    QMap<unsigned, QList<CertificateItem*>> certificateMap;
    int certChangeSlotID = 0;
    bool m_eccCertVisible = true;
    bool threadStarted = false;
};

// The default-PIN test as a free function (same as TokenManager::checkDefaultPin).
bool checkDefaultPin(const _S_DEV_CONFIG& config);
