// Fuzzes the service's control endpoint: an input is the byte stream of one client
// connection (any number of control messages, possibly cut short), sent to a service
// running in this process. The service answers or closes, never crashes or hangs.
// Waits for events are made to answer at once (flag bit 0): a blocking wait ends only
// when its client leaves, which the service's own tests cover.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "service.h"
#include "wire.h"

namespace {

using namespace kavra::keysim::service;

const std::string& ServiceDir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/kavra-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        ServiceConfig config;
        config.runtimeDir = tmpl;
        config.stateDir = DefaultStateDir(tmpl);
        config.log = [](const std::string&) {};
        auto* service = new Service(config);  // serves until the process ends
        EnsurePrivateDir(config.stateDir);
        service->start();
        std::thread([service] { service->run(); }).detach();
        return std::string(tmpl);
    }();
    return dir;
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
    if (!conn) std::abort();
    if (!stream.empty() && !WriteAll(conn.get(), stream.data(), stream.size())) return 0;
    ::shutdown(conn.get(), SHUT_WR);
    uint8_t buf[16384];
    for (;;) {
        pollfd p{conn.get(), POLLIN, 0};
        // A minute without an answer is a hang, even on a loaded machine.
        if (::poll(&p, 1, 60000) != 1) std::abort();
        const ssize_t n = ::recv(conn.get(), buf, sizeof(buf), 0);
        if (n <= 0) break;
    }
    return 0;
}
