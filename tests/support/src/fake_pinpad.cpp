/*
 * Runs a fake pinpad daemon on a Unix socket, with one background thread that accepts connections
 * and serves them one at a time. On each connection the configured work number goes out first.
 * Then come the fixed-size request, an optional passed descriptor and, for signature-info
 * confirmations, two length-prefixed blocks; the reply is a 4-byte length and a payload. The
 * setters change atomics or fields under mutex_, and serve copies them once per connection, so a
 * change applies from the next request. The destructor wakes the thread through the stop pipe
 * before it closes and unlinks anything.
 */
#include "kavra/test/fake_pinpad.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "kavra/pinpad_client.h"

namespace kavra::test {

namespace {
// One signature block may be at most 1 MiB; a larger length prefix makes ReadBlock fail instead of
// allocating it.
constexpr uint32_t kMaxSigBlock = 1 << 20;

// Reads a 4-byte length in host byte order, then that many bytes. A zero length gives an empty
// block and true; a short read or an oversized length gives false.
bool ReadBlock(int fd, std::vector<uint8_t>& out) {
    uint32_t len = 0;
    if (Readn(fd, &len, 4) != 4 || len > kMaxSigBlock) return false;
    out.resize(len);
    return len == 0 || Readn(fd, out.data(), len) == static_cast<ssize_t>(len);
}
}  // namespace

FakePinpad::FakePinpad() : FakePinpad(kavra::pinpad::SocketPath()) {}

FakePinpad::FakePinpad(const std::string& socketPath) : path_(socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path as long as the array is refused.
    if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("pinpad socket path too long");
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path_.c_str());
    // The pipe is made last; its read end is what run waits on to know when to stop.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 5) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        if (listenFd_ >= 0) ::close(listenFd_);
        throw std::runtime_error("fake pinpad daemon: cannot listen on " + path_);
    }
    ::chmod(path_.c_str(), 0600);
    // The thread starts only after the socket and pipe exist, because run uses both.
    thread_ = std::thread([this] { run(); });
}

FakePinpad::~FakePinpad() {
    // One byte on the stop pipe wakes run's poll, so join does not wait forever for a connection.
    if (stopPipe_[1] >= 0) {
        char c = 'x';
        [[maybe_unused]] ssize_t n = ::write(stopPipe_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
    ::unlink(path_.c_str());
}

void FakePinpad::setWorkNumber(int32_t work) { work_ = work; }
void FakePinpad::setResult(uint32_t result) { result_ = result; }
// std::function and optional cannot be atomic, so these fields are set under the lock; serve
// copies them under the same lock.
void FakePinpad::setOnPinRequest(std::function<std::optional<uint32_t>(const tagPinpadDaemonParam&)> hook) {
    std::lock_guard lock(mutex_);
    onPin_ = std::move(hook);
}
void FakePinpad::setReplyBytes(std::optional<std::vector<uint8_t>> bytes) {
    std::lock_guard lock(mutex_);
    replyBytes_ = std::move(bytes);
}
void FakePinpad::setPolling(std::chrono::milliseconds interval, int maxPolls) {
    std::lock_guard lock(mutex_);
    pollInterval_ = interval;
    maxPolls_ = maxPolls;
}

std::vector<PinpadRequestRecord> FakePinpad::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Checks the count under the lock every 5 ms until the deadline passes.
bool FakePinpad::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard lock(mutex_);
            if (requests_.size() >= n) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void FakePinpad::run() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Any event on the stop pipe ends the loop, even when a connection is also pending.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        // Serving happens on this thread, so a second client waits in the backlog of 5 until the
        // current one finishes. A confirmation can hold it for about maxPolls × interval (2000 × 5
        // ms = 10 s by default).
        serve(fd);
        ::close(fd);
    }
}

void FakePinpad::serve(int fd) {
    const int32_t work = work_.load();
    if (Writen(fd, &work, 4) != 4) return;
    PinpadRequestRecord rec;
    // A busy answer makes the client hang up without sending: the read fails.
    if (Readn(fd, &rec.request, sizeof rec.request) != static_cast<ssize_t>(sizeof rec.request)) return;
    int device = -1;
    // A descriptor is read only when the flag is exactly 1; otherwise device stays -1.
    if (rec.request.bShareSocketFd == 1) rec.descriptorPassed = recvShareSocketFd(fd, &device) == 0;
    const uint32_t kind = rec.request.nFunctionType;
    const uint32_t padType = rec.request.nPadType;

    std::optional<std::vector<uint8_t>> replyBytes;
    std::chrono::milliseconds interval;
    int maxPolls;
    std::function<std::optional<uint32_t>(const tagPinpadDaemonParam&)> onPin;
    {
        std::lock_guard lock(mutex_);
        replyBytes = replyBytes_;
        onPin = onPin_;
        interval = pollInterval_;
        maxPolls = maxPolls_;
    }

    // An open-wait request is recorded with replied left false, and the connection is closed
    // without an answer.
    if (kind == FUNC_OPEN_WAIT) {  // no reply
        if (device >= 0) ::close(device);
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(rec));
        return;
    }
    // If reading the first block fails, the second is not read and sigInfoReceived stays false.
    if (kind == FUNC_CONFIRM && padType == CONFIRM_SIGN_INFO_WITH_DATA)
        rec.sigInfoReceived = ReadBlock(fd, rec.insRecv) && ReadBlock(fd, rec.fontMap);

    uint32_t result = result_.load();
    std::vector<uint8_t> payload;
    // The first poll has no pause. The poll result replaces both result_ and any hook result.
    if (kind == FUNC_CONFIRM) {
        // As the confirmation dialog: poll until a button or the key's own wait ends.
        uint32_t r = kavra::pinpad::kResultPollNoButton;
        while (r == kavra::pinpad::kResultPollNoButton && rec.polls < maxPolls) {
            if (rec.polls) std::this_thread::sleep_for(interval);
            r = X_ButtonCoordinate(static_cast<unsigned int>(device), nullptr, 0);
            ++rec.polls;
        }
        rec.pollResult = r;
        result = r;
    } else if (kind == FUNC_CHOOSE_FILE || kind == FUNC_CHOOSE_FILE2) {
        payload = {0};
    } else if (kind != FUNC_PINPAD) {
        result = kavra::pinpad::kResultGeneralFailure;
    } else if (onPin) {
        if (const auto r = onPin(rec.request)) result = *r;
    }
    if (device >= 0) ::close(device);
    // The result goes out big-endian, e.g. 0x00000102 becomes 00 00 01 02.
    if (payload.empty()) {
        payload = {static_cast<uint8_t>(result >> 24), static_cast<uint8_t>(result >> 16),
                   static_cast<uint8_t>(result >> 8), static_cast<uint8_t>(result)};
        rec.reply = result;
    }
    // Configured bytes replace the payload for every replying kind, confirmations included, while
    // rec.reply keeps the computed result.
    if (replyBytes) payload = *replyBytes;
    // Recorded before the answer goes out: a client that has its answer finds its request
    // counted. A reply that could not be written (the client left) is marked afterwards.
    size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        rec.replied = true;
        // requests_ only grows, so this index still names the record after the lock is released.
        index = requests_.size();
        requests_.push_back(std::move(rec));
    }
    // The length prefix is in host byte order; a zero length sends only the prefix.
    const uint32_t n = static_cast<uint32_t>(payload.size());
    const bool replied =
        Writen(fd, &n, 4) == 4 && (n == 0 || Writen(fd, payload.data(), n) == static_cast<ssize_t>(n));
    if (!replied) {
        std::lock_guard lock(mutex_);
        requests_[index].replied = false;
    }
}

}  // namespace kavra::test
