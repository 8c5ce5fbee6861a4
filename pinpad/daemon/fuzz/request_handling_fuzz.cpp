// Fuzzes the daemon's handling of a request past the reader, on real sockets: a client
// sends the request (the byte after the 257-byte record carries a descriptor), the
// daemon's side reads it, checks the passed descriptor, and polls the key button over a
// passed device socket whose reply comes from the input; the record's bytes also go
// through the requester-line cleaning. An input is
//   flags (1 byte) | reply length (1 byte) | the device's reply | the client's bytes
// flags % 4 picks the passed descriptor: a Unix stream socket (the device), /dev/null, a
// datagram socket, or none (a plain byte). The dialogs themselves need a display and are
// covered by the daemon's GUI tests.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon_callbacks.h"
#include "kavra/pinpad_client.h"
#include "kavra/pinpad_types.h"
#include "request_reader.h"
#include "requester_line.h"

namespace {

using namespace kavra::pinpad;

struct Pair {
    int fd[2] = {-1, -1};
    explicit Pair(int type) {
        if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fd) != 0) std::abort();
    }
    ~Pair() { closeEnd(0), closeEnd(1); }
    void closeEnd(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

bool KnownPollResult(uint32_t r) {
    return r == 0 || r == kResultPollExchangeFailed || r == kResultGeneralFailure || r == kResultPollNoButton ||
           r == kResultPollCancel || r == kResultPollTimeout;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 65536) return 0;   // the client's bytes fit the socket's buffer
    const uint8_t flags = data[0];
    const size_t replyLength = std::min<size_t>(data[1], size - 2);
    const uint8_t* reply = data + 2;
    const uint8_t* stream = reply + replyLength;
    const size_t streamLength = size - 2 - replyLength;

    Pair client(SOCK_STREAM), device(SOCK_STREAM), datagram(SOCK_DGRAM);
    int passed = -1;
    switch (flags % 4) {
    case 0: passed = device.fd[0]; break;
    case 1: passed = ::open("/dev/null", O_RDONLY | O_CLOEXEC); break;
    case 2: passed = datagram.fd[0]; break;
    default: break;
    }
    // The record, the descriptor with the byte after it, then the rest.
    const size_t head = std::min<size_t>(streamLength, kRequestSize);
    if (head && Writen(client.fd[0], stream, head) != static_cast<ssize_t>(head)) std::abort();
    if (streamLength > head) {
        if (passed >= 0) {
            if (sendShareSocketFd(client.fd[0], passed) != 0) std::abort();
        } else if (Writen(client.fd[0], stream + head, 1) != 1) {
            std::abort();
        }
        const size_t rest = streamLength - head - 1;
        if (rest && Writen(client.fd[0], stream + head + 1, rest) != static_cast<ssize_t>(rest)) std::abort();
    }
    if (flags % 4 == 1) ::close(passed);
    ::shutdown(client.fd[0], SHUT_WR);
    // The device's end stays only with the daemon: an empty reply is a device that left.
    if (replyLength && Writen(device.fd[1], reply, replyLength) != static_cast<ssize_t>(replyLength)) std::abort();
    device.closeEnd(0);
    if (!replyLength) device.closeEnd(1);

    daemon::ReceivedRequest received;
    daemon::SocketSource source(client.fd[1]);
    const daemon::ReadOutcome outcome = daemon::ReadRequest(source, received);
    if (received.shareSocketFd >= 0) {
        if (!daemon::IsUnixStreamSocket(received.shareSocketFd)) std::abort();
        if (outcome == daemon::ReadOutcome::kComplete &&
            !KnownPollResult(X_ButtonCoordinate_V7_4_Series(static_cast<unsigned int>(received.shareSocketFd),
                                                            nullptr, 0)))
            std::abort();
        ::close(received.shareSocketFd);
    }
    if (outcome == daemon::ReadOutcome::kComplete) {
        const tagPADPARAM& p = received.request.padParam;
        if (p.pPinpadData || (p.pbInsRecv && p.pbInsRecv != received.sigInsRecv.data()) ||
            (p.pbFontMap && p.pbFontMap != received.sigFontMap.data()))
            std::abort();
    }
    const std::string line = daemon::SanitizeProgramName(std::string(reinterpret_cast<const char*>(stream), head));
    if (line.size() > daemon::kProgramNameMax) std::abort();
    return 0;
}
