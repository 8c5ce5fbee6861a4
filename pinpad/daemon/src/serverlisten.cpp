#include "serverlisten.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "connection_limits.h"
#include "daemon_callbacks.h"
#include "kavra/pinpad_client.h"
#include "serverManager.h"
#include "serverwork.h"

namespace {

constexpr int kBackOffMs = 100;

int OpenReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The busy answer: a work number above 0, written without waiting (a new connection's
// buffer always has room for it). The client then sends nothing.
void AnswerBusy(int fd) {
    const int32_t work = std::max<int32_t>(1, kavra::pinpad::daemon::WorkCounter().load());
    [[maybe_unused]] ssize_t n = ::send(fd, &work, sizeof work, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

serverListen::serverListen(serverManager* manager) : m_manager(manager), m_reserveFd(OpenReserve()) {}

serverListen::~serverListen() {
    closeSocket();
    if (m_reserveFd >= 0) ::close(m_reserveFd);
}

int serverListen::initSocket(std::string* why) {
    const std::string path = kavra::pinpad::SocketPath();
    auto fail = [&](const std::string& what) {
        if (why) *why = what;
        return -1;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return fail(path + ": the path is too long for a socket");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    // The lock file is held, so a socket file that exists is a stale one.
    const char* step = nullptr;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) step = "setsockopt";
    else if (::unlink(path.c_str()) != 0 && errno != ENOENT) step = "removing the stale socket";
    else if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) step = "bind";
    else if (::listen(fd, 5) != 0) step = "listen";
    else if (::chmod(path.c_str(), 0666) != 0) step = "chmod";
    if (step) {
        const std::string reason = path + ": " + step + ": " + std::strerror(errno);
        ::close(fd);
        return fail(reason);
    }
    m_listenFd = fd;
    return 0;
}

void serverListen::closeSocket() {
    if (m_listenFd < 0) return;
    ::close(m_listenFd);
    m_listenFd = -1;
    ::unlink(kavra::pinpad::SocketPath().c_str());
}

void serverListen::onStartListen() {
    if (m_listenFd < 0 || m_notifier) return;
    m_notifier = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &serverListen::onAcceptReady);
}

void serverListen::onStopListen() {
    delete m_notifier;
    m_notifier = nullptr;
}

void serverListen::onAcceptReady() {
    // Take every connection that is waiting; the listening socket does not block.
    while (m_listenFd >= 0) {
        const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            admit(client);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // none left
        if (errno == EMFILE || errno == ENFILE) {
            // Linux fails accept for want of a descriptor before it looks for a
            // connection: with the reserve, one is taken off and closed, or none waits.
            const int dropped = dropOneWithReserve();
            if (dropped > 0) continue;
            if (dropped == 0) return;
        }
        backOff();  // anything else would fail again at once
        return;
    }
}

void serverListen::admit(int clientFd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(clientFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
        !m_manager->peerPolicy().Allows(cred.uid)) {
        ::close(clientFd);  // refused: nothing is read, nothing is answered
        return;
    }
    auto& limits = m_manager->connectionLimits();
    if (!limits.Admit(cred.uid, cred.pid)) {
        AnswerBusy(clientFd);
        ::close(clientFd);
        return;
    }
    if (!kavra::pinpad::daemon::HasDescriptorHeadroom(m_listenFd, kavra::pinpad::daemon::kDescriptorsPerConnection)) {
        limits.Release(cred.uid, cred.pid);
        AnswerBusy(clientFd);
        ::close(clientFd);
        return;
    }
    startWorker(clientFd, cred.uid, cred.pid);
}

int serverListen::dropOneWithReserve() {
    if (m_reserveFd < 0) m_reserveFd = OpenReserve();
    if (m_reserveFd < 0) return -1;
    ::close(m_reserveFd);
    m_reserveFd = -1;
    const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    const int err = errno;
    if (client >= 0) ::close(client);
    m_reserveFd = OpenReserve();
    if (client >= 0) return 1;
    return err == EAGAIN || err == EWOULDBLOCK ? 0 : -1;
}

void serverListen::backOff() {
    // This thread only accepts: pausing it lets memory or descriptors come back
    // instead of spinning on a socket that stays readable.
    QThread::msleep(kBackOffMs);
}

void serverListen::startWorker(int clientFd, uid_t uid, pid_t pid) {
    auto* worker = new serverWork(clientFd, uid, pid, m_manager);
    auto* thread = new QThread;
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &serverWork::onStartWork);
    connect(worker, &serverWork::endWork, thread, &QThread::quit, Qt::DirectConnection);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater, Qt::DirectConnection);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::DirectConnection);
    thread->start();
}
