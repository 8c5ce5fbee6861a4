#include "serverManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include "daemon_callbacks.h"
#include "kavra/pinpad_client.h"
#include "kavra/p11_token.h"
#include "kavra/token_api.h"
#include "kavra/user_dirs.h"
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

// The user-PIN verification of the login dialog. The token library's object layer keeps
// the key's configuration and transport key in this long-running process, validated as in
// any of its processes (the device service's event stream, the key's device information),
// so a login reads only what it needs anew; the PIN goes to the key as in KavraT_Login.
// An administrator PIN goes through KavraT_Login itself.
KAVRA_RV VerifyPinKept(uint32_t slot, uint32_t userType, const uint8_t* pin, uint32_t length) {
    if ((userType & 0xFFFF) != 2) return KavraT_Login(slot, userType, pin, length);
    return static_cast<KAVRA_RV>(P11_TOKEN_Login(slot, CKU_USER, const_cast<uint8_t*>(pin), length));
}

// The token-library function the PIN dialogs call back with what the user typed.
void* PinCallbackFor(uint32_t padType) {
    switch (padType) {
        case PAD_USE_TYPE_VERIFYPIN: return reinterpret_cast<void*>(&VerifyPinKept);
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

serverManager::serverManager(QObject* parent)
    : QObject(parent),
      m_context(PinpadContext()),
      m_setRequester(reinterpret_cast<SetRequesterFn>(LookUpSetRequester())),
      m_peers(daemon::PeerPolicy::FromSettings()),
      m_limits(daemon::LimitsForThisProcess()) {}

void serverManager::setRequester(const QByteArray& line) {
    if (m_setRequester) m_setRequester(line.isEmpty() ? nullptr : line.constData());
}

serverManager::~serverManager() { shutdown(); }

bool serverManager::checkSingleProcess(std::string* why) {
    const std::string path = LockPath();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        *why = "cannot open the lock file " + path + ": " + std::strerror(errno);
        return false;
    }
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
        *why = "another instance runs (process " + std::to_string(holder.l_pid) + " holds " + path + ")";
        ::close(fd);
        return false;
    }
    m_lockFd = fd;
    return true;
}

bool serverManager::init(std::string* why) {
    std::string reason;
    if (!why) why = &reason;
    if (const std::string problem = kavra::PrepareUserRuntimeDir(); !problem.empty()) {
        *why = problem;
        return false;
    }
    if (!checkSingleProcess(why)) return false;
    qRegisterMetaType<DaemonRequestPtr>("DaemonRequestPtr");

    m_abandonTimer = new QTimer(this);
    m_abandonTimer->setInterval(50);
    connect(m_abandonTimer, &QTimer::timeout, this, &serverManager::closeAbandonedDialogs);

    m_listener = new serverListen(this);
    if (m_listener->initSocket(why) != 0) {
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
    drainQueue();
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

void serverManager::onStartPinpad(DaemonRequestPtr request) { enqueue(std::move(request)); }

void serverManager::onStartLongTimeProcessDlg(DaemonRequestPtr request) { enqueue(std::move(request)); }

void serverManager::enqueue(DaemonRequestPtr request) {
    if (!request) return;
    if (m_stopping) {
        answer(*request, ResultReply(kResultGeneralFailure));  // at once, even behind an open dialog
        return;
    }
    m_pending.push_back(std::move(request));
    drainQueue();
}

void serverManager::drainQueue() {
    if (m_busy) return;  // a dialog is open: the request runs when it closes
    m_busy = true;
    while (!m_pending.empty()) {
        const DaemonRequestPtr next = std::move(m_pending.front());
        m_pending.pop_front();
        if (m_stopping) answer(*next, ResultReply(kResultGeneralFailure));
        else serve(*next);
    }
    m_busy = false;
}

void serverManager::answer(const DaemonRequest& request, const QByteArray& reply) {
    if (request.wantsAnswer()) emit endPinpad(request.ticket(), reply);
}

void serverManager::onClientGone(quint64 ticket) {
    if (ticket == 0) return;
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if ((*it)->ticket() != ticket) continue;
        // Never shown: answered at once, which ends its worker.
        const DaemonRequestPtr gone = std::move(*it);
        m_pending.erase(it);
        answer(*gone, ResultReply(kResultCancelled));
        return;
    }
    if (ticket != m_currentTicket || m_currentAbandoned) return;
    m_currentAbandoned = true;
    closeAbandonedDialogs();
    m_abandonTimer->start();
}

void serverManager::closeAbandonedDialogs() {
    if (!m_currentAbandoned) {
        m_abandonTimer->stop();
        return;
    }
    // Rejecting works on every dialog, a message box without an escape button too;
    // a dialog the library opens next for the same request is caught by the timer.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible()) continue;
        if (auto* dialog = qobject_cast<QDialog*>(w)) dialog->reject();
        else w->close();
    }
}

void serverManager::serve(const DaemonRequest& request) {
    if (!request.wantsAnswer()) {
        runLongTimeProcessDlg(request.record());
        return;
    }
    if (request.clientHungUp()) {
        // Nobody would get the answer: no dialog for it.
        answer(request, ResultReply(kResultCancelled));
        return;
    }
    QByteArray reply;
    // The dialogs of this request (and a confirmation nested in them) name its client.
    setRequester(request.requester());
    m_currentTicket = request.ticket();
    m_currentAbandoned = false;
    try {
        reply = handleMessage(request);
    } catch (...) {
        reply = ResultReply(kResultGeneralFailure);
    }
    m_currentTicket = 0;
    m_currentAbandoned = false;
    if (m_abandonTimer) m_abandonTimer->stop();
    setRequester({});
    // The record keeps the latest request; the PINs typed for it do not stay there.
    wipeContextPins();
    answer(request, reply);
}

QByteArray serverManager::handleMessage(const DaemonRequest& pending) {
    const tagPinpadDaemonParam& request = pending.record();
    const auto shareFd = static_cast<uint32_t>(pending.shareFd());
    m_context.SetParam(request.padParam);
    tagPADPARAM* record = m_context.GetParam();
    switch (request.nFunctionType) {
        case FUNC_PINPAD: {
            if (record->nHint1 == 0) record->nHint1 = kHint1Pin;
            if (record->nHint2 == 0) record->nHint2 = kHint2Pin;
            return ResultReply(m_context.Indicator(nullptr, PinCallbackFor(request.nPadType), request.nPadType, nullptr));
        }
        case FUNC_CONFIRM:
            return ResultReply(m_context.CreateKey(shareFd, reinterpret_cast<void*>(&X_ButtonCoordinate_V7_4_Series),
                                                   request.nPadType, nullptr));
        case FUNC_OPEN_WAIT:
            return ResultReply(m_context.CreateKey(shareFd, reinterpret_cast<void*>(&X_IsLongTimeProcessingEnd),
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
