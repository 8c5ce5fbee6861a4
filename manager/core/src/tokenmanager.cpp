// The key manager's token model: key list, configuration records, containers and the
// key operations, with an event-watch thread.
#include "tokenmanager.h"

#include <arx/arxexcept.h>
#include <kavra/p11_token.h>
#include <kavra/pinpad_client.h>
#include <kavra/pinpad_types.h>
#include <kavra/settings.h>
#include <kavra/token_api.h>

#include <openssl/crypto.h>

#include <QCoreApplication>
#include <QDebug>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QTextCodec>
#include <QWaitCondition>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "p11inter.h"

namespace {

constexpr const char* kModuleFileName = "libV8P11_ORBA_XJ.so";
constexpr uint32_t kConfigReserved = 0xE0000;
constexpr uint32_t kNamesBufferSize = 5120;
constexpr uint32_t kPublicKeyBufferSize = 4096;
constexpr uint32_t kNotExactlyOne = 0x20;          // CKR_DATA_INVALID from CP11Inter
constexpr uint32_t kFunctionCanceled = 0x50;       // CKR_FUNCTION_CANCELED
constexpr uint32_t kUserPinLength = 6;
// The user-PIN state record of device parameter 5: the library may write up to 16 bytes.
constexpr size_t kPinStateBuffer = 16;

// Runs a token-library call that may throw; an exception becomes its code.
template <typename F>
uint32_t Guard(F&& f) {
    try {
        return static_cast<uint32_t>(f());
    } catch (const ARX::CArxException& e) {
        const long code = e.GetCode();
        return code != 0 ? static_cast<uint32_t>(code) : 0xE011FFFFu;
    } catch (...) {
        return 0xE011FFFFu;
    }
}

tag_H_DATA NameData(const QByteArray& name) {
    tag_H_DATA d;
    d.data = reinterpret_cast<unsigned char*>(const_cast<char*>(name.constData()));
    d.length = static_cast<uint32_t>(name.size());
    return d;
}

QString LabelTrimmedRight(QString text) {
    static const QRegularExpression trailing(QStringLiteral("\\s* +$"));
    return text.remove(trailing);
}

}  // namespace

// ---- event watcher ----------------------------------------------------------------------

TokenManagerHandler::TokenManagerHandler(QObject* parent) : QObject(parent) {}

void TokenManagerHandler::exitThread() {
    QMutexLocker lock(&mutex);
    exitRequested = true;
    wake.wakeAll();
}

void TokenManagerHandler::onLocalEvent() {
    for (;;) {
        {
            QMutexLocker lock(&mutex);
            if (exitRequested_locked()) return;
        }
        _KAVRA_EVENT_INFO event;
        std::memset(&event, 0, sizeof event);
        const uint32_t rv = Guard([&] { return KavraT_WaitForEvent(1, 0, &event); });
        if (rv == 0) {
            const int slot = static_cast<int>(event.slot);
            switch (event.type) {
            case KAVRA_EVENT_KEY_INSERTED:
            case KAVRA_EVENT_KEY_REMOVED:
                qDebug() << "检测到插拔事件";
                emit deviceStatusChange(slot);
                break;
            case KAVRA_EVENT_OBJECTS_CREATED:
            case KAVRA_EVENT_KEY_CHANGED:
                qDebug() << "证书更新";
                emit certStatusChange(slot);
                break;
            default:
                qDebug() << "检测到其他事件,类型为" << event.type;
                break;
            }
        }
        // The pause between polls; a stop request cuts it short.
        QMutexLocker lock(&mutex);
        if (exitRequested_locked()) return;
        wake.wait(&mutex, 50);
    }
}

// ---- construction -------------------------------------------------------------------------

TokenManager::TokenManager(QObject* receiverObject, QObject* parent)
    : QObject(parent), receiver(receiverObject), slotListData(new unsigned[kSlotCapacity]()) {
    registerCertificateItemMetaType();
    handler.moveToThread(&handlerThread);
    connect(this, &TokenManager::localEvent, &handler, &TokenManagerHandler::onLocalEvent);
    connect(&handler, &TokenManagerHandler::deviceStatusChange, this, &TokenManager::onDeviceStatusChange);
    connect(&handler, &TokenManagerHandler::certStatusChange, this, &TokenManager::onCertStatusChange);
    m_eccCertVisible = true;
}

TokenManager::~TokenManager() {
    handler.exitThread();
    handlerThread.quit();
    handlerThread.wait();
    finalTokenContext();
    clearCerificateInfoMap();
    delete[] slotListData;
    slotListData = nullptr;
}

std::string TokenManager::modulePath() { return kModuleFileName; }

void TokenManager::initTokenContext() {
    bool ok = false;
    try {
        ok = KavraT_ContextInit() == 0;
    } catch (const ARX::CArxException& e) {
        qDebug() << "KavraT_ContextInit failed:" << Qt::hex << static_cast<unsigned long>(e.GetCode());
        ok = false;
    } catch (...) {
        // Any other failure is reported the same way rather than leaving the window silent.
        ok = false;
    }
    if (!ok) {
        emit managerTokenInitError();
        return;
    }
    emit managerTokenInitSuccess();
    handlerThread.start(QThread::InheritPriority);
    threadStarted = true;
    emit localEvent();
}

void TokenManager::finalTokenContext() {
    try {
        KavraT_ContextFinal();
    } catch (const ARX::CArxException&) {
        emit managerTokenInitError();
    } catch (...) {
    }
}

// ---- events -------------------------------------------------------------------------------

void TokenManager::onDeviceStatusChange(int slot) {
    // Drops this process's cached objects of the key, so that the module loaded in this
    // process (which links the same token library) reads the key again.
    P11_TOKEN_CleanCache(static_cast<CK_SLOT_ID>(static_cast<unsigned>(slot)), 3);
    refreshTokenList();
    if (receiver) QCoreApplication::postEvent(receiver, new QEvent(KeyListChanged));
}

void TokenManager::onCertStatusChange(int slot) {
    certChangeSlotID = slot;
    P11_TOKEN_CleanCache(static_cast<CK_SLOT_ID>(static_cast<unsigned>(slot)), 3);
    if (receiver) QCoreApplication::postEvent(receiver, new QEvent(CertListChanged));
}

// ---- key list -----------------------------------------------------------------------------

void TokenManager::refreshTokenList() {
    uint32_t numbers[kSlotCapacity] = {};
    uint32_t count = kSlotCapacity;
    const uint32_t rv = Guard([&] { return KavraT_GetSlotList(1, numbers, &count); });
    // A failed enumeration lists no key; never more than the list holds.
    if (rv != 0) count = 0;
    if (count > kSlotCapacity) count = kSlotCapacity;
    for (unsigned i = 0; i < count; ++i) slotListData[i] = numbers[i];
    slotCount = count;
    if (slotCount != 0) {
        std::printf("TOKEN LIST:");
        for (unsigned i = 0; i < slotCount; ++i) std::printf("  %d,", static_cast<int>(slotListData[i]));
        std::printf("\n");
        std::fflush(stdout);
    }
}

QList<unsigned> TokenManager::slotList() const {
    QList<unsigned> out;
    for (unsigned i = 0; i < slotCount; ++i) out.append(slotListData[i]);
    return out;
}

int TokenManager::getTokenInfo(unsigned slot, _S_DEV_CONFIG* config) {
    if (config == nullptr) return static_cast<int>(kNoSuchKey);
    std::memset(config, 0, sizeof *config);
    config->size = sizeof(_S_DEV_CONFIG);
    const uint32_t rv = Guard([&] { return KavraT_GetDeviceInfo(slot, kConfigReserved, config); });
    std::printf("获取TOKEN信息, Ret=%08X\n", rv);
    std::fflush(stdout);
    return static_cast<int>(rv);
}

QString TokenManager::switchShellNnm(const char* bytes, int count) {
    if (bytes == nullptr || count <= 0) return QString();
    const int length = static_cast<int>(qstrnlen(bytes, static_cast<uint>(count)));
    return QString::fromUtf8(bytes, length);
}

QString TokenManager::getKeyLabel(const char* label) {
    if (label == nullptr) return QString();
    QTextCodec* codec = QTextCodec::codecForName("GB18030");
    const QString text = codec ? codec->toUnicode(label, 32) : QString::fromLatin1(label, 32);
    return LabelTrimmedRight(text);
}

static QString ComboInfoOf(const _S_DEV_CONFIG& config) {
    return QStringLiteral("SN:") + TokenManager::switchShellNnm(config.devInfo.thirdId, 16) + QStringLiteral(" ") +
           QStringLiteral("LABEL:") + TokenManager::getKeyLabel(config.a311.tokenInfo.label);
}

QList<QString> TokenManager::getTokenComboInfos() {
    QList<QString> result;
    QMap<unsigned, _S_DEV_CONFIG> devices;
    QMap<unsigned, QString> combos;
    for (unsigned i = 0; i < slotCount; ++i) {
        const unsigned slot = slotListData[i];
        _S_DEV_CONFIG config;
        if (getTokenInfo(slot, &config) != 0) continue;
        const QString combo = ComboInfoOf(config);
        devices.insert(slot, config);
        combos.insert(slot, combo);
        result.append(combo);
    }
    deviceInfoMap = devices;
    QMutexLocker lock(&comboInfoMutex);
    comboInfoMap = combos;
    return result;
}

void TokenManager::updateDeviceInfoMapFromID(unsigned slot) {
    _S_DEV_CONFIG config;
    if (getTokenInfo(slot, &config) != 0) return;
    deviceInfoMap.insert(slot, config);
    QMutexLocker lock(&comboInfoMutex);
    comboInfoMap.insert(slot, ComboInfoOf(config));
}

QString TokenManager::getComboInfoFromID(unsigned slot) {
    QMutexLocker lock(&comboInfoMutex);
    return comboInfoMap[slot];
}

unsigned TokenManager::getKeySlotIDFromComboInfo(const QString& comboInfo) {
    QMap<unsigned, QString> copy;
    {
        QMutexLocker lock(&comboInfoMutex);
        copy = comboInfoMap;
    }
    for (auto it = copy.constBegin(); it != copy.constEnd(); ++it) {
        if (it.value() == comboInfo) return it.key();
    }
    return kNoSlot;
}

TokenManager::KeyMessage TokenManager::getKeyMessageFromComboInfo(const QString& comboInfo) {
    const unsigned slot = getKeySlotIDFromComboInfo(comboInfo);
    if (!deviceInfoMap.contains(slot)) {
        _S_DEV_CONFIG zero;
        std::memset(&zero, 0, sizeof zero);
        deviceInfoMap.insert(slot, zero);
    }
    const _S_DEV_CONFIG& config = deviceInfoMap[slot];
    KeyMessage message;
    message.keyName = getKeyLabel(config.a311.tokenInfo.label);
    message.keySerialName = switchShellNnm(config.devInfo.thirdId, 16);
    const uint32_t capacity = config.a311.tokenInfo.totalPublicMemory + config.a311.tokenInfo.totalPrivateMemory;
    message.capacity = QString::number(capacity) + QStringLiteral(" (bytes)");
    message.passWordRetryNum = QString::number(config.userPinState[2]);
    return message;
}

// ---- containers ---------------------------------------------------------------------------

void TokenManager::clearCerificateInfoMap() {
    for (auto& items : certificateMap) qDeleteAll(items);
    certificateMap.clear();
}

QList<CertificateItem*> TokenManager::getCertificateList(const QString& comboInfo) {
    clearCerificateInfoMap();
    const unsigned slot = getKeySlotIDFromComboInfo(comboInfo);
    if (slot == kNoSlot) return {};

    CP11Inter p11(0);
    const std::string module = modulePath();
    qDebug() << "PKCS#11 module:" << QString::fromStdString(module);
    if (p11.Init(module.c_str()) != 0 || p11.OpenSession(slot) != 0) return {};

    std::vector<unsigned char> names(kNamesBufferSize, 0);
    uint32_t namesLength = kNamesBufferSize;
    const uint32_t enumResult = p11.EnumNames(names.data(), &namesLength);
    // Too many names for the buffer: the names that fitted are listed.
    if (enumResult != 0 && enumResult != CKR_BUFFER_TOO_SMALL) return {};

    QList<CertificateItem*>& items = certificateMap[slot];
    std::vector<unsigned char> publicKey(kPublicKeyBufferSize);
    std::vector<unsigned char> certificate(kCertBufferSize);
    uint32_t pos = 0;
    while (pos + 2 <= namesLength) {
        const uint32_t nameLength = (static_cast<uint32_t>(names[pos]) << 8) | names[pos + 1];
        if (pos + 2 + nameLength > namesLength) break;
        const QByteArray name(reinterpret_cast<const char*>(names.data() + pos + 2), static_cast<int>(nameLength));
        pos += 2 + nameLength;

        bool listed = false;
        bool unreadable = false;
        for (unsigned spec : {1u, 2u}) {
            std::fill(certificate.begin(), certificate.end(), 0);
            tag_H_DATA pub{publicKey.data(), kPublicKeyBufferSize};
            tag_H_DATA cert{certificate.data(), kCertBufferSize};
            unsigned char keyId = 0;
            uint32_t conType = 0;
            uint32_t keyState = 0;
            const uint32_t rv = p11.GetContainerState(NameData(name), spec, &keyId, &conType, &keyState, &pub, &cert);
            if (rv == 0) {
                if (m_eccCertVisible || conType == 1) {
                    CertificateItem* item = describeContainer(p11, name, spec, keyId, cert);
                    item->setConType(conType);
                    items.append(item);
                }
                listed = true;
                break;
            }
            // Anything but "no key pair of this spec" (a removed key, a certificate larger
            // than the buffer, a device error) leaves the container out: it must never look
            // like a container without a certificate, which the clean-up deletes.
            if (rv != kNotExactlyOne) {
                qDebug() << "container state unreadable:" << Qt::hex << rv;
                unreadable = true;
                break;
            }
        }
        if (!listed && !unreadable) {
            auto* item = new CertificateItem(name, 2, nullptr, 0, 0, 0);
            item->setHoldsCertificate(holdsCertificate(p11, name));
            items.append(item);
        }
    }

    const QList<CertificateItem*> result = items;
    emit toggleCleanKeyInfoButtonEnable(judgeHaveNoCertOrMultipleContainer(slot));
    return result;
}

bool TokenManager::holdsCertificate(CP11Inter& p11, const QByteArray& name) {
    std::vector<std::vector<unsigned char>> certificates;
    // A container that could not be looked at counts as holding one: it is never deleted.
    return p11.ContainerCertificates(NameData(name), 0, 0, &certificates) != 0 || !certificates.empty();
}

CertificateItem* TokenManager::describeContainer(CP11Inter& p11, const QByteArray& name, unsigned spec,
                                                 unsigned keyId, const tag_H_DATA& certificate) {
    auto item = std::make_unique<CertificateItem>(name, spec, certificate.length ? certificate.data : nullptr,
                                                  certificate.length, keyId, certificate.length != 0 ? 1 : 0);
    if (item->getIsExist()) return item.release();
    // The first certificate read does not decode (any application may store such an
    // object): show another one of the key pair that does, else keep the container
    // marked as holding a certificate.
    std::vector<std::vector<unsigned char>> values;
    if (p11.ContainerCertificates(NameData(name), spec, kCertBufferSize, &values) == 0) {
        for (const auto& value : values) {
            if (value.empty()) continue;
            auto other = std::make_unique<CertificateItem>(name, spec, value.data(), static_cast<unsigned>(value.size()),
                                                           keyId, 1);
            if (other->getIsExist()) return other.release();
        }
    }
    item->setHoldsCertificate(holdsCertificate(p11, name));
    return item.release();
}

int TokenManager::getExistCertCount(const QString& comboInfo) {
    const unsigned slot = getKeySlotIDFromComboInfo(comboInfo);
    int count = 0;
    for (const CertificateItem* item : certificateMap.value(slot)) count += item->getIsExist() ? 1 : 0;
    return count;
}

int TokenManager::getNoExistCertCount(unsigned slot) {
    int count = 0;
    for (const CertificateItem* item : certificateMap.value(slot)) count += item->getIsExist() ? 0 : 1;
    return count;
}

CertificateItem* TokenManager::getCertInfoFromCertName(const QString& name) {
    for (auto it = certificateMap.constBegin(); it != certificateMap.constEnd(); ++it) {
        for (CertificateItem* item : it.value()) {
            if (item->getName() == name) return item;
        }
    }
    return nullptr;
}

bool TokenManager::judgeHaveNoCertOrMultipleContainer(unsigned slot) {
    int rsa = 0;
    int sm2 = 0;
    for (const CertificateItem* item : certificateMap.value(slot)) {
        if (!item->getIsExist()) {
            // A certificate that does not decode is still a certificate: nothing to clean up.
            if (!item->getHoldsCertificate()) return true;
            continue;
        }
        if (item->getConType() == 1 && ++rsa >= 2) return true;
        if (item->getConType() == 2 && ++sm2 >= 2) return true;
    }
    return false;
}

void TokenManager::onToggleECCCertVisiblePushButton(bool visible) { m_eccCertVisible = visible; }

// ---- key operations -------------------------------------------------------------------------

bool TokenManager::checkDefaultPin(const _S_DEV_CONFIG& config) { return ::checkDefaultPin(config); }

bool checkDefaultPin(const _S_DEV_CONFIG& config) {
    const QByteArray model(config.a310.model, 4);
    if (model == "Q731") return (config.a311.tokenInfo.flags & 0x80000u) != 0;
    if (model == "Q732" || model == "Q733" || model == "Q734")
        return config.userPinState[2] != 0 && config.userPinState[0] == 1;
    return false;
}

bool TokenManager::isKeyGone(uint32_t code) {
    switch (code) {
    case 1:                        // the device service cannot be reached
    case 0x8010002Eu:              // the key of the endpoint was removed
    case 0xE0E00000u + 0x002Eu:    // the same as a status word
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_SLOT_ID_INVALID:
    case CKR_SESSION_HANDLE_INVALID:
    case kNoSuchKey:
        return true;
    default:
        return false;
    }
}

uint32_t TokenManager::sendPinpadRequest(uint32_t useType, unsigned slot, uint32_t padFlags, uint32_t userType,
                                         uint8_t retryCount, uint32_t setupFlags, bool showResult, bool pinLimits) {
    tagPinpadDaemonParam request{};
    request.nFunctionType = FUNC_PINPAD;
    request.nPadType = useType;
    request.padParam.nUseType = useType;
    request.padParam.nPadFlags = padFlags;
    request.padParam.nUserType = userType;
    request.padParam.nSlotID = slot;
    request.padParam.nSetupFlags = setupFlags;
    request.padParam.bShowResult = showResult ? 1 : 0;
    request.padParam.nRetryCount = retryCount;
    if (pinLimits) {
        request.padParam.nPinLenLimit1 = kUserPinLength;
        request.padParam.nPinLenLimit2 = kUserPinLength;
    }
    request.bShareSocketFd = 0;
    const uint32_t rv =
        sendToAndRecvFromPinpadDaemon(-1, reinterpret_cast<unsigned char*>(&request), sizeof request);
    // The reply area may carry typed PINs in other uses; never leave them behind.
    OPENSSL_cleanse(&request, sizeof request);
    return rv;
}

uint32_t TokenManager::sendNotice(uint32_t useType) { return sendPinpadRequest(useType, 0, 0, 0, 0, 0, false, false); }

uint32_t TokenManager::pinOperation(unsigned slot, uint32_t useType) {
    if (slot == kNoSlot) return kNoSuchKey;
    _S_DEV_CONFIG config;
    std::memset(&config, 0, sizeof config);
    config.size = sizeof config;
    uint32_t rv = Guard([&] { return KavraT_GetDeviceInfo(slot, kConfigReserved, &config); });
    if (rv != 0) return rv;
    if (::checkDefaultPin(config)) {
        // The factory-default PIN is replaced first.
        rv = Guard([&] { return KavraT_ManTokenParam(slot, KAVRA_PARAM_CHANGE_DEFAULT, &config); });
        if (rv != 0) return rv;
    }
    return sendPinpadRequest(useType, slot, 2, 2, config.userPinState[2], 0,
                             useType == PAD_USE_TYPE_VERIFYPIN, true);
}

uint32_t TokenManager::verifyKeyPassword(unsigned slot) { return pinOperation(slot, PAD_USE_TYPE_VERIFYPIN); }
uint32_t TokenManager::changeKeyPassword(unsigned slot) { return pinOperation(slot, PAD_USE_TYPE_CHANGEPIN); }

uint32_t TokenManager::onVerifyKeyPassword(const QString& comboInfo) {
    return verifyKeyPassword(getKeySlotIDFromComboInfo(comboInfo));
}
uint32_t TokenManager::onChangeKeyPassword(const QString& comboInfo) {
    return changeKeyPassword(getKeySlotIDFromComboInfo(comboInfo));
}

uint32_t TokenManager::appendKeyChangedEvent(unsigned slot) {
    _KAVRA_EVENT_INFO event;
    std::memset(&event, 0, sizeof event);
    event.type = KAVRA_EVENT_KEY_CHANGED;
    event.slot = slot;
    Guard([&] { return KavraT_AppendEventInfo(0, &event); });
    return 0;
}

uint32_t TokenManager::initKey(unsigned slot) {
    if (slot == kNoSlot) return kNoSuchKey;
    // The library may write up to 16 bytes of PIN state; byte 2 is the tries left.
    uint8_t pinState[kPinStateBuffer] = {};
    Guard([&] { return KavraT_ManTokenParam(slot, KAVRA_PARAM_USER_PIN_STATE, pinState); });
    const uint32_t rv = sendPinpadRequest(PAD_USE_TYPE_INITDEV, slot, 2, 2, pinState[2], 0, false, true);
    if (rv != 0) return rv;
    return appendKeyChangedEvent(slot);
}

uint32_t TokenManager::setUpKey(unsigned slot) {
    if (slot == kNoSlot) return kNoSuchKey;
    const uint32_t rv = sendPinpadRequest(PAD_USE_TYPE_SETUPUKEY, slot, 0, 2, 0, 11, false, false);
    if (rv != 0) return rv;
    return appendKeyChangedEvent(slot);
}

uint32_t TokenManager::onInitKey(const QString& comboInfo) { return initKey(getKeySlotIDFromComboInfo(comboInfo)); }
uint32_t TokenManager::onSetUpKey(const QString& comboInfo) { return setUpKey(getKeySlotIDFromComboInfo(comboInfo)); }

QByteArray TokenManager::encodeLabelField(const QString& label) {
    QByteArray field(32, ' ');
    QTextCodec* codec = QTextCodec::codecForName("GB18030");
    if (codec == nullptr) return field;
    // Whole characters only: a character whose bytes would cross the field's end is left out.
    int used = 0;
    const QVector<uint> codePoints = label.toUcs4();
    for (uint cp : codePoints) {
        const QByteArray bytes = codec->fromUnicode(QString::fromUcs4(&cp, 1));
        if (used + bytes.size() > field.size()) break;
        std::memcpy(field.data() + used, bytes.constData(), static_cast<size_t>(bytes.size()));
        used += bytes.size();
    }
    return field;
}

bool TokenManager::onChangeKeyName(const QString& comboInfo, const QString& newLabel) {
    QByteArray field = encodeLabelField(newLabel);
    const unsigned slot = getKeySlotIDFromComboInfo(comboInfo);
    if (slot == kNoSlot) return false;
    const uint32_t r = Guard([&] { return KavraT_ManTokenParam(slot, KAVRA_PARAM_LABEL, field.data()); });
    return sendNotice(r == 0 ? PAD_USE_TYPE_OKPROMPT : PAD_USE_TYPE_FAILPROMPT) == 0;
}

int TokenManager::deleteCert(CertificateItem* item, const QString& comboInfo) {
    if (item == nullptr) return static_cast<int>(kNoSuchKey);
    const unsigned slot = getKeySlotIDFromComboInfo(comboInfo);
    if (slot == kNoSlot) return static_cast<int>(kNoSuchKey);
    return static_cast<int>(deleteCert(item->getNameBytes(), slot, 0));
}

unsigned TokenManager::deleteCert(const char* name, unsigned slot, unsigned keySpec) {
    return deleteCert(QByteArray(name ? name : ""), slot, keySpec);
}

unsigned TokenManager::deleteCert(const QByteArray& name, unsigned slot, unsigned keySpec) {
    CP11Inter p11(slot);
    const std::string module = modulePath();
    uint32_t rv = p11.Init(module.c_str());
    if (rv == 0) rv = p11.OpenSession(slot);
    if (rv != 0) return rv;
    _S_DEV_CONFIG config;
    std::memset(&config, 0, sizeof config);
    config.size = sizeof config;
    rv = p11.GetDeviceInfo(slot, &config);
    if (rv != 0) return rv;

    const tag_H_DATA n = NameData(name);
    const bool signPresent = p11.GetPubKeyInfo(n, 2) == 0;
    const bool encPresent = p11.GetPubKeyInfo(n, 1) == 0;
    // Every deletion needs the user PIN, also of a container without public keys: it may
    // still hold a private key.
    rv = verifyKeyPassword(slot);
    if (rv != 0) return rv;
    if (keySpec != 0 && signPresent && encPresent) {
        rv = p11.DeleteKeyPair(n, keySpec, true);
        if (rv != 0) return rv;
        return p11.DeleteCert(n, keySpec);
    }
    return p11.DeleteObject(n, 0, true);
}

bool TokenManager::ensureLogin(unsigned slot) {
    if (Guard([&] { return KavraT_Login(slot, KAVRA_USER_TYPE_USER, nullptr, 0); }) == 0) return true;
    return Guard([&] { return KavraT_LoginEx(slot); }) == 0;
}

QList<TokenManager::CleanUpEntry> TokenManager::cleanUpPlan(const QString& comboInfo) {
    const unsigned slot = getKeySlotIDFromComboInfo(comboInfo);
    QList<CleanUpEntry> withoutCertificate;
    std::map<int64_t, CleanUpEntry> rsa;
    std::map<int64_t, CleanUpEntry> sm2;
    for (const CertificateItem* item : certificateMap.value(slot)) {
        const CleanUpEntry entry{item->getNameBytes(), item->getName(), !item->getIsExist(), item->getSubject(),
                                 item->getStartTime()};
        if (!item->getIsExist()) {
            if (!item->getHoldsCertificate()) withoutCertificate.append(entry);
        } else if (item->getConType() == 1) {
            rsa.emplace(item->getCertUTCStartTime(), entry);  // the first of equal times stays
        } else if (item->getConType() == 2) {
            sm2.emplace(item->getCertUTCStartTime(), entry);
        }
    }
    QList<CleanUpEntry> plan = withoutCertificate;
    // Per container type, all but the certificate that starts last.
    for (const auto* map : {&rsa, &sm2}) {
        if (map->size() < 2) continue;
        for (auto it = map->begin(); std::next(it) != map->end(); ++it) plan.append(it->second);
    }
    return plan;
}

uint32_t TokenManager::clearKeyInfo(const QString& comboInfo) { return clearKeyInfo(comboInfo, cleanUpPlan(comboInfo)); }

uint32_t TokenManager::clearKeyInfo(const QString& comboInfo, const QList<CleanUpEntry>& plan) {
    const unsigned slot = getKeySlotIDFromComboInfo(comboInfo);

    CP11Inter p11(0);
    const std::string module = modulePath();
    qDebug() << "PKCS#11 module:" << QString::fromStdString(module);
    uint32_t rv = slot == kNoSlot ? kNoSuchKey : p11.Init(module.c_str());
    if (rv == 0) rv = p11.OpenSession(slot);
    if (rv != 0) {
        sendNotice(PAD_USE_TYPE_REMOVECERTFAIL);
        return rv;
    }

    for (const CleanUpEntry& entry : plan) {
        if (!ensureLogin(slot)) return 0;  // no login: the run stops quietly
        // Looked at again once logged in: a private certificate object, or one stored
        // since the containers were listed, keeps the container.
        if (entry.withoutCertificate && holdsCertificate(p11, entry.name)) continue;
        const uint32_t e = p11.DeleteObject(NameData(entry.name), 0, true);
        if (e != 0) {
            sendNotice(e == kFunctionCanceled ? PAD_USE_TYPE_REMOVECERTCANCEL : PAD_USE_TYPE_REMOVECERTFAIL);
            return e;
        }
    }
    return sendNotice(PAD_USE_TYPE_REMOVECERTOK);
}
