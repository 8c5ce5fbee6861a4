// The key manager's token model: key list, configuration records, containers and the
// key operations, with an event-watch thread.
#include "tokenmanager.h"

#include <arx/arxexcept.h>
#include <kavra/p11_token.h>
#include <kavra/pinpad_request.h>
#include <kavra/pinpad_types.h>
#include <kavra/settings.h>
#include <kavra/token_api.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QTextCodec>

#include <array>
#include <cstring>
#include <map>
#include <memory>

#include "p11inter.h"

// Debug lines of the key list and the event watch; off unless enabled, e.g.
// QT_LOGGING_RULES="kavra.keystead.tokens.debug=true".
Q_LOGGING_CATEGORY(lcTokens, "kavra.keystead.tokens", QtInfoMsg)

namespace {

// Module file that modulePath hands to CP11Inter::Init for the container listing, the deletions
// and the clean-up.
constexpr const char* kModuleFileName = "libV8P11_ORBA_XJ.so";
// Passed as the second argument of every KavraT_GetDeviceInfo call here.
constexpr uint32_t kConfigReserved = 0xE0000;
// Size of the buffer that EnumNames fills with length-prefixed container names; names beyond it
// are not listed.
constexpr uint32_t kNamesBufferSize = 5120;
// Room for the public key that GetContainerState returns; the key is not read after the call.
constexpr uint32_t kPublicKeyBufferSize = 4096;
constexpr uint32_t kNotExactlyOne = 0x20;     // CKR_DATA_INVALID from CP11Inter
constexpr uint32_t kFunctionCanceled = 0x50;  // CKR_FUNCTION_CANCELED
constexpr uint8_t kUserPinLength = 6;
constexpr uint32_t kPadFlagsPin = 2;          // the request asks for a PIN
constexpr uint32_t kUserTypeUser = 2;         // the user PIN
constexpr uint32_t kSetupReadAndStore = 11;   // the settings dialog reads and stores the setting
// The user-PIN state record of device parameter 5: the library may write up to 16 bytes.
constexpr size_t kPinStateBuffer = 16;
// Index, both in userPinState and in the parameter-5 record, of the byte shown as tries left.
constexpr size_t kTriesLeftByte = 2;

// Runs a token-library call that may throw; an exception becomes its code.
template <typename F>
uint32_t Guard(F&& f) {
    // An exception carrying code 0 is also mapped to 0xE011FFFF, so a throw never reads as
    // success.
    try {
        return static_cast<uint32_t>(f());
    } catch (const ARX::CArxException& e) {
        const long code = e.GetCode();
        return code != 0 ? static_cast<uint32_t>(code) : 0xE011FFFFu;
    } catch (...) {
        return 0xE011FFFFu;
    }
}

// Wraps the bytes of name without copying them; the result is valid only while name lives
// unchanged, and the const is cast away only to fit the library's structure.
tag_H_DATA NameData(const QByteArray& name) {
    tag_H_DATA d;
    d.data = reinterpret_cast<unsigned char*>(const_cast<char*>(name.constData()));
    d.length = static_cast<uint32_t>(name.size());
    return d;
}

// Removes a trailing whitespace run that ends in at least one space, e.g. "Key A   " gives "Key
// A"; a label that ends in a tab alone keeps the tab.
QString LabelTrimmedRight(QString text) {
    static const QRegularExpression trailing(QStringLiteral("\\s* +$"));
    return text.remove(trailing);
}

// A dialog asking for the user PIN of the slot (6 digits), showing the tries left.
uint32_t SendUserPinRequest(uint32_t useType, unsigned slot, uint8_t triesLeft, bool showResult = false) {
    // Builds one PIN-pad request from the arguments and returns the code of Send unchanged; the
    // length 6 is given as both the minimum and the maximum.
    return kavra::pinpad::Request::Pin(useType)
        .SetPadFlags(kPadFlagsPin)
        .SetUserType(kUserTypeUser)
        .SetSlotID(slot)
        .SetPinLimits(kUserPinLength, kUserPinLength)
        .SetRetryCount(triesLeft)
        .SetShowResult(showResult)
        .Send();
}

// A request with only the use type set, used for the result notices.
uint32_t SendNotice(uint32_t useType) { return kavra::pinpad::Request::Pin(useType).Send(); }

}  // namespace

// ---- event watcher ----------------------------------------------------------------------

TokenManagerHandler::TokenManagerHandler(QObject* parent) : QObject(parent) {}

// Runs on the caller's thread while onLocalEvent loops in the handler thread: the flag ends the
// loop at its next check, and the wake cuts its 50 ms pause short.
void TokenManagerHandler::exitThread() {
    QMutexLocker lock(&mutex_);
    exitRequested_ = true;
    wake_.wakeAll();
}

// Started once by the queued localEvent signal and runs in the handler thread until exitThread.
// While it loops, that thread's event loop handles nothing else, so quit() only takes effect after
// it returns.
void TokenManagerHandler::onLocalEvent() {
    for (;;) {
        {
            QMutexLocker lock(&mutex_);
            if (exitRequested_) return;
        }
        _KAVRA_EVENT_INFO event;
        // Zeroed so that a failed call leaves no stale type or slot; only rv == 0 is dispatched.
        std::memset(&event, 0, sizeof event);
        const uint32_t rv = Guard([&] { return KavraT_WaitForEvent(1, 0, &event); });
        if (rv == 0) {
            // The slot travels as int in the signals, and the receivers cast it back to unsigned.
            const int slot = static_cast<int>(event.slot);
            switch (event.type) {
            case KAVRA_EVENT_KEY_INSERTED:
            case KAVRA_EVENT_KEY_REMOVED:
                qCDebug(lcTokens) << "检测到插拔事件";
                // Emitted in the handler thread; the connections made in the constructor queue
                // these signals to the TokenManager's thread.
                emit deviceStatusChange(slot);
                break;
            case KAVRA_EVENT_OBJECTS_CREATED:
            case KAVRA_EVENT_KEY_CHANGED:
                qCDebug(lcTokens) << "证书更新";
                emit certStatusChange(slot);
                break;
            default:
                qCDebug(lcTokens) << "检测到其他事件,类型为" << event.type;
                break;
            }
        }
        // The pause between polls; a stop request cuts it short.
        QMutexLocker lock(&mutex_);
        // Checked under the same lock that the wait releases, so a wakeAll from exitThread cannot
        // fall between the check and the wait and be lost.
        if (exitRequested_) return;
        wake_.wait(&mutex_, 50);
    }
}

// ---- construction -------------------------------------------------------------------------

TokenManager::TokenManager(QObject* receiver, QObject* parent) : QObject(parent), receiver_(receiver) {
    // Registers the types carried by queued signals, among them KeyId, before any connection uses
    // them.
    registerCertificateItemMetaType();
    qRegisterMetaType<KeyId>();
    slotList_.reserve(kSlotCapacity);
    // After the move, onLocalEvent reached through localEvent runs in handlerThread_; that thread
    // is only started by initTokenContext.
    handler_.moveToThread(&handlerThread_);
    connect(this, &TokenManager::localEvent, &handler_, &TokenManagerHandler::onLocalEvent);
    connect(&handler_, &TokenManagerHandler::deviceStatusChange, this, &TokenManager::onDeviceStatusChange);
    connect(&handler_, &TokenManagerHandler::certStatusChange, this, &TokenManager::onCertStatusChange);
}

// Order matters: stop the poll loop so that quit() can end the thread's event loop, wait for the
// thread, and only then end the library context the loop was using; the certificate items are
// freed last.
TokenManager::~TokenManager() {
    handler_.exitThread();
    handlerThread_.quit();
    handlerThread_.wait();
    finalTokenContext();
    clearCertificateInfoMap();
}

std::string TokenManager::modulePath() { return kModuleFileName; }

// Must run before any key call. On success the watch thread is started and only then is localEvent
// emitted, so the queued onLocalEvent lands in a running thread; on failure the thread is never
// started.
void TokenManager::initTokenContext() {
    bool ok = false;
    try {
        ok = KavraT_ContextInit() == 0;
    } catch (const ARX::CArxException& e) {
        qCWarning(lcTokens) << "KavraT_ContextInit failed:" << Qt::hex << static_cast<unsigned long>(e.GetCode());
    } catch (...) {
        // Any other failure is reported the same way rather than leaving the window silent.
    }
    if (!ok) {
        emit managerTokenInitError();
        return;
    }
    emit managerTokenInitSuccess();
    handlerThread_.start(QThread::InheritPriority);
    emit localEvent();
}

// A library exception while ending the context is reported through managerTokenInitError; any
// other exception is swallowed, so the destructor does not throw.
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
    // Rebuilds slotList_ only; listed_ and the key signals follow when getTokenComboInfos is next
    // called.
    refreshTokenList();
    // The receiver learns of the change through a posted event, which Qt owns and deletes after
    // delivery.
    if (receiver_) QCoreApplication::postEvent(receiver_, new QEvent(KeyListChanged));
}

void TokenManager::onCertStatusChange(int slot) {
    // Records the slot and, if it holds a listed key, signals that key; the key list itself is not
    // read again here.
    certChangeSlotId_ = slot;
    P11_TOKEN_CleanCache(static_cast<CK_SLOT_ID>(static_cast<unsigned>(slot)), 3);
    const KeyId key = keyAt(static_cast<unsigned>(slot));
    if (key.isValid()) emit keyChanged(key);
    if (receiver_) QCoreApplication::postEvent(receiver_, new QEvent(CertListChanged));
}

// ---- key list -----------------------------------------------------------------------------

void TokenManager::refreshTokenList() {
    // count is in-out: it carries the capacity into the call and the number of slots out of it.
    std::array<uint32_t, kSlotCapacity> numbers{};
    uint32_t count = kSlotCapacity;
    const uint32_t rv = Guard([&] { return KavraT_GetSlotList(1, numbers.data(), &count); });
    // A failed enumeration lists no key; never more than the list holds.
    if (rv != 0) count = 0;
    // Clamped so that a reported count larger than the array can never read past it; with capacity
    // N, only the first N slots are listed.
    if (count > kSlotCapacity) count = kSlotCapacity;
    slotList_.assign(numbers.begin(), numbers.begin() + count);
    if (!slotList_.empty()) {
        QString line = QStringLiteral("TOKEN LIST:");
        for (unsigned slot : slotList_) line += QStringLiteral("  %1,").arg(static_cast<int>(slot));
        qCDebug(lcTokens).noquote() << line;
    }
}

QList<unsigned> TokenManager::slotList() const { return QList<unsigned>(slotList_.begin(), slotList_.end()); }

// The structure is zeroed and its size field set before the call reads it. A null config gives
// kNoSuchKey; otherwise the result is the library code, 0 on success.
int TokenManager::getTokenInfo(unsigned slot, _S_DEV_CONFIG* config) {
    if (config == nullptr) return static_cast<int>(kNoSuchKey);
    std::memset(config, 0, sizeof *config);
    config->size = sizeof(_S_DEV_CONFIG);
    const uint32_t rv = Guard([&] { return KavraT_GetDeviceInfo(slot, kConfigReserved, config); });
    qCDebug(lcTokens, "获取TOKEN信息, Ret=%08X", rv);
    return static_cast<int>(rv);
}

// Reads at most count bytes and stops at the first NUL, e.g. a 16-byte field holding "SN0001"
// followed by ten NULs gives "SN0001"; a null pointer or a count of zero or less gives an empty
// string.
QString TokenManager::switchShellNnm(const char* bytes, int count) {
    if (bytes == nullptr || count <= 0) return QString();
    const int length = static_cast<int>(qstrnlen(bytes, static_cast<uint>(count)));
    return QString::fromUtf8(bytes, length);
}

// Always decodes exactly 32 bytes, so label must point to a field of at least that size; GB18030
// is used when Qt provides it, Latin-1 otherwise.
QString TokenManager::getKeyLabel(const char* label) {
    if (label == nullptr) return QString();
    QTextCodec* codec = QTextCodec::codecForName("GB18030");
    const QString text = codec ? codec->toUnicode(label, 32) : QString::fromLatin1(label, 32);
    return LabelTrimmedRight(text);
}

// The serial comes from the 16-byte thirdId field. comboInfo reads like "SN:SN0001 LABEL:My Key"
// and is both the text of the key list and the lookup key of keyOf.
TokenManager::ListedKey TokenManager::describe(const _S_DEV_CONFIG& config) {
    ListedKey key{config, {}, switchShellNnm(config.devInfo.thirdId, 16)};
    key.comboInfo = QStringLiteral("SN:") + key.serial + QStringLiteral(" ") + QStringLiteral("LABEL:") +
                    getKeyLabel(config.a311.tokenInfo.label);
    return key;
}

// Reads every slot in slotList_, swaps the result into listed_ at once, then compares old and new
// slot by slot. A slot whose info read fails drops out and counts as removed. A different serial
// in the same slot is a removal plus an addition; the same serial with new combo text is a change.
QList<QString> TokenManager::getTokenComboInfos() {
    QList<QString> result;
    QMap<unsigned, ListedKey> fresh;
    for (unsigned slot : slotList_) {
        _S_DEV_CONFIG config;
        if (getTokenInfo(slot, &config) != 0) continue;
        const ListedKey key = describe(config);
        fresh.insert(slot, key);
        result.append(key.comboInfo);
    }
    QMap<unsigned, ListedKey> previous;
    {
        QMutexLocker lock(&listedMutex_);
        previous.swap(listed_);
        listed_ = fresh;
    }
    // The signals go out after the lock is released, so handlers that call keys, keyAt or keyOf do
    // not run while it is held.
    for (auto it = previous.constBegin(); it != previous.constEnd(); ++it) {
        const auto now = fresh.constFind(it.key());
        if (now == fresh.constEnd() || now->serial != it->serial) emit keyRemoved(KeyId{it.key(), it->serial});
    }
    for (auto it = fresh.constBegin(); it != fresh.constEnd(); ++it) {
        const auto before = previous.constFind(it.key());
        if (before == previous.constEnd() || before->serial != it->serial) {
            emit keyAdded(KeyId{it.key(), it->serial});
        } else if (before->comboInfo != it->comboInfo) {
            emit keyChanged(KeyId{it.key(), it->serial});
        }
    }
    return result;
}

// Refreshes one slot's entry and leaves the others alone. Only a label change of the same key
// emits keyChanged; a new or different key is stored without a signal, and keyAdded or keyRemoved
// wait for the next getTokenComboInfos.
void TokenManager::updateDeviceInfoMapFromID(unsigned slot) {
    _S_DEV_CONFIG config;
    if (getTokenInfo(slot, &config) != 0) return;
    const ListedKey key = describe(config);
    bool changed = false;
    {
        QMutexLocker lock(&listedMutex_);
        const auto before = listed_.constFind(slot);
        changed = before != listed_.constEnd() && before->serial == key.serial && before->comboInfo != key.comboInfo;
        listed_.insert(slot, key);
    }
    if (changed) emit keyChanged(KeyId{slot, key.serial});
}

// The order follows slotList_; a slot without a listed entry, because its info could not be read,
// is left out.
QList<KeyId> TokenManager::keys() const {
    QList<KeyId> out;
    QMutexLocker lock(&listedMutex_);
    for (unsigned slot : slotList_) {
        const auto it = listed_.constFind(slot);
        if (it != listed_.constEnd()) out.append(KeyId{slot, it->serial});
    }
    return out;
}

// Searches in slot order, so if two keys show the same text the lowest slot wins; no match gives
// an invalid KeyId.
KeyId TokenManager::keyOf(const QString& comboInfo) const {
    QMutexLocker lock(&listedMutex_);
    for (auto it = listed_.constBegin(); it != listed_.constEnd(); ++it) {
        if (it->comboInfo == comboInfo) return KeyId{it.key(), it->serial};
    }
    return {};
}

KeyId TokenManager::keyAt(unsigned slot) const {
    QMutexLocker lock(&listedMutex_);
    const auto it = listed_.constFind(slot);
    return it == listed_.constEnd() ? KeyId{} : KeyId{slot, it->serial};
}

// A valid KeyId with an empty serial resolves to its slot unchecked. One with a serial resolves
// only while that serial is listed there, e.g. {3, "A1"} gives kNoSlot once slot 3 lists "B2".
unsigned TokenManager::resolve(const KeyId& key) const {
    if (!key.isValid()) return kNoSlot;
    if (key.serial.isEmpty()) return key.slot;
    return keyAt(key.slot) == key ? key.slot : kNoSlot;
}

QString TokenManager::getComboInfoFromID(unsigned slot) {
    QMutexLocker lock(&listedMutex_);
    const auto it = listed_.constFind(slot);
    return it == listed_.constEnd() ? QString() : it->comboInfo;
}

TokenManager::KeyMessage TokenManager::getKeyMessageFromComboInfo(const QString& comboInfo) {
    _S_DEV_CONFIG config;
    std::memset(&config, 0, sizeof config);
    {
        // keyOf takes listedMutex_ itself, so it is called before this scope locks.
        const unsigned slot = keyOf(comboInfo).slot;
        QMutexLocker lock(&listedMutex_);
        const auto it = listed_.constFind(slot);
        if (it != listed_.constEnd()) config = it->config;
    }
    // Without a listed entry, config stays zeroed and the message shows empty names, "0 (bytes)"
    // and 0 tries.
    KeyMessage message;
    message.keyName = getKeyLabel(config.a311.tokenInfo.label);
    message.keySerialName = switchShellNnm(config.devInfo.thirdId, 16);
    // Sum of public and private memory, e.g. 32768 + 32768 gives "65536 (bytes)".
    const uint32_t capacity = config.a311.tokenInfo.totalPublicMemory + config.a311.tokenInfo.totalPrivateMemory;
    message.capacity = QString::number(capacity) + QStringLiteral(" (bytes)");
    message.passWordRetryNum = QString::number(config.userPinState[kTriesLeftByte]);
    return message;
}

// ---- containers ---------------------------------------------------------------------------

void TokenManager::clearCertificateInfoMap() {
    // certificateMap_ owns every item. Each pointer returned by getCertificateList or
    // getCertInfoFromCertName is deleted here, so it dangles after the next listing.
    for (auto& items : certificateMap_) qDeleteAll(items);
    certificateMap_.clear();
}

QList<CertificateItem*> TokenManager::getCertificateList(const KeyId& key) {
    // Every call drops the earlier items of all slots, so the map only ever holds the key listed
    // last.
    clearCertificateInfoMap();
    const unsigned slot = resolve(key);
    if (slot == kNoSlot) return {};

    CP11Inter p11(0);
    const std::string module = modulePath();
    qCDebug(lcTokens) << "PKCS#11 module:" << QString::fromStdString(module);
    // Without a module or a session nothing is listed, and the clean-up button signal is not sent.
    if (p11.Init(module.c_str()) != 0 || p11.OpenSession(slot) != 0) return {};

    std::vector<unsigned char> names(kNamesBufferSize, 0);
    uint32_t namesLength = kNamesBufferSize;
    // namesLength is in-out: it carries the buffer size into the call and the bytes written out of
    // it.
    const uint32_t enumResult = p11.EnumNames(names.data(), &namesLength);
    // Too many names for the buffer: the names that fitted are listed.
    if (enumResult != 0 && enumResult != CKR_BUFFER_TOO_SMALL) return {};

    QList<CertificateItem*>& items = certificateMap_[slot];
    std::vector<unsigned char> publicKey(kPublicKeyBufferSize);
    std::vector<unsigned char> certificate(kCertBufferSize);
    uint32_t pos = 0;
    // Each entry is a two-byte big-endian length followed by that many name bytes, e.g. 00 03 'a'
    // 'b' 'c' gives "abc" and moves pos to 5; an entry that runs past namesLength ends the walk.
    while (pos + 2 <= namesLength) {
        const uint32_t nameLength = (static_cast<uint32_t>(names[pos]) << 8) | names[pos + 1];
        if (pos + 2 + nameLength > namesLength) break;
        const QByteArray name(reinterpret_cast<const char*>(names.data() + pos + 2), static_cast<int>(nameLength));
        pos += 2 + nameLength;

        bool listed = false;
        bool unreadable = false;
        // Spec 1 is tried before spec 2, and the first that reports a key pair decides the row. A
        // conType other than 1 is hidden unless eccCertVisible_ is set, yet still counts as
        // listed, so no placeholder row takes its place.
        for (unsigned spec : {1u, 2u}) {
            std::fill(certificate.begin(), certificate.end(), 0);
            tag_H_DATA pub{publicKey.data(), kPublicKeyBufferSize};
            tag_H_DATA cert{certificate.data(), kCertBufferSize};
            unsigned char keyId = 0;
            uint32_t conType = 0;
            uint32_t keyState = 0;
            const uint32_t rv = p11.GetContainerState(NameData(name), spec, &keyId, &conType, &keyState, &pub, &cert);
            if (rv == 0) {
                if (eccCertVisible_ || conType == 1) {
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
                qCWarning(lcTokens) << "container state unreadable:" << Qt::hex << rv;
                unreadable = true;
                break;
            }
        }
        // Neither spec has a key pair: the container is shown as spec 2 without a certificate,
        // flagged by whether it still holds any certificate object.
        if (!listed && !unreadable) {
            auto* item = new CertificateItem(name, 2, nullptr, 0, 0, 0);
            item->setHoldsCertificate(holdsCertificate(p11, name));
            items.append(item);
        }
    }

    // A copy of the pointers only; the items stay owned by certificateMap_.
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
    // A returned length of zero means there is no certificate; unique_ptr frees every candidate
    // that is not returned.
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
    // Counts the decodable certificates among the items of the last listing; nothing is read from
    // the key.
    const unsigned slot = getKeySlotIDFromComboInfo(comboInfo);
    int count = 0;
    for (const CertificateItem* item : certificateMap_.value(slot)) count += item->getIsExist() ? 1 : 0;
    return count;
}

// The complement for the slot: containers without a decodable certificate, including those whose
// certificate does not decode.
int TokenManager::getNoExistCertCount(unsigned slot) {
    int count = 0;
    for (const CertificateItem* item : certificateMap_.value(slot)) count += item->getIsExist() ? 0 : 1;
    return count;
}

// Searches only the items of the last listing and returns the first name match; the pointer is
// valid until the next listing.
CertificateItem* TokenManager::getCertInfoFromCertName(const QString& name) {
    for (auto it = certificateMap_.constBegin(); it != certificateMap_.constEnd(); ++it) {
        for (CertificateItem* item : it.value()) {
            if (item->getName() == name) return item;
        }
    }
    return nullptr;
}

// True when the clean-up has work: a container with no certificate object at all, or a second
// decodable certificate of conType 1, or a second of conType 2. For example, conTypes 1, 2, 1 give
// true at the third item.
bool TokenManager::judgeHaveNoCertOrMultipleContainer(unsigned slot) {
    int rsa = 0;
    int sm2 = 0;
    for (const CertificateItem* item : certificateMap_.value(slot)) {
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

// ---- key operations -------------------------------------------------------------------------

bool TokenManager::checkDefaultPin(const _S_DEV_CONFIG& config) { return ::checkDefaultPin(config); }

// Reads the four-byte model field. Q731 counts as default by flag bit 0x80000 of the token flags,
// Q732 to Q734 by the PIN state bytes, and any other model never counts as default.
bool checkDefaultPin(const _S_DEV_CONFIG& config) {
    const QByteArray model(config.a310.model, 4);
    if (model == "Q731") return (config.a311.tokenInfo.flags & 0x80000u) != 0;
    if (model == "Q732" || model == "Q733" || model == "Q734")
        return config.userPinState[2] != 0 && config.userPinState[0] == 1;
    return false;
}

bool TokenManager::isKeyGone(uint32_t code) {
    // True only for the listed codes; every other code leaves the key counted as present.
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

// Shared by verify and change. The device info is read fresh so that the dialog shows the current
// tries left, and only the verify dialog is asked to show its result.
uint32_t TokenManager::pinOperation(const KeyId& key, uint32_t useType) {
    const unsigned slot = resolve(key);
    if (slot == kNoSlot) return kNoSuchKey;
    _S_DEV_CONFIG config;
    std::memset(&config, 0, sizeof config);
    config.size = sizeof config;
    uint32_t rv = Guard([&] { return KavraT_GetDeviceInfo(slot, kConfigReserved, &config); });
    if (rv != 0) return rv;
    // Another key put into the slot since the key was chosen is not that key.
    if (!key.serial.isEmpty() && describe(config).serial != key.serial) return kNoSuchKey;
    if (::checkDefaultPin(config)) {
        // The factory-default PIN is replaced first.
        rv = Guard([&] { return KavraT_ManTokenParam(slot, KAVRA_PARAM_CHANGE_DEFAULT, &config); });
        if (rv != 0) return rv;
    }
    return SendUserPinRequest(useType, slot, config.userPinState[kTriesLeftByte], useType == PAD_USE_TYPE_VERIFYPIN);
}

// Gives 0 while the slot still holds the key; a KeyId without a serial passes without any device
// read.
uint32_t TokenManager::confirmKey(const KeyId& key) {
    const unsigned slot = resolve(key);
    if (slot == kNoSlot) return kNoSuchKey;
    if (key.serial.isEmpty()) return 0;
    _S_DEV_CONFIG config;
    std::memset(&config, 0, sizeof config);
    config.size = sizeof config;
    const uint32_t rv = Guard([&] { return KavraT_GetDeviceInfo(slot, kConfigReserved, &config); });
    if (rv != 0) return rv;
    return describe(config).serial == key.serial ? 0 : kNoSuchKey;
}

uint32_t TokenManager::verifyKeyPassword(const KeyId& key) { return pinOperation(key, PAD_USE_TYPE_VERIFYPIN); }
uint32_t TokenManager::changeKeyPassword(const KeyId& key) { return pinOperation(key, PAD_USE_TYPE_CHANGEPIN); }

// Queues a key-changed event with the library for the slot; the result is ignored.
void TokenManager::appendKeyChangedEvent(unsigned slot) {
    _KAVRA_EVENT_INFO event;
    std::memset(&event, 0, sizeof event);
    event.type = KAVRA_EVENT_KEY_CHANGED;
    event.slot = slot;
    Guard([&] { return KavraT_AppendEventInfo(0, &event); });
}

uint32_t TokenManager::initKey(const KeyId& key) {
    // Initialisation wipes the key: never another one put into the slot meanwhile.
    if (const uint32_t rv = confirmKey(key); rv != 0) return rv;
    const unsigned slot = key.slot;
    std::array<uint8_t, kPinStateBuffer> pinState{};
    // The result of the state read is ignored: on failure pinState stays zero and the dialog shows
    // 0 tries left.
    Guard([&] { return KavraT_ManTokenParam(slot, KAVRA_PARAM_USER_PIN_STATE, pinState.data()); });
    const uint32_t rv = SendUserPinRequest(PAD_USE_TYPE_INITDEV, slot, pinState[kTriesLeftByte]);
    if (rv != 0) return rv;
    appendKeyChangedEvent(slot);
    return 0;
}

uint32_t TokenManager::setUpKey(const KeyId& key) {
    // The key is confirmed first, and the key-changed event is queued only when the settings
    // dialog returns 0.
    if (const uint32_t rv = confirmKey(key); rv != 0) return rv;
    const unsigned slot = key.slot;
    const uint32_t rv = kavra::pinpad::Request::Pin(PAD_USE_TYPE_SETUPUKEY)
                            .SetSetupFlags(kSetupReadAndStore)
                            .SetUserType(kUserTypeUser)
                            .SetSlotID(slot)
                            .Send();
    if (rv != 0) return rv;
    appendKeyChangedEvent(slot);
    return 0;
}

QByteArray TokenManager::encodeLabelField(const QString& label) {
    // A fixed 32-byte field padded with spaces; without a GB18030 codec the label is all spaces.
    // For example, fifteen two-byte characters fill 30 bytes, and a following four-byte character
    // would reach 34, so it and everything after it are left out and two spaces remain.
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

bool TokenManager::changeKeyName(const KeyId& key, const QString& newLabel) {
    QByteArray field = encodeLabelField(newLabel);
    // The label is written only after confirmKey passes. The result is whether the OK or failure
    // notice was sent, not whether the write itself succeeded.
    if (confirmKey(key) != 0) return false;
    const unsigned slot = key.slot;
    const uint32_t r = Guard([&] { return KavraT_ManTokenParam(slot, KAVRA_PARAM_LABEL, field.data()); });
    return SendNotice(r == 0 ? PAD_USE_TYPE_OKPROMPT : PAD_USE_TYPE_FAILPROMPT) == 0;
}

int TokenManager::deleteCert(CertificateItem* item, const QString& comboInfo) {
    if (item == nullptr) return static_cast<int>(kNoSuchKey);
    // keySpec 0 always takes the whole-container DeleteObject path.
    return static_cast<int>(deleteCert(keyOf(comboInfo), item->getNameBytes(), 0));
}

uint32_t TokenManager::deleteCert(const KeyId& key, const QByteArray& name, unsigned keySpec) {
    // The order is resolve, session, serial check, PIN, then delete, so no PIN is asked for a key
    // that has left the slot.
    const unsigned slot = resolve(key);
    if (slot == kNoSlot) return kNoSuchKey;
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
    if (!key.serial.isEmpty() && describe(config).serial != key.serial) return kNoSuchKey;

    const tag_H_DATA n = NameData(name);
    const bool signPresent = p11.GetPubKeyInfo(n, 2) == 0;
    const bool encPresent = p11.GetPubKeyInfo(n, 1) == 0;
    // Every deletion needs the user PIN, also of a container without public keys: it may
    // still hold a private key.
    rv = verifyKeyPassword(key);
    if (rv != 0) return rv;
    // Only with a spec given and both key pairs present is just that spec's key pair and
    // certificate removed; otherwise DeleteObject runs with spec 0.
    if (keySpec != 0 && signPresent && encPresent) {
        rv = p11.DeleteKeyPair(n, keySpec, true);
        if (rv != 0) return rv;
        return p11.DeleteCert(n, keySpec);
    }
    return p11.DeleteObject(n, 0, true);
}

bool TokenManager::ensureLogin(unsigned slot) {
    // A login without a PIN is tried first; KavraT_LoginEx runs only if that fails.
    if (Guard([&] { return KavraT_Login(slot, KAVRA_USER_TYPE_USER, nullptr, 0); }) == 0) return true;
    return Guard([&] { return KavraT_LoginEx(slot); }) == 0;
}

QList<TokenManager::CleanUpEntry> TokenManager::cleanUpPlan(const KeyId& key) {
    // Works on the items of the last getCertificateList: containers with no certificate object,
    // plus, for each of conType 1 and 2, every decodable certificate except the one that starts
    // latest.
    const unsigned slot = resolve(key);
    QList<CleanUpEntry> withoutCertificate;
    std::map<int64_t, CleanUpEntry> rsa;
    std::map<int64_t, CleanUpEntry> sm2;
    for (const CertificateItem* item : certificateMap_.value(slot)) {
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

uint32_t TokenManager::clearKeyInfo(const KeyId& key, const QList<CleanUpEntry>& plan) {
    // An empty plan still opens a session and ends with the OK notice; the first failed deletion
    // stops the run with its notice and code.
    const unsigned slot = resolve(key);

    CP11Inter p11(0);
    const std::string module = modulePath();
    qCDebug(lcTokens) << "PKCS#11 module:" << QString::fromStdString(module);
    // An unresolved key takes the same failure-notice path as a failed Init or OpenSession.
    uint32_t rv = slot == kNoSlot ? kNoSuchKey : p11.Init(module.c_str());
    if (rv == 0) rv = p11.OpenSession(slot);
    if (rv != 0) {
        SendNotice(PAD_USE_TYPE_REMOVECERTFAIL);
        return rv;
    }

    for (const CleanUpEntry& entry : plan) {
        // Login is checked again before each deletion, not only once.
        if (!ensureLogin(slot)) return 0;  // no login: the run stops quietly
        // Looked at again once logged in: a private certificate object, or one stored
        // since the containers were listed, keeps the container.
        if (entry.withoutCertificate && holdsCertificate(p11, entry.name)) continue;
        const uint32_t e = p11.DeleteObject(NameData(entry.name), 0, true);
        if (e != 0) {
            SendNotice(e == kFunctionCanceled ? PAD_USE_TYPE_REMOVECERTCANCEL : PAD_USE_TYPE_REMOVECERTFAIL);
            return e;
        }
    }
    // The result is the code of the OK notice itself.
    return SendNotice(PAD_USE_TYPE_REMOVECERTOK);
}
