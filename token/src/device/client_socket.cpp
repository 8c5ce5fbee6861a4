/*
 * Connects a Unix-domain stream socket to the device service and moves bytes over it under
 * poll-bounded time limits. ClientInitSession creates the descriptor; ClientSetupSession then
 * makes it non-blocking, connects and checks the peer's user, and closes the descriptor on any
 * failure. ClientSendData and ClientRecvData recompute the time left before each poll, so retries
 * after EINTR or EAGAIN draw on the same budget. The one piece of shared state is m_fd, which
 * ClientCloseSession resets to 0.
 */
#include "device/client_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/token_trace.h"

namespace Kavra {

namespace {

// Waits until fd has the wanted event. timeoutMs < 0 waits without limit.
// Returns poll's result; poll is used rather than select so that descriptors above
// FD_SETSIZE (common in large host processes) cannot overrun a descriptor set.
int WaitFor(int fd, short events, int timeoutMs, short* revents) noexcept {
    pollfd p{};
    p.fd = fd;
    p.events = events;
    const int rc = ::poll(&p, 1, timeoutMs);
    *revents = p.revents;
    return rc;
}

// The device service runs as root or as the calling user; any other peer is refused.
bool PeerTrusted(int fd) noexcept {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // SO_PEERCRED reports the credentials the peer had when it connected; if they cannot be read,
    // the peer is refused.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0 || cred.uid == ::getuid();
}

}  // namespace

int ClientSocket::ClientInitSession() noexcept {
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs that the host process executes.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    m_fd = static_cast<uint32_t>(fd);
    const int one = 1;
    // If this fails, the descriptor just created is closed, so a return of 1 leaves m_fd at 0.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        ClientCloseSession();
        return 1;
    }
    return 0;
}

int ClientSocket::ClientSetupSession(const char* path) noexcept {
    const int fd = static_cast<int>(m_fd);
    // Non-blocking mode is set before connect, so connect must complete at once or fail; the later
    // send and read calls rely on poll instead of blocking.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        const int err = errno;
        KAVRA_TRACE(3, "KavraTools Error: connect to %s setnonblock socket %d: %s\n", path, err, std::strerror(err));
        ClientCloseSession();
        return 1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t n = std::strlen(path);
    // A path that does not fit would name another socket: refuse it instead of cutting it.
    if (n >= sizeof(addr.sun_path)) {
        KAVRA_TRACE(3, "KavraTools Error: connect to %s client socket %d: %s\n", path, ENAMETOOLONG,
                    std::strerror(ENAMETOOLONG));
        ClientCloseSession();
        return 1;
    }
    std::memcpy(addr.sun_path, path, n + 1);
    // The length covers the path and its terminator: for a 20-character path, offsetof(sun_path) +
    // 21.
    const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) {
        const int err = errno;
        KAVRA_TRACE(3, "KavraTools Error: connect to %s client socket %d: %s\n", path, err, std::strerror(err));
        ClientCloseSession();
        return 1;
    }
    // A connected socket whose peer is neither root nor this process's user is closed again, so an
    // impostor listening at the path gets no requests.
    if (!PeerTrusted(fd)) {
        KAVRA_TRACE(3, "KavraTools Error: connect to %s client socket %d: %s\n", path, EPERM, std::strerror(EPERM));
        ClientCloseSession();
        return 1;
    }
    return 0;
}

int ClientSocket::ClientSendData(const uint8_t* data, uint32_t length, uint32_t timeoutMs) noexcept {
    using Clock = std::chrono::steady_clock;
    const int fd = static_cast<int>(m_fd);
    const auto start = Clock::now();
    uint32_t done = 0;
    while (done < length) {
        int waitMs = -1;
        // Each pass waits only for what is left: with timeoutMs 150000 and 149000 ms already
        // spent, poll waits 1000 ms. At exactly 0 ms left, poll returns 0 and the call ends with
        // -2.
        if (timeoutMs != kNoTimeout) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            if (spent > static_cast<long long>(timeoutMs)) return -2;
            waitMs = static_cast<int>(static_cast<long long>(timeoutMs) - spent);
        }
        short revents = 0;
        const int rc = WaitFor(fd, POLLOUT, waitMs, &revents);
        if (rc < 0) {
            // A signal during poll is retried with a fresh remainder, not reported.
            if (errno == EINTR) continue;
            return -1;
        }
        if (rc == 0 || !(revents & POLLOUT)) return -2;
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the host process. A partial send advances done, and the loop polls again for the
        // rest.
        const ssize_t sent = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<uint32_t>(sent);
        } else if (sent == 0) {
            KAVRA_TRACE(3, "KavraTools ClientSendData  peer closed the socket!! errno:%d,%s\n", errno,
                        std::strerror(errno));
            return -1;
        } else if (errno != EINTR && errno != EAGAIN) {
            KAVRA_TRACE(3, "KavraTools ClientSendData  ignore the signals!! errno:%d,%s\n", errno,
                        std::strerror(errno));
            return -2;
        }
    }
    return 0;
}

int ClientSocket::ClientRecvData(uint8_t* buffer, uint32_t* length, uint32_t timeoutMs) noexcept {
    using Clock = std::chrono::steady_clock;
    const int fd = static_cast<int>(m_fd);
    // On entry *length is the buffer's capacity; it is overwritten only after a successful read.
    const uint32_t capacity = *length;
    const auto start = Clock::now();
    for (;;) {
        int waitMs = -1;
        if (timeoutMs != kNoTimeout) {
            const auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            if (spent > static_cast<long long>(timeoutMs)) return -2;
            waitMs = static_cast<int>(static_cast<long long>(timeoutMs) - spent);
        }
        short revents = 0;
        const int rc = WaitFor(fd, POLLIN, waitMs, &revents);
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) {
            KAVRA_TRACE(3, "KavraTools ClientRecvData  no reply within %u ms\n", timeoutMs);
            return -2;
        }
        if (rc < 0) return -1;
        // POLLHUP and POLLERR still go on to read, which then reports the closed peer (0) or the
        // error.
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) {
            KAVRA_TRACE(3, "KavraTools ClientRecvData  very strange situation!! errno:%d,%s\n", errno,
                        std::strerror(errno));
            return -2;
        }
        // One read returns whatever has arrived, possibly less than a full reply; the caller
        // decides whether that is enough.
        const ssize_t got = ::read(fd, buffer, capacity);
        if (got > 0) {
            *length = static_cast<uint32_t>(got);
            return 0;
        }
        if (got == 0) {
            KAVRA_TRACE(3, "KavraTools ClientRecvData  peer closed the socket!! errno:%d,%s\n", errno,
                        std::strerror(errno));
            return -1;
        }
        // EAGAIN after a wakeup loops back to poll within the same deadline.
        if (errno != EINTR && errno != EAGAIN) {
            KAVRA_TRACE(3, "KavraTools ClientRecvData  ignore the signals!! errno:%d,%s\n", errno,
                        std::strerror(errno));
            return -1;
        }
    }
}

void ClientSocket::ClientCloseSession() noexcept {
    // Because 0 means "not open", a second call does nothing and never closes a descriptor twice.
    if (m_fd != 0) {
        ::close(static_cast<int>(m_fd));
        m_fd = 0;
    }
}

}  // namespace Kavra
