// The key manager's non-visual core: which keys are inserted and how each is named in the
// key list, their configuration records, the containers and certificates on a key, and the
// key operations. An event-watch thread turns the token library's events (key inserted or
// removed, objects created, key initialised or its settings changed) into signals.
//
// Keys are identified by KeyId (slot and serial). Each operation has one form, keyed by
// KeyId; the window resolves its key in the GUI thread (keyOf) and may run the PIN
// operations on a pool thread. The methods named after the key list's text ("on…",
// comboInfo arguments) and the slot-numbered ones are the window's fixed interface; each
// resolves the key and calls the keyed form. Everything else runs in the GUI thread.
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
#include <vector>

#include "certificateitem.h"
#include "keyid.h"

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
    QMutex mutex_;
    QWaitCondition wake_;  // cuts the pause between polls short on exit
    bool exitRequested_ = false;
};

class TokenManager : public QObject {
    Q_OBJECT
public:
    // Events posted to the receiver: the key list or a key's certificates changed.
    static constexpr QEvent::Type KeyListChanged = static_cast<QEvent::Type>(1001);
    static constexpr QEvent::Type CertListChanged = static_cast<QEvent::Type>(1002);
    // Slot number meaning "no such key".
    static constexpr unsigned kNoSlot = KeyId::kNoSlot;
    static constexpr unsigned kSlotCapacity = 10;
    // Capacity of the certificate buffer of container discovery.
    static constexpr uint32_t kCertBufferSize = 32768;
    // Result codes the operations return besides the library's.
    static constexpr uint32_t kUserCancel = 0xFFFFFF9Cu;  // the user cancelled
    static constexpr uint32_t kNoSuchKey = 0xE0110001u;   // the key is not (or no longer) listed

    struct KeyMessage {
        QString keyName;
        QString keySerialName;
        QString capacity;
        QString passWordRetryNum;
    };

    // One container the clean-up deletes whole (key pairs and certificates).
    struct CleanUpEntry {
        QByteArray name;          // the container name's bytes
        QString shownName;        // the name as shown
        bool withoutCertificate;  // else: a certificate of its type starts later elsewhere
        QString subject;          // of the certificate, when there is one
        QString startTime;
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
    // Enumerates the inserted keys (slots only).
    void refreshTokenList();
    // Slots of the last enumeration.
    QList<unsigned> slotList() const;
    // Reads every enumerated key and rebuilds the list: the key list's texts in slot-list
    // order. Emits keyRemoved, keyAdded and keyChanged for the differences to the last list.
    QList<QString> getTokenComboInfos();
    // Re-reads one key (keyChanged when its text changed); a failed read changes nothing.
    void updateDeviceInfoMapFromID(unsigned slot);
    int getTokenInfo(unsigned slot, _S_DEV_CONFIG* config);
    // The listed keys, in slot-list order.
    QList<KeyId> keys() const;
    // The listed key of a key-list text (the lowest slot on equal texts), or an invalid
    // KeyId. Safe from any thread.
    KeyId keyOf(const QString& comboInfo) const;
    // The listed key in a slot, or an invalid KeyId.
    KeyId keyAt(unsigned slot) const;
    QString getComboInfoFromID(unsigned slot);
    unsigned getKeySlotIDFromComboInfo(const QString& comboInfo) { return keyOf(comboInfo).slot; }
    KeyMessage getKeyMessageFromComboInfo(const QString& comboInfo);
    // Label field (32 bytes, GB18030, trailing blank run ending in a space removed).
    static QString getKeyLabel(const char* label);
    // Serial: up to 16 bytes, up to the first NUL, UTF-8.
    static QString switchShellNnm(const char* bytes, int count);

    // ---- containers ----
    // Container discovery of a key: every item of the last discovery (any key) is
    // deleted first; the items stay valid until the next discovery. Emits
    // toggleCleanKeyInfoButtonEnable with the clean-up judgement.
    QList<CertificateItem*> getCertificateList(const KeyId& key);
    QList<CertificateItem*> getCertificateList(const QString& comboInfo) { return getCertificateList(keyOf(comboInfo)); }
    int getExistCertCount(const QString& comboInfo);
    int getNoExistCertCount(unsigned slot);
    CertificateItem* getCertInfoFromCertName(const QString& name);
    // Whether the clean-up has something to delete on the key in the slot.
    bool judgeHaveNoCertOrMultipleContainer(unsigned slot);
    int getCertChangeSlotID() const { return certChangeSlotId_; }
    void onToggleECCCertVisiblePushButton(bool visible) { eccCertVisible_ = visible; }
    bool eccCertVisible() const { return eccCertVisible_; }
    void clearCertificateInfoMap();

    // ---- key operations (results: 0 success, 0xFFFFFF9C cancelled, else an error code) ----
    // The PIN operations may run on a pool thread.
    uint32_t verifyKeyPassword(const KeyId& key);
    uint32_t changeKeyPassword(const KeyId& key);
    uint32_t initKey(const KeyId& key);
    uint32_t setUpKey(const KeyId& key);
    // Writes the new label (GB18030, cut at a character boundary to 32 bytes) and has the
    // pinpad service show the outcome. false for a key no longer listed.
    bool changeKeyName(const KeyId& key, const QString& newLabel);
    // Deletes a container (keySpec 0: every object of it; else that key pair and its
    // certificate), after the user's PIN.
    uint32_t deleteCert(const KeyId& key, const QByteArray& name, unsigned keySpec);
    // What the clean-up would delete, from the last container discovery, in the order it
    // deletes: containers holding no certificate object at all, then, per container type,
    // every container but the one whose certificate starts last.
    QList<CleanUpEntry> cleanUpPlan(const KeyId& key);
    // Deletes the containers of the plan, then shows the outcome through the pinpad
    // service. A container of the plan that holds a certificate object once the user is
    // logged in is kept.
    uint32_t clearKeyInfo(const KeyId& key, const QList<CleanUpEntry>& plan);

    // The same operations under the window's fixed names: by key-list text or slot.
    uint32_t onVerifyKeyPassword(const QString& comboInfo) { return verifyKeyPassword(keyOf(comboInfo)); }
    uint32_t onChangeKeyPassword(const QString& comboInfo) { return changeKeyPassword(keyOf(comboInfo)); }
    uint32_t onInitKey(const QString& comboInfo) { return initKey(keyOf(comboInfo)); }
    uint32_t onSetUpKey(const QString& comboInfo) { return setUpKey(keyOf(comboInfo)); }
    uint32_t verifyKeyPassword(unsigned slot) { return verifyKeyPassword(KeyId{slot, {}}); }
    bool onChangeKeyName(const QString& comboInfo, const QString& newLabel) {
        return changeKeyName(keyOf(comboInfo), newLabel);
    }
    int deleteCert(CertificateItem* item, const QString& comboInfo);
    unsigned deleteCert(const char* name, unsigned slot, unsigned keySpec) {
        return deleteCert(KeyId{slot, {}}, QByteArray(name ? name : ""), keySpec);
    }
    uint32_t clearKeyInfo(const QString& comboInfo) {
        const KeyId key = keyOf(comboInfo);
        return clearKeyInfo(key, cleanUpPlan(key));
    }

    // The 32-byte label field for a new label: GB18030, never cut inside a character,
    // padded with spaces.
    static QByteArray encodeLabelField(const QString& label);
    // True for codes that say the key is gone (removed, or the service unreachable).
    static bool isKeyGone(uint32_t code);
    // True for a configuration whose user PIN is still the factory default.
    static bool checkDefaultPin(const _S_DEV_CONFIG& config);

signals:
    void localEvent();
    void managerTokenInitError();
    void managerTokenInitSuccess();
    // The clean-up judgement of each container discovery.
    void toggleCleanKeyInfoButtonEnable(bool enable);
    // Differences between two key lists (getTokenComboInfos, updateDeviceInfoMapFromID),
    // and events of a listed key's contents (certificates written, initialised, settings).
    void keyAdded(const KeyId& key);
    void keyRemoved(const KeyId& key);
    void keyChanged(const KeyId& key);

public slots:
    void onDeviceStatusChange(int slot);
    void onCertStatusChange(int slot);

private:
    struct ListedKey {
        _S_DEV_CONFIG config;
        QString comboInfo;
        QString serial;
    };

    // The slot of a listed key whose serial still matches (any key in the slot when the
    // serial is empty), else kNoSlot. Safe from any thread.
    unsigned resolve(const KeyId& key) const;
    static ListedKey describe(const _S_DEV_CONFIG& config);
    // 0 when the key's slot still holds a key of its serial (read from the key), else
    // kNoSuchKey or the read's error.
    uint32_t confirmKey(const KeyId& key);
    uint32_t pinOperation(const KeyId& key, uint32_t useType);
    void appendKeyChangedEvent(unsigned slot);
    bool ensureLogin(unsigned slot);
    // Container discovery: whether the container holds any certificate object, and its
    // item for a key pair of that spec (the first certificate that decodes).
    static bool holdsCertificate(CP11Inter& p11, const QByteArray& name);
    static CertificateItem* describeContainer(CP11Inter& p11, const QByteArray& name, unsigned spec, unsigned keyId,
                                              const tag_H_DATA& certificate);

    TokenManagerHandler handler_;
    QThread handlerThread_;
    QObject* receiver_ = nullptr;
    std::vector<unsigned> slotList_;  // last enumeration, at most kSlotCapacity slots
    // The listed keys by slot. Written in the GUI thread under the mutex; pool threads
    // read them under it.
    QMap<unsigned, ListedKey> listed_;
    mutable QMutex listedMutex_;
    QMap<unsigned, QList<CertificateItem*>> certificateMap_;  // owned items of the last discovery
    int certChangeSlotId_ = 0;
    bool eccCertVisible_ = true;
};

// The default-PIN test as a free function (same as TokenManager::checkDefaultPin).
bool checkDefaultPin(const _S_DEV_CONFIG& config);
