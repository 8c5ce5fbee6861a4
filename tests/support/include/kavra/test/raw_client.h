// A raw socket client for the virtual key service's endpoints: bytes in, one reply out.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kavra/test/bytes.h"

namespace kavra::test {

inline uint16_t Sw(const Bytes& r) {
    return r.size() < 2 ? 0 : static_cast<uint16_t>((r[r.size() - 2] << 8) | r.back());
}

class Raw {
public:
    explicit Raw(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~Raw() { close(); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool send(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }

    // One read of at most 16384 bytes, as the token library does; nullopt on time-out or
    // end of stream.
    std::optional<Bytes> reply(int timeoutMs = 20000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        Bytes b(16384);
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n <= 0) return std::nullopt;
        b.resize(static_cast<size_t>(n));
        return b;
    }

    std::optional<Bytes> call(const Bytes& req, int timeoutMs = 20000) {
        if (!send(req)) return std::nullopt;
        return reply(timeoutMs);
    }

    // True when the service closed the connection (end of stream) within the time.
    bool closedByPeer(int timeoutMs = 20000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return false;
        uint8_t b[64];
        return ::recv(fd_, b, sizeof(b), 0) <= 0;
    }

    // True when nothing arrives within the time (the request is waiting).
    bool silentFor(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace kavra::test
