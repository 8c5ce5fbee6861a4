#include "endpoint_io.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "wire.h"

namespace kavra::keysim::service {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

Bytes ErrorReply(uint32_t code) {
    Bytes r;
    PutBe32(r, code);
    r.push_back(0xFF);
    r.push_back(0xFF);
    return r;
}

bool SendReply(int fd, const Bytes& reply) { return WriteAll(fd, reply.data(), reply.size()); }

void SetIdleTimeout(int fd, int idleMs, bool receive) {
    timeval tv{idleMs / 1000, (idleMs % 1000) * 1000};
    if (receive) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace kavra::keysim::service
