#include "serverwork.h"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <mutex>
#include <set>

#include "daemon_callbacks.h"
#include "kavra/pinpad_client.h"
#include "kavra/settings.h"
#include "requester_line.h"
#include "serverManager.h"

using namespace kavra::pinpad;

namespace {

// Client connections still reading their request, so that shutdown can end them;
// connections handed over wait for their answer, which shutdown makes sure comes.
std::mutex g_connectionsMutex;
std::set<int> g_readers_locked;
int g_liveWorkers_locked = 0;

// A request must arrive within this time after the work number (setting
// KAVRA_PINPAD_REQUEST_TIMEOUT_MS); a client that stalls ends its worker.
timeval RequestTimeout() {
    long ms = 10000;
    try {
        ms = std::stol(kavra::Setting("KAVRA_PINPAD_REQUEST_TIMEOUT_MS", "10000"));
    } catch (...) {
    }
    if (ms <= 0) ms = 10000;
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

void SetReceiveTimeout(int fd, timeval tv) { ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv); }

bool WriteReply(int fd, const QByteArray& reply) {
    const uint32_t length = static_cast<uint32_t>(reply.size());
    return Writen(fd, &length, sizeof length) == static_cast<ssize_t>(sizeof length) &&
           (length == 0 || Writen(fd, reply.constData(), length) == static_cast<ssize_t>(length));
}

}  // namespace

serverWork::serverWork(int clientFd, serverManager* manager) : m_clientFd(clientFd), m_manager(manager) {
    std::lock_guard lock(g_connectionsMutex);
    g_readers_locked.insert(clientFd);
    ++g_liveWorkers_locked;
}

serverWork::~serverWork() {
    finish();
    if (m_received.shareSocketFd >= 0) ::close(m_received.shareSocketFd);
    OPENSSL_cleanse(&m_received.request, sizeof m_received.request);
    std::lock_guard lock(g_connectionsMutex);
    --g_liveWorkers_locked;
}

void serverWork::shutdownAllConnections() {
    std::lock_guard lock(g_connectionsMutex);
    for (int fd : g_readers_locked) ::shutdown(fd, SHUT_RDWR);
}

int serverWork::liveWorkers() {
    std::lock_guard lock(g_connectionsMutex);
    return g_liveWorkers_locked;
}

// Closes the client connection (once).
void serverWork::finish() {
    if (m_clientFd < 0) return;
    {
        std::lock_guard lock(g_connectionsMutex);
        g_readers_locked.erase(m_clientFd);
    }
    ::close(m_clientFd);
    m_clientFd = -1;
}

void serverWork::refusePeer() {
    // Looks like an idle daemon, so the client sends its request and reads the refusal;
    // a descriptor it passes is never taken out of the socket.
    SetReceiveTimeout(m_clientFd, timeval{2, 0});
    const int32_t work = 0;
    if (Writen(m_clientFd, &work, sizeof work) == static_cast<ssize_t>(sizeof work)) {
        unsigned char request[kRequestSize];
        if (Readn(m_clientFd, request, sizeof request) == static_cast<ssize_t>(sizeof request)) {
            const uint32_t r = kResultGeneralFailure;
            const unsigned char reply[4] = {static_cast<unsigned char>(r >> 24), static_cast<unsigned char>(r >> 16),
                                            static_cast<unsigned char>(r >> 8), static_cast<unsigned char>(r)};
            WriteReply(m_clientFd, QByteArray(reinterpret_cast<const char*>(reply), 4));
        }
        OPENSSL_cleanse(request, sizeof request);
    }
    finish();
    emit endWork();
}

void serverWork::onStartWork() {
    if (!m_manager->peerPolicy().AllowsPeer(m_clientFd, nullptr, &m_peerPid)) {
        refusePeer();
        return;
    }
    SetReceiveTimeout(m_clientFd, RequestTimeout());
    const int32_t work = kavra::pinpad::daemon::WorkCounter().load();
    if (Writen(m_clientFd, &work, sizeof work) != static_cast<ssize_t>(sizeof work)) {
        finish();
        emit endWork();
        return;
    }
    kavra::pinpad::daemon::SocketSource source(m_clientFd);
    const auto outcome = kavra::pinpad::daemon::ReadRequest(source, m_received);
    SetReceiveTimeout(m_clientFd, timeval{0, 0});
    if (outcome != kavra::pinpad::daemon::ReadOutcome::kComplete) {
        finish();
        emit endWork();
        return;
    }
    const tagPinpadDaemonParam& request = m_received.request;
    if (request.nFunctionType == FUNC_OPEN_WAIT) {
        kavra::pinpad::daemon::LongOperationFlag() = true;
        // The GUI thread gets its own copy: this worker ends now.
        auto* copy = new tagPinpadDaemonParam(request);
        connect(this, &serverWork::startLongTimeProcessDlg, m_manager, &serverManager::onStartLongTimeProcessDlg,
                Qt::QueuedConnection);
        emit startLongTimeProcessDlg(copy);
        disconnect(this, &serverWork::startLongTimeProcessDlg, m_manager, &serverManager::onStartLongTimeProcessDlg);
        finish();
        emit endWork();
        return;
    }
    if (request.nFunctionType == FUNC_CLOSE_WAIT) kavra::pinpad::daemon::LongOperationFlag() = false;
    handleCommonInfo();
}

void serverWork::handleCommonInfo() {
    connect(this, &serverWork::startPinpad, m_manager, &serverManager::onStartPinpad, Qt::QueuedConnection);
    connect(m_manager, &serverManager::endPinpad, this, &serverWork::onEndPinpad, Qt::QueuedConnection);
    m_handedOver = true;
    {
        std::lock_guard lock(g_connectionsMutex);
        g_readers_locked.erase(m_clientFd);
    }
    // Named from the peer's credentials read when it connected.
    const std::string requester = kavra::pinpad::daemon::RequesterLine(m_peerPid);
    emit startPinpad(m_received.shareSocketFd, &m_received.request,
                     QByteArray(requester.data(), static_cast<int>(requester.size())));
    // Counted only now: a request made from inside the dialog's own callback sees a
    // busy daemon and runs in its caller's process.
    ++kavra::pinpad::daemon::WorkCounter();
}

void serverWork::onEndPinpad(pPinpadDaemonParam pRequest, QByteArray reply) {
    if (pRequest != &m_received.request || !m_handedOver) return;  // another worker's answer
    m_handedOver = false;
    // Counted off before the answer goes out: a client that asks again as soon as it
    // has its answer finds the daemon idle.
    --kavra::pinpad::daemon::WorkCounter();
    WriteReply(m_clientFd, reply);  // a client that left is no error
    if (m_received.shareSocketFd >= 0) {
        ::close(m_received.shareSocketFd);
        m_received.shareSocketFd = -1;
    }
    finish();
    disconnect(this, &serverWork::startPinpad, m_manager, &serverManager::onStartPinpad);
    disconnect(m_manager, &serverManager::endPinpad, this, &serverWork::onEndPinpad);
    emit endWork();
}
