// Fuzzes the pinpad client's readers of what comes back over a socket: the daemon's
// length-prefixed reply (ReadResultFromPinpadDaemon, and sendInfo, which interprets it),
// and the device service's reply to a raw exchange and to a button poll. An input is
//   mode (1 byte) | the bytes the peer sends, then end of stream
// with mode 0 the daemon's reply, 1 a whole request to the daemon, 2 a raw exchange with
// the device service, 3 a button poll.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include "kavra/pinpad_client.h"

namespace {

// A connected pair whose far end has sent `bytes` and closed its writing side.
struct Peer {
    int near = -1, far = -1;
    Peer(const uint8_t* bytes, size_t size) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        near = fds[0];
        far = fds[1];
        // Inputs stay far below the socket's buffer, so the bytes are all there at once.
        Writen(far, bytes, std::min<size_t>(size, 65536));
        ::shutdown(far, SHUT_WR);
    }
    ~Peer() {
        ::close(near);
        ::close(far);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0] % 4;
    Peer peer(data + 1, size - 1);
    switch (mode) {
    case 0: {
        std::vector<unsigned char> reply(kavra::pinpad::kReplyBufferSize);
        unsigned int length = 0;
        if (ReadResultFromPinpadDaemon(peer.near, reply.data(), &length) == 0 &&
            length > kavra::pinpad::kReplyBufferSize)
            std::abort();
        break;
    }
    case 1: {
        std::vector<unsigned char> request(kavra::pinpad::kRequestSize);
        request[0] = 1;  // a PIN request: no descriptor, no signature data
        std::vector<unsigned char> reply(kavra::pinpad::kReplyBufferSize);
        unsigned int length = 0;
        sendInfo(peer.near, -1, request.data(), reply.data(), &length);
        break;
    }
    case 2: {
        unsigned char command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        unsigned char response[64];
        unsigned int length = sizeof(response);
        sendToAndRecvFromSocket(peer.near, command, sizeof(command), response, &length);
        if (length > sizeof(response)) std::abort();
        length = 0;
        sendToAndRecvFromSocket(peer.near, command, sizeof(command), nullptr, &length);
        break;
    }
    case 3:
        X_ButtonCoordinate(static_cast<unsigned int>(peer.near), nullptr, 0);
        break;
    }
    return 0;
}
