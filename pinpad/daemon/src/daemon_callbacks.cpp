/*
 * Holds the daemon's shared counter and flag as function-local statics and implements the two poll
 * callbacks. The button poll writes the poll command to the passed device socket and waits for
 * readability up to a fixed deadline. It then reads one reply without blocking and maps the
 * reply's last two bytes to a status. The long-operation callback only reads the shared flag.
 */
#include "daemon_callbacks.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "kavra/button_poll.h"
#include "kavra/pinpad_client.h"
#include "kavra/pinpad_types.h"

namespace kavra::pinpad::daemon {

std::atomic<int>& WorkCounter() {
    // A function-local static is initialised once, thread-safely, on first call, so every thread
    // shares the same counter.
    static std::atomic<int> counter{0};
    return counter;
}

std::atomic<bool>& LongOperationFlag() {
    static std::atomic<bool> flag{false};
    return flag;
}

namespace {

// Waits until fd is readable or the deadline passes.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is recomputed on each pass, so retries after EINTR never run past the
        // deadline.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace
}  // namespace kavra::pinpad::daemon

using namespace kavra::pinpad;

extern "C" uint32_t X_ButtonCoordinate_V7_4_Series(unsigned int handle, unsigned char* /*buffer*/,
                                                   unsigned int /*length*/) {
    const int fd = static_cast<int>(handle);
    if (fd < 0) return kResultPollExchangeFailed;
    if (Writen(fd, kButtonPollCommand, sizeof kButtonPollCommand) != static_cast<ssize_t>(sizeof kButtonPollCommand))
        return kResultPollExchangeFailed;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(daemon::kButtonPollReplyTimeoutMs);
    unsigned char reply[kReplyBufferSize] = {};
    ssize_t n = -1;
    while (daemon::WaitReadable(fd, deadline)) {
        // MSG_DONTWAIT makes a spurious wake-up return EAGAIN, and the loop then waits again
        // instead of blocking in recv.
        n = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN)) break;
    }
    // A timeout (n stays -1), a peer that closed (0) or a one-byte reply all count as a failed
    // exchange.
    if (n < 2) return kResultPollExchangeFailed;
    // A 6-byte reply ending FF FF is an error code of the device service, never a button.
    if (n == 6 && reply[4] == 0xFF && reply[5] == 0xFF) return kResultGeneralFailure;
    // Example: a reply ending 90 00 passes 0x9000 to ButtonPollResult.
    return ButtonPollResult(static_cast<uint32_t>(reply[n - 2]) << 8 | reply[n - 1]);
}

extern "C" uint32_t X_IsLongTimeProcessingEnd(unsigned int /*handle*/, unsigned char* /*buffer*/,
                                              unsigned int /*length*/) {
    return daemon::LongOperationFlag().load() ? 0 : 1;
}
