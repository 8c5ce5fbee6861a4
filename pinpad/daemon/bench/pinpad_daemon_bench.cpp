// Benchmark of the pinpad daemon as a process:
//  (a) round trips per second of the requests answered without a dialog (choose-file,
//      close-wait): connect, work number, request, answer; next to the same exchange
//      against a bare thread that answers at once (the floor of the machine);
//  (b) request -> dialog shown: a key-button confirmation sent to the daemon with the
//      real dialogs library, timed until the X server maps the dialog's window.
//
// KAVRA_BENCH_SECONDS sets the time per round-trip measurement (default 3);
// KAVRA_BENCH_DIALOGS the number of dialogs (default 20). (b) needs DISPLAY and the
// dialogs library in the build tree.
#include <X11/Xlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "kavra/pinpad_client.h"
#include "kavra/test/keysim_fixture.h"

using namespace daemontest;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds() {
    const char* v = std::getenv("KAVRA_BENCH_SECONDS");
    const double s = v ? std::atof(v) : 3.0;
    return s > 0 ? s : 3.0;
}

// Round trips of one message kind for `seconds`; returns per second.
double RoundTrips(uint32_t function, double seconds, const Bytes& expected) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    const auto start = Clock::now();
    long n = 0;
    while (Clock::now() < end) {
        auto reply = Exchange(Request(function, 0));
        if (!reply || *reply != expected) {
            std::fprintf(stderr, "unexpected answer\n");
            return 0;
        }
        ++n;
    }
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor: a thread that speaks the same exchange (work number, 257 bytes, answer)
// and does nothing else, on a socket of the same directory.
double FloorRoundTrips(double seconds) {
    const std::string path = SocketPath() + ".floor";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 5) != 0) return 0;
    std::atomic<bool> stop{false};
    std::thread server([&] {
        while (!stop) {
            const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            const int32_t work = 0;
            unsigned char req[kavra::pinpad::kRequestSize];
            const unsigned char reply[8] = {4, 0, 0, 0, 0xE0, 0x11, 0xFF, 0xFF};
            if (Writen(c, &work, 4) == 4 && Readn(c, req, sizeof req) == ssize_t(sizeof req)) Writen(c, reply, 8);
            ::close(c);
        }
    });
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    const auto start = Clock::now();
    long n = 0;
    auto request = Request(FUNC_CLOSE_WAIT, 0);
    while (Clock::now() < end) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
        int32_t work;
        uint32_t len = 0;
        unsigned char r[4];
        if (Readn(fd, &work, 4) != 4 || Writen(fd, &request, sizeof request) != ssize_t(sizeof request) ||
            Readn(fd, &len, 4) != 4 || Readn(fd, r, 4) != 4)
            break;
        ::close(fd);
        ++n;
    }
    const double rate = n / std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    const int poke = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(poke, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(poke);
    server.join();
    ::close(listener);
    ::unlink(path.c_str());
    return rate;
}

// Request -> window mapped, for `count` confirmations.
void DialogLatency(int count) {
    if (!DisplayProblem().empty() || ::access(KAVRA_REAL_DIALOGS_DIR "libV8Pinpad_ORBA_XJ.so", R_OK) != 0) {
        std::printf("request -> dialog shown: skipped (%s)\n",
                    DisplayProblem().empty() ? "dialogs library not built" : DisplayProblem().c_str());
        return;
    }
    DaemonProcess daemon(KAVRA_REAL_DIALOGS_DIR, {"KAVRA_DIALOG_TIME_SCALE=0.1"});
    if (!daemon.waitReady()) {
        std::printf("daemon did not start\n%s", daemon.log().c_str());
        return;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    XSync(dpy, True);
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        std::atomic<bool> press{false};
        std::thread device([&, fd = sv[1]] {
            for (;;) {
                unsigned char buf[16];
                if (::read(fd, buf, sizeof buf) <= 0) return;
                const unsigned char reply[2] = {0x90, static_cast<unsigned char>(press ? 0x00 : 0x01)};
                if (::write(fd, reply, 2) != 2) return;
            }
        });
        XSync(dpy, True);  // drop older events
        const auto t0 = Clock::now();
        std::optional<Bytes> reply;
        std::thread asker([&] { reply = Exchange(Request(FUNC_CONFIRM, CONFIRM_BUTTON), sv[0]); });
        bool mapped = false;
        while (!mapped && Clock::now() - t0 < std::chrono::seconds(20)) {
            if (XPending(dpy) == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == MapNotify) mapped = true;
        }
        if (mapped) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        press = true;
        asker.join();
        ::shutdown(sv[1], SHUT_RDWR);
        device.join();
        ::close(sv[0]);
        ::close(sv[1]);
        if (!reply || ResultOf(*reply) != 0) std::fprintf(stderr, "confirmation %d: unexpected answer\n", i);
    }
    XCloseDisplay(dpy);
    if (ms.empty()) {
        std::printf("request -> dialog shown: no window seen\n");
        return;
    }
    // The first dialog of a daemon loads fonts and styles; the others show the steady state.
    std::printf("request -> confirmation dialog mapped: first %.1f ms\n", ms.front());
    std::vector<double> warm(ms.begin() + 1, ms.end());
    if (warm.empty()) return;
    std::sort(warm.begin(), warm.end());
    double sum = 0;
    for (double v : warm) sum += v;
    std::printf("request -> confirmation dialog mapped, next %zu: median %.1f ms, mean %.1f ms, min %.1f ms, max %.1f ms\n",
                warm.size(), warm[warm.size() / 2], sum / warm.size(), warm.front(), warm.back());
}

}  // namespace

int main() {
    kavra::test::TempDir runtime("kavra-daemon-bench-");
    ::setenv("KAVRA_RUNTIME_DIR", runtime.path().c_str(), 1);
    const double seconds = Seconds();
    const char* count = std::getenv("KAVRA_BENCH_DIALOGS");
    if (!DisplayProblem().empty()) {
        std::printf("the daemon needs an X display: %s\n", DisplayProblem().c_str());
        return 0;
    }
    {
        DaemonProcess daemon(KAVRA_FAKE_DIALOGS_DIR);
        if (!daemon.waitReady()) {
            std::printf("daemon did not start\n%s", daemon.log().c_str());
            return 1;
        }
        const double floor = FloorRoundTrips(seconds);
        const double choose = RoundTrips(FUNC_CHOOSE_FILE, seconds, Bytes{0});
        const double close = RoundTrips(FUNC_CLOSE_WAIT, seconds, Bytes{0xE0, 0x11, 0xFF, 0xFF});
        std::printf("choose-file round trips: %.0f /s\n", choose);
        std::printf("close-wait round trips:  %.0f /s\n", close);
        std::printf("floor (bare thread, same exchange): %.0f /s; the daemon reaches %.0f%% of it\n", floor,
                    floor > 0 ? 100.0 * (choose + close) / 2 / floor : 0.0);
    }
    DialogLatency(count ? std::max(1, std::atoi(count)) : 20);
    return 0;
}
