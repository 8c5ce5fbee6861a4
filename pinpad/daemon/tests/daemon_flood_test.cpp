// Another user floods the daemon's socket with connections (as root, the flood runs in a
// child process that became 'nobody'). The daemon stays up, every flooding connection is
// closed without a word, its descriptors and threads come back to their resting level,
// and a PIN typed into its dialog logs a client in during the flood and after it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "kavra/pinpad_client.h"
#include "kavra/test/keysim_fixture.h"
#include "kavra/token_api.h"
#include "x_driver.h"

using namespace daemontest;
using kavra::test::KeySim;

namespace {

using Clock = std::chrono::steady_clock;
const std::string kDefaultPin = "271828";
constexpr int kFloodConnections = 3000;

struct FloodReport {
    long connections = 0;   // connects that went through
    long closedSilent = 0;  // closed by the daemon before a byte
    long answered = 0;      // the daemon said something (it must not)
};

// The flooder, in a child process under `uid`: keeps up to 3,000 connections open and
// opens a new one for each the daemon closes, until it has made at least `atLeast` and
// the parent wrote to `stop` (or a minute has passed). Writes its report to `out`.
[[noreturn]] void Flood(uid_t uid, gid_t gid, int stop, int out, long atLeast) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, kFloodConnections + 64);
    ::setrlimit(RLIMIT_NOFILE, &rl);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, SocketPath().c_str(), sizeof addr.sun_path - 1);
    FloodReport report;
    std::vector<pollfd> held(kFloodConnections, pollfd{-1, POLLIN, 0});
    bool stopped = false;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while ((!stopped || report.connections < atLeast) && Clock::now() < deadline) {
        for (pollfd& p : held) {
            if (p.fd >= 0) continue;
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(fd);  // the backlog is full: try again in the next round
                break;
            }
            p.fd = fd;
            ++report.connections;
        }
        ::poll(held.data(), held.size(), 20);
        for (pollfd& p : held) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char c;
            const ssize_t n = ::recv(p.fd, &c, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) ++report.closedSilent;
            else if (n > 0) ++report.answered;
            else continue;
            ::close(p.fd);
            p.fd = -1;
            p.revents = 0;
        }
        pollfd s{stop, POLLIN, 0};
        if (!stopped && ::poll(&s, 1, 0) == 1) stopped = true;
    }
    [[maybe_unused]] ssize_t w = ::write(out, &report, sizeof report);
    ::_exit(0);
}

class FloodTest : public RealDialogsTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the flood runs as another user: this test needs root";
        const passwd* pw = ::getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no user 'nobody'";
        nobodyUid = pw->pw_uid;
        nobodyGid = pw->pw_gid;
        RealDialogsTest::SetUp();
    }
    // The other user reaches the socket, as in a runtime directory shared by all.
    void BeforeDaemon() override { ASSERT_EQ(::chmod(sim->runtimeDir().c_str(), 0711), 0); }

    // A client process logs in; the PIN is typed into the daemon's dialog. The key is
    // logged out again afterwards, so that the next login asks.
    uint32_t LoginThroughTheDialog(uint32_t slot) {
        BackgroundClient client({"loginex", std::to_string(slot)});
        const std::string dialog = WaitNewWindow(daemon->pid(), seen);
        EXPECT_FALSE(dialog.empty()) << "no PIN dialog\n" << daemon->log();
        if (dialog.empty()) return 0xFFFFFFFF;
        EXPECT_TRUE(EnterPinUntilGone(dialog, daemon->pid(), kDefaultPin));
        auto run = client.Wait();
        EXPECT_TRUE(run.result) << run.output;
        KavraT_Logout(slot, 2);
        return run.result.value_or(0xFFFFFFFF);
    }

    // Waits until the daemon's descriptors and threads are back to (at most) the given
    // counts; returns the last counts seen.
    std::pair<int, int> SettleTo(int fds, int threads) {
        std::pair<int, int> now{-1, -1};
        for (int i = 0; i < 300; ++i) {
            now = {daemon->openDescriptors(), daemon->threads()};
            if (now.first <= fds && now.second <= threads) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return now;
    }

    uid_t nobodyUid = 0;
    gid_t nobodyGid = 0;
};

TEST_F(FloodTest, AnotherUsersFloodOfConnections) {
    const uint32_t slot = sim->createAndInsert();
    // Once before: the dialogs load what they keep (fonts, pictures) into the daemon.
    ASSERT_EQ(LoginThroughTheDialog(slot), 0u);
    const auto resting = SettleTo(daemon->openDescriptors(), daemon->threads());
    ASSERT_GT(resting.first, 0);

    int stop[2], out[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t flooder = ::fork();
    ASSERT_GE(flooder, 0);
    if (flooder == 0) Flood(nobodyUid, nobodyGid, stop[0], out[1], kFloodConnections);
    ::close(stop[0]);
    ::close(out[1]);

    // During the flood.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(daemon->running()) << daemon->log();
    EXPECT_EQ(LoginThroughTheDialog(slot), 0u) << "no login during the flood";
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    FloodReport report;
    pollfd p{out[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 90000), 1) << "the flooder did not finish";
    ASSERT_EQ(::read(out[0], &report, sizeof report), ssize_t(sizeof report));
    int status = 0;
    ::waitpid(flooder, &status, 0);
    ::close(stop[1]);
    ::close(out[0]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the flooder could not become nobody";

    EXPECT_GE(report.connections, kFloodConnections);
    EXPECT_EQ(report.answered, 0) << "another user's connection was told something";
    EXPECT_TRUE(daemon->running()) << daemon->log();
    const auto after = SettleTo(resting.first, resting.second);
    EXPECT_EQ(after.first, resting.first) << "descriptors";
    EXPECT_EQ(after.second, resting.second) << "threads";
    std::printf("flood: %ld connections of another user, %ld closed without a word; daemon at rest: %d "
                "descriptors, %d threads (before: %d, %d)\n",
                report.connections, report.closedSilent, after.first, after.second, resting.first,
                resting.second);

    // After the flood.
    EXPECT_EQ(LoginThroughTheDialog(slot), 0u) << "no login after the flood";
}

}  // namespace
