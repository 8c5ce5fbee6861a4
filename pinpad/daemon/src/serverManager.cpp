#include "serverManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "daemon_callbacks.h"
#include "kavra/pinpad_client.h"
#include "kavra/token_api.h"
#include "serverlisten.h"
#include "serverwork.h"

using namespace kavra::pinpad;

namespace {

QByteArray ResultReply(uint32_t result) {
    QByteArray reply(4, '\0');
    reply[0] = static_cast<char>(result >> 24);
    reply[1] = static_cast<char>(result >> 16);
    reply[2] = static_cast<char>(result >> 8);
    reply[3] = static_cast<char>(result);
    return reply;
}

// The token-library function the PIN dialogs call back with what the user typed.
void* PinCallbackFor(uint32_t padType) {
    switch (padType) {
        case PAD_USE_TYPE_INITDEV: return reinterpret_cast<void*>(&KavraT_InitToken);
        case PAD_USE_TYPE_CHANGEPIN: return reinterpret_cast<void*>(&KavraT_ChangePin);
        case PAD_USE_TYPE_SETPIN: return reinterpret_cast<void*>(&KavraT_SetPin);
        case PAD_USE_TYPE_SETUPUKEY: return reinterpret_cast<void*>(&KavraT_ManTokenParam);
        case PAD_USE_TYPE_DOWNCLIENT:
        case PAD_USE_TYPE_OPENCLIENT: return reinterpret_cast<void*>(&KavraT_GetDeviceInfo);
        default: return reinterpret_cast<void*>(&KavraT_Login);
    }
}

CKavraPinpad& PinpadContext() {
    static CKavraPinpad* context = new CKavraPinpad(kDialogsLibraryName);
    return *context;
}

// Pinpad_SetRequester of the dialogs library the context loaded (the same file, so dlopen
// returns the loaded library, whose reference is kept like the context's); null when the
// library lacks it, and then no dialog names its client.
void* LookUpSetRequester() {
    void* handle = OpenInstalledLibrary(kDialogsLibraryName);
    return handle ? dlsym(handle, "Pinpad_SetRequester") : nullptr;
}

}  // namespace

serverManager::serverManager(QWidget* parent)
    : QWidget(parent),
      m_context(PinpadContext()),
      m_setRequester(reinterpret_cast<SetRequesterFn>(LookUpSetRequester())),
      m_peers(daemon::PeerPolicy::FromSettings()) {}

void serverManager::setRequester(const QByteArray& line) {
    if (m_setRequester) m_setRequester(line.isEmpty() ? nullptr : line.constData());
}

serverManager::~serverManager() { shutdown(); }

bool serverManager::checkSingleProcess() {
    const std::string path = LockPath();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) == 0) {
        m_lockFd = fd;
        return true;
    }
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type == F_WRLCK) {
        ::close(fd);
        return false;
    }
    m_lockFd = fd;
    return true;
}

bool serverManager::init() {
    if (!checkSingleProcess()) return false;
    qRegisterMetaType<pPinpadDaemonParam>("pPinpadDaemonParam");

    m_listener = new serverListen(this);
    if (m_listener->initSocket() != 0) {
        delete m_listener;
        m_listener = nullptr;
        ::close(m_lockFd);
        m_lockFd = -1;
        return false;
    }
    m_listenThread = new QThread;
    m_listener->moveToThread(m_listenThread);
    connect(m_listenThread, &QThread::finished, m_listener, &QObject::deleteLater);
    connect(this, &serverManager::startListen, m_listener, &serverListen::onStartListen, Qt::QueuedConnection);
    m_listenThread->start();
    emit startListen();
    return true;
}

void serverManager::beginShutdown() {
    if (m_stopping) return;
    m_stopping = true;
    if (m_listener) {
        QMetaObject::invokeMethod(m_listener, "onStopListen", Qt::BlockingQueuedConnection);
        m_listener->closeSocket();
    }
}

void serverManager::shutdown() {
    if (m_shutDown) return;
    m_shutDown = true;
    beginShutdown();
    // Requests that never reached a dialog are answered; the connections still reading
    // end; then the workers get a moment to write their answers.
    while (!m_pending.empty()) {
        Pending p = std::move(m_pending.front());
        m_pending.pop_front();
        if (p.request) emit endPinpad(p.request, ResultReply(kResultGeneralFailure));
    }
    serverWork::shutdownAllConnections();
    QElapsedTimer timer;
    timer.start();
    while (serverWork::liveWorkers() > 0 && timer.elapsed() < 3000) QThread::msleep(10);
    // The listener's thread goes last: it owns the workers' thread objects and deletes
    // them as they finish.
    if (m_listenThread) {
        m_listenThread->quit();
        m_listenThread->wait();
        delete m_listenThread;
        m_listenThread = nullptr;
        m_listener = nullptr;  // deleted on the thread's finish
    }
    wipeContextPins();
    if (m_lockFd >= 0) {
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}

void serverManager::wipeContextPins() {
    tagPADPARAM* record = m_context.GetParam();
    OPENSSL_cleanse(record->abPin, sizeof record->abPin);
    OPENSSL_cleanse(record->abNewPin, sizeof record->abNewPin);
    record->nPinLen = 0;
    record->nNewPinLen = 0;
}

void serverManager::onStartPinpad(int nShareSocketId, pPinpadDaemonParam pParam, QByteArray requester) {
    if (!pParam) return;
    if (m_stopping) {
        emit endPinpad(pParam, ResultReply(kResultGeneralFailure));
        return;
    }
    m_pending.push_back(Pending{nShareSocketId, pParam, nullptr, std::move(requester)});
    if (m_busy) return;  // a dialog is open: the request runs when it closes
    m_busy = true;
    while (!m_pending.empty() && !m_stopping) {
        Pending p = std::move(m_pending.front());
        m_pending.pop_front();
        serve(p);
    }
    m_busy = false;
}

void serverManager::onStartLongTimeProcessDlg(pPinpadDaemonParam pParam) {
    std::unique_ptr<tagPinpadDaemonParam> own(pParam);
    if (!own || m_stopping) return;
    m_pending.push_back(Pending{-1, nullptr, std::move(own), {}});
    if (m_busy) return;
    m_busy = true;
    while (!m_pending.empty() && !m_stopping) {
        Pending p = std::move(m_pending.front());
        m_pending.pop_front();
        serve(p);
    }
    m_busy = false;
}

void serverManager::serve(Pending& pending) {
    if (pending.waitDialog) {
        runLongTimeProcessDlg(*pending.waitDialog);
        return;
    }
    QByteArray reply;
    // The dialogs of this request (and a confirmation nested in them) name its client.
    setRequester(pending.requester);
    try {
        reply = handleMessage(pending.shareFd, *pending.request);
    } catch (...) {
        reply = ResultReply(kResultGeneralFailure);
    }
    setRequester({});
    // The record keeps the latest request; the PINs typed for it do not stay there.
    wipeContextPins();
    emit endPinpad(pending.request, reply);
}

QByteArray serverManager::handleMessage(int shareFd, const tagPinpadDaemonParam& request) {
    m_context.SetParam(request.padParam);
    tagPADPARAM* record = m_context.GetParam();
    switch (request.nFunctionType) {
        case FUNC_PINPAD: {
            if (record->nHint1 == 0) record->nHint1 = kHint1Pin;
            if (record->nHint2 == 0) record->nHint2 = kHint2Pin;
            return ResultReply(m_context.Indicator(nullptr, PinCallbackFor(request.nPadType), request.nPadType, nullptr));
        }
        case FUNC_CONFIRM:
            return ResultReply(m_context.CreateKey(static_cast<uint32_t>(shareFd),
                                                   reinterpret_cast<void*>(&X_ButtonCoordinate_V7_4_Series),
                                                   request.nPadType, nullptr));
        case FUNC_OPEN_WAIT:
            return ResultReply(m_context.CreateKey(static_cast<uint32_t>(shareFd),
                                                   reinterpret_cast<void*>(&X_IsLongTimeProcessingEnd),
                                                   request.nPadType, nullptr));
        case FUNC_CHOOSE_FILE:
        case FUNC_CHOOSE_FILE2: return QByteArray(1, '\0');
        default: return ResultReply(kResultGeneralFailure);
    }
}

void serverManager::runLongTimeProcessDlg(const tagPinpadDaemonParam& request) {
    // The record is not refreshed from this request; only the hints are defaulted.
    try {
        m_context.CreateKey(0xFFFFFFFFu, reinterpret_cast<void*>(&X_IsLongTimeProcessingEnd), request.nPadType,
                            nullptr);
    } catch (...) {
    }
    wipeContextPins();
}
