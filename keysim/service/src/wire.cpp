/*
 * Implements the descriptor owner and the blocking socket helpers. ConnectUnix opens and connects
 * a stream socket, WriteAll and ReadExact loop until the whole buffer is moved and retry on EINTR,
 * and the path functions name the endpoints under a runtime directory.
 */
#include "wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavra::keysim::service {

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Fd ConnectUnix(const std::string& path) {
    sockaddr_un addr{};
    // The path and its terminating NUL must both fit in sun_path, so a path exactly as long as the
    // buffer is refused too.
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return Fd();
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return Fd();
    return fd;
}

bool WriteAll(int fd, const uint8_t* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        // send fails with ENOTSOCK on a descriptor that is not a socket, so write is used for such
        // a descriptor instead.
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadExact(int fd, uint8_t* data, size_t len, int timeoutMs) {
    while (len > 0) {
        // The time-out guards each recv separately, so it limits each wait for data rather than
        // the whole read. A poll result of 0 means the wait timed out.
        if (timeoutMs >= 0) {
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
        }
        ssize_t n = ::recv(fd, data, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

std::string ControlPath(const std::string& dir) { return dir + "/.CRV_ORBA_XJ.sock"; }
std::string AdminPath(const std::string& dir) { return dir + "/.CRV_ORBA_XJ.admin.sock"; }
std::string KeyPath(const std::string& dir, uint32_t slot) {
    return dir + "/.CRV_ORBA_XJ_" + std::to_string(slot) + ".sock";
}

}  // namespace kavra::keysim::service
