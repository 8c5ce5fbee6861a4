#include "serverlisten.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <cstring>

#include "kavra/pinpad_client.h"
#include "serverManager.h"
#include "serverwork.h"

serverListen::serverListen(serverManager* manager) : m_manager(manager) {}

serverListen::~serverListen() { closeSocket(); }

int serverListen::initSocket() {
    const std::string path = kavra::pinpad::SocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    // The lock file is held, so a socket file that exists is a stale one.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        (::unlink(path.c_str()) != 0 && errno != ENOENT) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 5) != 0 ||
        ::chmod(path.c_str(), 0666) != 0) {
        ::close(fd);
        return -1;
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
    for (;;) {
        const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN: none left; anything else starts no worker
        }
        startWorker(client);
    }
}

void serverListen::startWorker(int clientFd) {
    auto* worker = new serverWork(clientFd, m_manager);
    auto* thread = new QThread;
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &serverWork::onStartWork);
    connect(worker, &serverWork::endWork, thread, &QThread::quit, Qt::DirectConnection);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater, Qt::DirectConnection);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::DirectConnection);
    thread->start();
}
