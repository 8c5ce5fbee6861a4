// The daemon as a process, with the stand-in dialogs library: single instance, stale
// socket, signals, every message kind, bad clients and the work counter, peers of
// another user, and concurrent clients that each get their own answer.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "daemon_process.h"
#include "kavra/pinpad_client.h"
#include "kavra/test/keysim_fixture.h"
#include "kavra/test/rsa_public.h"
#include "kavra/token_api.h"

using namespace daemontest;
using kavra::test::KeySim;
using kavra::test::TempDir;

namespace {

constexpr uint32_t kFakeIndicatorResult = 0x00C0FFEE;  // the stand-in's PIN-request answer
constexpr uint32_t kGeneralFailure = 0xE011FFFF;

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string problem = DisplayProblem();
        if (!problem.empty()) GTEST_SKIP() << "the daemon needs an X display: " << problem;
        sim = std::make_unique<KeySim>();
        // Clients that find the daemon busy show the confirmation themselves.
        ::setenv("KAVRA_INSTALL_DIR", KAVRA_FAKE_DIALOGS_DIR, 1);
    }
    void TearDown() override { ::unsetenv("KAVRA_INSTALL_DIR"); }

    std::unique_ptr<DaemonProcess> Start(const std::string& installDir = KAVRA_FAKE_DIALOGS_DIR,
                                         std::vector<std::string> env = {}, int fdLimit = 0) {
        auto d = std::make_unique<DaemonProcess>(installDir, std::move(env), fdLimit);
        EXPECT_TRUE(d->waitReady()) << d->log();
        return d;
    }

    std::unique_ptr<KeySim> sim;
};

bool LockIsFree() {
    const int fd = ::open(LockPath().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    const bool free = ::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type == F_UNLCK;
    ::close(fd);
    return free;
}

bool ChooseFileWorks() {
    auto reply = Exchange(Request(FUNC_CHOOSE_FILE, 0));
    return reply && *reply == Bytes{0};
}

// ---- process life --------------------------------------------------------------------

TEST_F(DaemonTest, SecondInstanceExitsMinusOneAndLeavesTheFirstServing) {
    auto first = Start();
    DaemonProcess second(KAVRA_FAKE_DIALOGS_DIR);
    const auto status = second.waitExit(20000);
    ASSERT_TRUE(status.has_value()) << "the second instance kept running";
    EXPECT_EQ(*status, 255);  // -1
    // It says why on stderr.
    EXPECT_NE(second.log().find("another instance runs"), std::string::npos) << second.log();
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(ChooseFileWorks());
    EXPECT_FALSE(LockIsFree());
}

TEST_F(DaemonTest, StaleSocketOfAKilledDaemonIsReplaced) {
    auto killed = Start();
    EXPECT_EQ(killed->stop(SIGKILL), 128 + SIGKILL);
    struct stat st {};
    ASSERT_EQ(::lstat(SocketPath().c_str(), &st), 0) << "a killed daemon leaves its socket";
    EXPECT_EQ(Connect(), -1);
    auto next = Start();
    EXPECT_TRUE(ChooseFileWorks());
}

TEST_F(DaemonTest, TerminationSignalsEndCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto d = Start();
        EXPECT_FALSE(LockIsFree());
        EXPECT_EQ(d->stop(sig), 0) << d->log();
        struct stat st {};
        EXPECT_NE(::lstat(SocketPath().c_str(), &st), 0) << "socket file left behind";
        EXPECT_TRUE(LockIsFree());
    }
}

TEST_F(DaemonTest, SocketIsOpenToEveryoneAndThePeerCheckDecides) {
    auto d = Start();
    struct stat st {};
    ASSERT_EQ(::stat(SocketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// ---- message kinds ---------------------------------------------------------------------

TEST_F(DaemonTest, MessageKindsWithoutADialog) {
    auto d = Start();
    struct Case {
        const char* name;
        uint32_t function;
        Bytes reply;
    };
    const Bytes failure = {0xE0, 0x11, 0xFF, 0xFF};
    const Case cases[] = {
        {"choose file 5", FUNC_CHOOSE_FILE, {0}},
        {"choose file 6", FUNC_CHOOSE_FILE2, {0}},
        {"close wait", FUNC_CLOSE_WAIT, failure},
        {"unknown 0", 0, failure},
        {"unknown 77", 77, failure},
        {"unknown max", 0xFFFFFFFF, failure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int work = -1;
        auto reply = Exchange(Request(c.function, 0), -1, nullptr, nullptr, &work);
        EXPECT_EQ(work, 0);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, c.reply);
    }
    // Through the client module: the choose-file answer means "no file".
    auto run = RunClient({"choose-file"});
    ASSERT_TRUE(run.result) << run.output;
    EXPECT_EQ(*run.result, 0u);
    EXPECT_EQ(CurrentWork(), 0);
}

TEST_F(DaemonTest, PinAndConfirmRequestsReachTheDialogsLibrary) {
    auto d = Start();
    auto pin = Exchange(Request(FUNC_PINPAD, PAD_USE_TYPE_VERIFYPIN));
    ASSERT_TRUE(pin);
    EXPECT_EQ(ResultOf(*pin), kFakeIndicatorResult);
    // A confirmation without a device socket: the poll fails at once.
    auto confirm = Exchange(Request(FUNC_CONFIRM, CONFIRM_BUTTON));
    ASSERT_TRUE(confirm);
    EXPECT_EQ(ResultOf(*confirm), 0xA0120008u);
    // Kinds the dialogs refuse.
    auto refused = Exchange(Request(FUNC_CONFIRM, 150));
    ASSERT_TRUE(refused);
    EXPECT_EQ(ResultOf(*refused), kGeneralFailure);
}

TEST_F(DaemonTest, OpenWaitClosesWithoutAnAnswer) {
    auto d = Start();
    int work = -1;
    auto reply = Exchange(Request(FUNC_OPEN_WAIT, CONFIRM_BUTTON), -1, nullptr, nullptr, &work);
    EXPECT_EQ(work, 0);
    EXPECT_FALSE(reply.has_value());
    auto close = Exchange(Request(FUNC_CLOSE_WAIT, CONFIRM_BUTTON));
    ASSERT_TRUE(close);
    EXPECT_EQ(ResultOf(*close), kGeneralFailure);
    EXPECT_TRUE(ChooseFileWorks());
    EXPECT_EQ(CurrentWork(), 0);
}

TEST_F(DaemonTest, WithoutTheDialogsLibraryRequestsAreRefused) {
    TempDir emptyInstall("kavra-install-");
    auto d = Start(emptyInstall.path() + "/");
    for (uint32_t function : {FUNC_PINPAD, FUNC_CONFIRM}) {
        SCOPED_TRACE(function);
        auto reply = Exchange(Request(function, function == FUNC_PINPAD ? uint32_t(PAD_USE_TYPE_VERIFYPIN) : uint32_t(CONFIRM_BUTTON)));
        ASSERT_TRUE(reply);
        EXPECT_EQ(ResultOf(*reply), kGeneralFailure);
    }
    auto wait = Exchange(Request(FUNC_OPEN_WAIT, CONFIRM_BUTTON));
    EXPECT_FALSE(wait.has_value());
    EXPECT_TRUE(ChooseFileWorks());
    EXPECT_TRUE(d->running());
}

// The signature-information confirmation carries its two data blocks.
TEST_F(DaemonTest, SignatureInformationWithDataIsRead) {
    auto d = Start();
    const Bytes ins(3000, 0x42);
    const Bytes font = {};
    auto reply = Exchange(Request(FUNC_CONFIRM, CONFIRM_SIGN_INFO_WITH_DATA), -1, &ins, &font);
    ASSERT_TRUE(reply);
    EXPECT_EQ(ResultOf(*reply), 0xA0120008u);  // no device socket to poll
    EXPECT_EQ(CurrentWork(), 0);
}

// ---- bad clients --------------------------------------------------------------------------

TEST_F(DaemonTest, BadClientsEndTheirWorkerAndTheCounterStaysRight) {
    auto d = Start(KAVRA_FAKE_DIALOGS_DIR, {"KAVRA_PINPAD_REQUEST_TIMEOUT_MS=300"});
    auto full = Request(FUNC_CONFIRM, CONFIRM_SIGN_INFO_WITH_DATA);
    const auto* raw = reinterpret_cast<const uint8_t*>(&full);
    Bytes record(raw, raw + sizeof full);
    auto withFd = record;
    withFd[256] = 1;
    const uint32_t promised = 5000;
    Bytes overLong = record;
    overLong.insert(overLong.end(), reinterpret_cast<const uint8_t*>(&promised),
                    reinterpret_cast<const uint8_t*>(&promised) + 4);
    overLong.insert(overLong.end(), 20, 0x33);
    struct Case {
        const char* name;
        Bytes bytes;
        bool stall;  // keeps the connection open, waiting for an answer
    };
    const Case cases[] = {
        {"connect and close", {}, false},
        {"100 bytes", Bytes(raw, raw + 100), false},
        {"256 bytes", Bytes(raw, raw + 256), false},
        {"descriptor announced, then gone", withFd, false},
        {"length word above the data, then gone", overLong, false},
        {"length word above the data, waiting", overLong, true},
        {"256 bytes, waiting", Bytes(raw, raw + 256), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = Connect();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ReadWork(fd), 0);
        if (!c.bytes.empty()) {
            ASSERT_EQ(Writen(fd, c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
        }
        if (c.stall) {  // NOLINT
            // The daemon gives up on the request and closes: no answer, no hang.
            uint32_t n = 0;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(Readn(fd, &n, 4), -1);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(CurrentWork(), 0);
        EXPECT_TRUE(ChooseFileWorks());
    }
    EXPECT_TRUE(d->running());
}

// ---- peers ----------------------------------------------------------------------------------

// Runs the helper client as 'nobody'; empty when this test cannot change its user.
std::string OtherUserProblem() {
    if (::geteuid() != 0) return "changing the user needs root (setpriv --reuid)";
    if (::access("/usr/bin/setpriv", X_OK) != 0) return "setpriv is not installed";
    if (::access(KAVRA_DAEMON_TESTCLIENT, R_OK | X_OK) != 0) return "the helper client cannot be run";
    return "";
}

TEST_F(DaemonTest, PeerOfAnotherUserIsRefusedUnlessListed) {
    const std::string problem = OtherUserProblem();
    if (!problem.empty()) GTEST_SKIP() << "cannot run a client under another user: " << problem;
    // 'nobody' must reach the socket of the private runtime directory.
    ASSERT_EQ(::chmod(sim->runtimeDir().c_str(), 0711), 0);
    {
        auto d = Start();
        auto own = RunClient({"request", "1", "0x100001", "1"});
        ASSERT_TRUE(own.result) << own.output;
        EXPECT_EQ(*own.result, kFakeIndicatorResult);
        auto other = RunClient({"request", "1", "0x100001", "1"}, "nobody");
        ASSERT_TRUE(other.result) << other.output << " exit " << other.exitCode;
        if (other.output.find("cannot") != std::string::npos) GTEST_SKIP() << other.output;
        EXPECT_EQ(*other.result, kGeneralFailure);
        EXPECT_EQ(CurrentWork(), 0);
    }
    {
        auto d = Start(KAVRA_FAKE_DIALOGS_DIR, {"KAVRA_PINPAD_ALLOWED_USERS=nobody"});
        auto listed = RunClient({"request", "1", "0x100001", "1"}, "nobody");
        ASSERT_TRUE(listed.result) << listed.output;
        EXPECT_EQ(*listed.result, kFakeIndicatorResult);
    }
}

// ---- concurrency ----------------------------------------------------------------------------

// The device end of a passed socket: answers each button poll "no button yet" a few
// times, then with its own final status word.
class PollingDevice {
public:
    PollingDevice(uint16_t finalStatus, int waits) : final_(finalStatus), waits_(waits) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        client_ = sv[0];
        server_ = sv[1];
        thread_ = std::thread([this] { run(); });
    }
    ~PollingDevice() {
        ::shutdown(server_, SHUT_RDWR);
        thread_.join();
        ::close(server_);
        ::close(client_);
    }
    int fd() const { return client_; }
    int polls() const { return polls_; }

private:
    void run() {
        for (;;) {
            unsigned char buf[16];
            if (::read(server_, buf, sizeof buf) <= 0) return;
            ++polls_;
            const uint16_t sw = polls_ > waits_ ? final_ : 0x9001;
            const unsigned char reply[2] = {static_cast<unsigned char>(sw >> 8), static_cast<unsigned char>(sw)};
            if (::write(server_, reply, 2) != 2) return;
        }
    }
    uint16_t final_;
    int waits_;
    int client_ = -1, server_ = -1;
    std::atomic<int> polls_{0};
    std::thread thread_;
};

// Four connections read work number 0 and send at once: the answers go each to its own
// connection (the manager's answer reaches every waiting worker; only the owner takes it).
TEST_F(DaemonTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
    auto d = Start();
    struct Want {
        uint16_t sw;
        uint32_t result;
    };
    const Want wants[4] = {{0x9000, 0}, {0x900C, 0xE011F001}, {0x900F, 0xE011F002}, {0x6A82, kGeneralFailure}};
    std::vector<std::unique_ptr<PollingDevice>> devices;
    int fds[4];
    for (int i = 0; i < 4; ++i) {
        devices.push_back(std::make_unique<PollingDevice>(wants[i].sw, 3 + i));
        fds[i] = Connect();
        ASSERT_GE(fds[i], 0);
    }
    for (int fd : fds) EXPECT_EQ(ReadWork(fd), 0);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(SendRequest(fds[i], Request(FUNC_CONFIRM, CONFIRM_BUTTON), devices[i]->fd()));
    // The last one is answered last, so all four were waiting at the same time.
    for (int i = 3; i >= 0; --i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ReadResultReply(fds[i]), wants[i].result);
        EXPECT_GT(devices[i]->polls(), 3 + i);
        ::close(fds[i]);
    }
    EXPECT_EQ(CurrentWork(), 0);
}

// While a request is in a dialog, a new connection hears a busy daemon (and its client
// then runs a confirmation in its own process).
TEST_F(DaemonTest, BusyDaemonTellsNewConnectionsItsWork) {
    auto d = Start();
    PollingDevice device(0x9000, 1500);  // at least 3 s of polls
    std::optional<Bytes> reply;
    std::thread first([&] {
        auto r = Request(FUNC_CONFIRM, CONFIRM_BUTTON);
        reply = Exchange(r, device.fd());
    });
    // In its dialog (polling), however long the daemon took to get there.
    EXPECT_TRUE(WaitUntil([&] { return device.polls() > 0; }));
    EXPECT_EQ(CurrentWork(), 1);
    first.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(ResultOf(*reply), 0u);
    EXPECT_EQ(CurrentWork(), 0);
}

// Four processes sign on four keys at once; each key answers its button differently.
TEST_F(DaemonTest, FourProcessesSigningAtOnceEachGetTheirOwnAnswer) {
    auto d = Start();
    struct Key {
        const char* press;
        int delayMs;
        bool expire;
        uint32_t want;
    };
    const Key keys[4] = {
        {"ok", 300, false, 0}, {"cancel", 200, false, 0xFFFFFF9C}, {"none", 0, true, 0xE011000F}, {"ok", 100, false, 0}};
    uint32_t slots[4], numbers[4];
    TempDir work("kavra-sign-");
    const std::string data = work.path() + "/data";
    std::ofstream(data) << "four at once";
    for (int i = 0; i < 4; ++i) {
        kavra::test::KeyOptions o;
        o.confirm = "sign";
        o.autoPress = keys[i].press;
        o.autoDelayMs = keys[i].delayMs;
        slots[i] = sim->createAndInsert(o);
        const std::string pin = "271828";
        ASSERT_EQ(KavraT_Login(slots[i], 2, reinterpret_cast<const uint8_t*>(pin.data()), 6), 0u);
        numbers[i] = 0;
        ASSERT_EQ(KavraT_GeneratePairKey(slots[i], &numbers[i], 1024, nullptr, 0), 0u);
        if (keys[i].expire) sim->fault(slots[i], {"status", "900F", "--match", "FD00000000"});
    }
    std::vector<std::unique_ptr<BackgroundClient>> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(std::make_unique<BackgroundClient>(std::vector<std::string>{
            "sign", std::to_string(slots[i]), std::to_string(numbers[i]), data, work.path() + "/sig" + std::to_string(i)}));
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto run = clients[i]->Wait();
        ASSERT_TRUE(run.result) << run.output;
        EXPECT_EQ(*run.result, keys[i].want);
    }
    EXPECT_EQ(CurrentWork(), 0);
}

// ---- bounds on connections ----------------------------------------------------------

// One process opens 20 connections at once: four are served (read, queued, in a dialog),
// the others hear a busy daemon and are closed. Once those end, the process is served
// again.
TEST_F(DaemonTest, OneProcessHasAtMostFourRequestsTheRestHearBusy) {
    auto d = Start();
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i) {
        fds.push_back(Connect());
        ASSERT_GE(fds.back(), 0);
    }
    int idle = 0, busy = 0;
    for (int fd : fds) {
        const int work = ReadWork(fd);
        if (work == 0) ++idle;
        else if (work > 0) ++busy;
    }
    EXPECT_EQ(idle, 4);
    EXPECT_EQ(busy, 16);
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(WaitUntil(ChooseFileWorks));
    EXPECT_EQ(CurrentWork(), 0);
}

// A request waiting behind an open dialog whose client leaves is dropped: the dialogs
// library never sees it (its device is never polled).
TEST_F(DaemonTest, WaitingRequestOfAClientThatLeftIsNeverShown) {
    auto d = Start();
    // The first dialog stays open for 1,500 polls (at least 3 s), time enough on a loaded
    // machine for the daemon to see the second client leave.
    PollingDevice first(0x9000, 1500), second(0x9000, 0);
    const int a = Connect(), b = Connect();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(ReadWork(a), 0);
    EXPECT_EQ(ReadWork(b), 0);
    const auto r = Request(FUNC_CONFIRM, CONFIRM_BUTTON);
    ASSERT_TRUE(SendRequest(a, r, first.fd()));
    // In its dialog (polling) before the second request comes.
    ASSERT_TRUE(WaitUntil([&] { return first.polls() > 0; }));
    ASSERT_TRUE(SendRequest(b, r, second.fd()));
    ::close(b);
    EXPECT_EQ(ReadResultReply(a), 0u);
    ::close(a);
    EXPECT_EQ(WaitForWork(0), 0);
    EXPECT_EQ(second.polls(), 0) << "the request of a client that left reached a dialog";
}

// Runs fn in a child process under the user 'nobody'; its exit status (-1: not run).
int AsNobody(const std::function<int()>& fn) {
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) return -1;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(100);
        ::_exit(fn());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Another user's connection is closed at once: it reads no work number and holds
// nothing in the daemon.
TEST_F(DaemonTest, PeerOfAnotherUserIsClosedWithoutAWord) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    ASSERT_EQ(::chmod(sim->runtimeDir().c_str(), 0711), 0);
    auto d = Start();
    const int outcome = AsNobody([] {
        const int fd = Connect();
        if (fd < 0) return 2;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return 3;  // held open
        char c;
        return ::read(fd, &c, 1) == 0 ? 0 : 1;    // 1: it was told something
    });
    ASSERT_NE(outcome, -1);
    ASSERT_NE(outcome, 100) << "cannot become nobody";
    EXPECT_EQ(outcome, 0) << (outcome == 1 ? "the refused peer read a work number" : "no prompt close");
    EXPECT_TRUE(ChooseFileWorks());
}

// At its descriptor limit the daemon neither dies nor leaves connections waiting: each
// one is answered busy or closed, and its descriptors come back to rest.
TEST_F(DaemonTest, AtTheDescriptorLimitEveryConnectionIsAnsweredOrClosed) {
    // The limit is set once the daemon has served a request and that request's worker
    // has ended: a sanitized build's runtime opens files of its own on first use, and
    // checks an object's type in a virtual call through a pipe, which a process at its
    // limit cannot open (it then reports a sound object as a bad one).
    // A count at rest: the same over ten polls in a row.
    auto settled = [](const std::function<int()>& count) {
        int last = -1;
        int unchanged = 0;
        WaitUntil([&] {
            const int now = count();
            unchanged = now == last ? unchanged + 1 : 0;
            last = now;
            return unchanged >= 10;
        });
        return last;
    };
    auto d = Start();
    const int threadsAtRest = settled([&] { return d->threads(); });
    ASSERT_TRUE(ChooseFileWorks());
    WaitUntil([&] { return d->threads() <= threadsAtRest; });
    const int resting = settled([&] { return d->openDescriptors(); });
    ASSERT_GT(resting, 0);
    const rlimit limit{static_cast<rlim_t>(resting + 3), static_cast<rlim_t>(resting + 3)};
    ASSERT_EQ(::prlimit(d->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    const int restingHere = d->openDescriptors();
    std::vector<int> fds;
    int handled = 0;
    for (int i = 0; i < 40; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, SocketPath().c_str(), sizeof addr.sun_path - 1);
        fds.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) == 1) ++handled;  // busy, or closed
    }
    EXPECT_EQ(handled, 40) << "connections left waiting at the descriptor limit";
    EXPECT_TRUE(d->running()) << d->log();
    for (int fd : fds) ::close(fd);
    int now = -1;
    WaitUntil([&] {
        now = d->openDescriptors();
        return now >= 0 && now <= restingHere;
    });
    EXPECT_LE(now, restingHere);
    EXPECT_TRUE(d->running());
}

}  // namespace
