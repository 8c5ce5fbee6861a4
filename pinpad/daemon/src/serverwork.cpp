#include "serverwork.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

#include "connection_limits.h"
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
std::atomic<quint64> g_nextTicket{1};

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

serverWork::serverWork(int clientFd, uid_t peerUid, pid_t peerPid, serverManager* manager)
    : m_clientFd(clientFd), m_manager(manager), m_peerUid(peerUid), m_peerPid(peerPid) {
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

// Closes the client connection (once) and gives its place back first, so a client that
// sees the connection end may open the next one at once.
void serverWork::finish() {
    if (m_clientFd < 0) return;
    m_manager->connectionLimits().Release(m_peerUid, m_peerPid);
    delete m_hangUpWatch;
    m_hangUpWatch = nullptr;
    {
        std::lock_guard lock(g_connectionsMutex);
        g_readers_locked.erase(m_clientFd);
    }
    ::close(m_clientFd);
    m_clientFd = -1;
}

void serverWork::onStartWork() {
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
    const uint32_t function = m_received.request.nFunctionType;
    if (function == FUNC_OPEN_WAIT) {
        kavra::pinpad::daemon::LongOperationFlag() = true;
        // The GUI thread takes the request over: this worker ends now.
        connect(this, &serverWork::startLongTimeProcessDlg, m_manager, &serverManager::onStartLongTimeProcessDlg,
                Qt::QueuedConnection);
        emit startLongTimeProcessDlg(std::make_shared<DaemonRequest>(std::move(m_received), QByteArray(), 0, -1));
        disconnect(this, &serverWork::startLongTimeProcessDlg, m_manager, &serverManager::onStartLongTimeProcessDlg);
        finish();
        emit endWork();
        return;
    }
    if (function == FUNC_CLOSE_WAIT) kavra::pinpad::daemon::LongOperationFlag() = false;
    handleCommonInfo();
}

void serverWork::handleCommonInfo() {
    connect(this, &serverWork::startPinpad, m_manager, &serverManager::onStartPinpad, Qt::QueuedConnection);
    connect(m_manager, &serverManager::endPinpad, this, &serverWork::onEndPinpad, Qt::QueuedConnection);
    connect(this, &serverWork::clientGone, m_manager, &serverManager::onClientGone, Qt::QueuedConnection);
    m_handedOver = true;
    m_ticket = g_nextTicket++;
    {
        std::lock_guard lock(g_connectionsMutex);
        g_readers_locked.erase(m_clientFd);
    }
    // Named from the peer's credentials read when it connected.
    const std::string requester = kavra::pinpad::daemon::RequesterLine(m_peerPid);
    emit startPinpad(std::make_shared<DaemonRequest>(std::move(m_received),
                                                     QByteArray(requester.data(), static_cast<int>(requester.size())),
                                                     m_ticket, m_clientFd));
    // Counted only now: a request made from inside the dialog's own callback sees a
    // busy daemon and runs in its caller's process.
    ++kavra::pinpad::daemon::WorkCounter();
    // The client only waits now: its socket turns readable when it hangs up.
    m_hangUpWatch = new QSocketNotifier(m_clientFd, QSocketNotifier::Read, this);
    connect(m_hangUpWatch, &QSocketNotifier::activated, this, &serverWork::onClientReadable);
}

void serverWork::onClientReadable() {
    if (!m_handedOver || m_clientFd < 0) return;
    pollfd p{m_clientFd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        // Gone: its dialog is closed, or its request dropped from the queue; the answer
        // still comes back here and ends this worker.
        m_hangUpWatch->setEnabled(false);
        emit clientGone(m_ticket);
        return;
    }
    // Bytes after the request mean nothing; a half-closed client still waits.
    unsigned char sink[256];
    const ssize_t n = ::recv(m_clientFd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) m_hangUpWatch->setEnabled(false);
}

void serverWork::onEndPinpad(quint64 ticket, QByteArray reply) {
    if (ticket != m_ticket || !m_handedOver) return;  // another worker's answer
    m_handedOver = false;
    // Counted off before the answer goes out: a client that asks again as soon as it
    // has its answer finds the daemon idle.
    --kavra::pinpad::daemon::WorkCounter();
    WriteReply(m_clientFd, reply);  // a client that left is no error
    finish();
    disconnect(this, &serverWork::startPinpad, m_manager, &serverManager::onStartPinpad);
    disconnect(m_manager, &serverManager::endPinpad, this, &serverWork::onEndPinpad);
    disconnect(this, &serverWork::clientGone, m_manager, &serverManager::onClientGone);
    emit endWork();
}
