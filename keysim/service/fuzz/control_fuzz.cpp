// Fuzzes the service's control endpoint: an input is the byte stream of one client
// connection (any number of control messages, possibly cut short), sent to a service
// running in this process. The service answers or closes, never crashes or hangs.
// Waits for events are made to answer at once (flag bit 0): a blocking wait ends only
// when its client leaves, which the service's own tests cover.
// libFuzzer's unit time-out is a timer signal: a wait it interrupts goes on for the rest
// of its time limit, so that only a service that stays silent for the whole limit fails.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_scratch.h"
#include "service.h"
#include "wire.h"

namespace {

using namespace kavra::keysim::service;

const std::string& ServiceDir() {
    static const std::string dir = [] {
        std::string made = kavra::fuzz::MakeScratchDir();
        ServiceConfig config;
        config.runtimeDir = made;
        config.stateDir = DefaultStateDir(made);
        // Only the service's diagnostics (a connection waiting too long) are expected.
        config.log = [](const std::string& line) { std::fprintf(stderr, "[service] %s\n", line.c_str()); };
        auto* service = new Service(config);  // serves until the process ends
        EnsurePrivateDir(config.stateDir);
        service->start();
        std::thread([service] { service->run(); }).detach();
        return made;
    }();
    return dir;
}

// A minute without an answer is a hang, even on a loaded machine.
constexpr std::chrono::seconds kSilenceLimit{60};

// True once `fd` is readable (an answer or its end); false after `limit` of silence.
// Interrupted waits continue with the time left.
bool AnswerWithin(int fd, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> stream(data, data + size);
    for (size_t pos = 0; pos + 3 <= stream.size();) {
        const size_t length = 3 + size_t{GetBe16(&stream[pos + 1])};
        if (stream[pos] == 0x04 && length == 12 && pos + length <= stream.size()) stream[pos + 7] |= 1;
        pos += length;
    }
    Fd conn = ConnectUnix(ControlPath(ServiceDir()));
    while (!conn && errno == EINTR) conn = ConnectUnix(ControlPath(ServiceDir()));
    if (!conn) std::abort();
    if (!stream.empty() && !WriteAll(conn.get(), stream.data(), stream.size())) return 0;
    ::shutdown(conn.get(), SHUT_WR);
    uint8_t buf[16384];
    size_t received = 0;
    for (;;) {
        if (!AnswerWithin(conn.get(), kSilenceLimit)) {
            std::fprintf(stderr, "control endpoint silent for %lld s (%zu bytes sent, %zu answered)\n",
                         static_cast<long long>(kSilenceLimit.count()), size, received);
            std::abort();
        }
        const ssize_t n = ::recv(conn.get(), buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        received += static_cast<size_t>(n);
    }
    return 0;
}
