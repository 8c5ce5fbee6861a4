/*
 * Starts and stops a pinpad daemon process and helper client processes for the daemon tests, and
 * speaks the daemon's socket protocol directly. A connection first receives a 4-byte work number
 * (ReadWork). After that the client sends a request struct, an optional passed descriptor and
 * optional length-prefixed signature blocks (SendRequest), and gets back one length-prefixed reply
 * (ReadReply). DaemonProcess keeps the child's pid and reaps it once, caching the exit status.
 * Every later waitExit or stop returns that cached status, and any caller that sees the child gone
 * marks it reaped. The daemon's output goes to a log file in the runtime directory, which log()
 * reads back.
 */
#include "daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "kavra/pinpad_client.h"
#include "kavra/settings.h"

extern char** environ;

namespace daemontest {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers point into the strings in args, so args must outlive the result and must not change
// size or content while the result is in use.
std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Polls every 10 ms without blocking. It returns the exit code (128 plus the signal when killed),
// -1 when waitpid fails (for example, the child was already reaped), or nullopt on time-out.
std::optional<int> WaitPid(pid_t pid, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        if (Clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

int CountEntries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

std::string DisplayProblem() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return "DISPLAY is not set (run under Xvfb)";
    // ":N" or ":N.S": the X server's socket must exist.
    std::string d = display;
    if (d[0] == ':') {
        // For ":1.0", find('.') is 2, so 1 character after the colon is taken: "1", checked as
        // /tmp/.X11-unix/X1. For ":99" there is no dot, so the rest, "99", is taken. A DISPLAY
        // that does not start with ':' is not checked.
        const std::string number = d.substr(1, d.find('.') == std::string::npos ? std::string::npos : d.find('.') - 1);
        if (::access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) != 0)
            return "no X server listens on DISPLAY " + d;
    }
    return "";
}

void UseLeakSuppressions() {
#ifdef KAVRA_DAEMON_LSAN_SUPP
    // An LSAN_OPTIONS already set is kept. The value is set in this process so that every child
    // started afterwards inherits it.
    if (!std::getenv("LSAN_OPTIONS"))
        ::setenv("LSAN_OPTIONS", "suppressions=" KAVRA_DAEMON_LSAN_SUPP ":print_suppressions=0", 1);
#endif
}

std::string SocketPath() { return kavra::pinpad::SocketPath(); }
std::string LockPath() { return kavra::pinpad::LockPath(); }

// -1 once the process is gone and its /proc directory cannot be opened.
int DaemonProcess::openDescriptors() const { return CountEntries("/proc/" + std::to_string(pid_) + "/fd"); }
int DaemonProcess::threads() const { return CountEntries("/proc/" + std::to_string(pid_) + "/task"); }

DaemonProcess::DaemonProcess(const std::string& installDir, std::vector<std::string> extraEnv, int fdLimit) {
    // The test process's pid and a clock reading make the name unique across test processes and
    // across daemons within one process.
    logPath_ = kavra::RuntimePath("daemon-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(Clock::now().time_since_epoch().count()) + ".log");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        // An inherited KAVRA_INSTALL_DIR or LSAN_OPTIONS is dropped so that the values added below
        // are the only ones.
        if (std::strncmp(*e, "KAVRA_INSTALL_DIR=", 18) == 0 || std::strncmp(*e, "LSAN_OPTIONS=", 13) == 0) continue;
        env.emplace_back(*e);
    }
    env.push_back("KAVRA_INSTALL_DIR=" + installDir);
    UseLeakSuppressions();
    if (const char* lsan = std::getenv("LSAN_OPTIONS")) env.push_back(std::string("LSAN_OPTIONS=") + lsan);
    // The extra entries come last, after the installation directory and LSAN_OPTIONS.
    for (auto& e : extraEnv) env.push_back(e);
    std::vector<std::string> args = {KAVRA_DAEMON_BINARY};
    auto argv = Argv(args);
    // Everything the child needs is built before fork, so the child does nothing but dup2, rlimit
    // calls, execve and _exit.
    auto envp = Argv(env);
    // The descriptor closes on exec; only its copies on stdout and stderr reach the daemon. If the
    // file cannot be opened, the daemon writes to the test's own stdout and stderr.
    const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        if (fdLimit > 0) {
            rlimit rl{};
            ::getrlimit(RLIMIT_NOFILE, &rl);
            // Only the soft limit changes. A value above the hard limit makes setrlimit fail, and
            // the daemon keeps the inherited limit.
            rl.rlim_cur = static_cast<rlim_t>(fdLimit);
            ::setrlimit(RLIMIT_NOFILE, &rl);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (log >= 0) ::close(log);
}

DaemonProcess::~DaemonProcess() {
    if (pid_ > 0 && !reaped_) {
        // -1000 from stop means SIGTERM did not end the daemon within 10 s; it is then killed and
        // reaped for up to 5 s.
        if (stop(SIGTERM, 10000) == -1000) {
            ::kill(pid_, SIGKILL);
            WaitPid(pid_, 5000);
        }
    }
}

bool DaemonProcess::running() {
    if (reaped_ || pid_ <= 0) return false;
    int status = 0;
    // WNOHANG returns 0 while the child still runs. When it has ended, the status is cached here
    // so that stop and waitExit return it later.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

bool DaemonProcess::waitReady(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        // Gives up at once if the daemon has already exited, instead of retrying connections until
        // the deadline.
        if (!running()) return false;
        const int fd = Connect();
        if (fd >= 0) {
            const int work = ReadWork(fd);
            // The probe is closed with CloseProbe, so this connection no longer counts against the
            // daemon's bound when the test starts.
            CloseProbe(fd);
            // ReadWork signals failure with -1000, so any work number of 0 or more means the
            // daemon answered.
            if (work >= 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int DaemonProcess::stop(int signal, int timeoutMs) {
    // Once the daemon is reaped, no signal is sent, because the pid may already belong to another
    // process; the cached status is returned.
    if (reaped_) return status_;
    ::kill(pid_, signal);
    auto r = waitExit(timeoutMs);
    // The daemon is not marked reaped on time-out, so a later stop or waitExit can still collect
    // it.
    return r ? *r : -1000;
}

std::optional<int> DaemonProcess::waitExit(int timeoutMs) {
    if (reaped_) return status_;
    auto r = WaitPid(pid_, timeoutMs);
    if (r) {
        reaped_ = true;
        status_ = *r;
    }
    return r;
}

std::string DaemonProcess::log() const {
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int Connect() {
    const std::string path = SocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path, with its terminating NUL, must fit in sun_path; a longer path fails with -1
    // instead of being cut short.
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void CloseProbe(int fd) {
    // The daemon gives a connection's place back before it closes it: once its end is seen
    // here, the probe no longer counts against this process's bound.
    ::shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    char c;
    while (::poll(&p, 1, 5000) == 1 && ::read(fd, &c, 1) > 0) {
    }
    ::close(fd);
}

int ReadWork(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return -1000;
    int32_t work = 0;
    // The number is read in host byte order. A time-out, a short read or a closed connection all
    // give -1000.
    if (Readn(fd, &work, sizeof work) != 4) return -1000;
    return work;
}

bool SendRequest(int fd, tagPinpadDaemonParam request, int shareFd, const Bytes* sigIns, const Bytes* sigFont) {
    // The request is taken by value, so only this copy gets the flag. The flag is 1 only for a
    // descriptor above 0, so descriptor 0 counts as none.
    request.bShareSocketFd = shareFd > 0 ? 1 : 0;
    if (Writen(fd, &request, sizeof request) != static_cast<ssize_t>(sizeof request)) return false;
    if (shareFd > 0 && sendShareSocketFd(fd, shareFd) != 0) return false;
    // The order the daemon reads: struct, descriptor, then each block as a host-order u32 length
    // followed by its bytes. An absent block sends nothing, while an empty one sends only a zero
    // length.
    for (const Bytes* b : {sigIns, sigFont}) {
        if (!b) continue;
        const uint32_t n = static_cast<uint32_t>(b->size());
        if (Writen(fd, &n, 4) != 4 || (n != 0 && Writen(fd, b->data(), n) != static_cast<ssize_t>(n))) return false;
    }
    return true;
}

std::optional<Bytes> ReadReply(int fd) {
    uint32_t n = 0;
    // A reply longer than 4096 bytes is refused without reading its body; a zero-length reply
    // yields an empty Bytes.
    if (Readn(fd, &n, 4) != 4 || n > 4096) return std::nullopt;
    Bytes data(n);
    if (n != 0 && Readn(fd, data.data(), n) != static_cast<ssize_t>(n)) return std::nullopt;
    return data;
}

std::optional<uint32_t> ReadResultReply(int fd) {
    const auto reply = ReadReply(fd);
    if (!reply || reply->size() != 4) return std::nullopt;
    return ResultOf(*reply);
}

std::optional<Bytes> Exchange(tagPinpadDaemonParam request, int shareFd, const Bytes* sigIns, const Bytes* sigFont,
                              int* workOut) {
    const int fd = Connect();
    if (fd < 0) return std::nullopt;
    const int work = ReadWork(fd);
    if (workOut) *workOut = work;
    std::optional<Bytes> reply;
    // The request is sent only after a work number arrived. workOut still receives -1000 when none
    // came.
    if (work != -1000 && SendRequest(fd, request, shareFd, sigIns, sigFont)) reply = ReadReply(fd);
    ::close(fd);
    return reply;
}

uint32_t ResultOf(const Bytes& reply) {
    if (reply.size() != 4) return 0xE011FFFFu;
    // Big-endian: the bytes 00 00 01 02 give 0x00000102, that is 258.
    return uint32_t(reply[0]) << 24 | uint32_t(reply[1]) << 16 | uint32_t(reply[2]) << 8 | reply[3];
}

int CurrentWork() {
    const int fd = Connect();
    if (fd < 0) return -1000;
    const int work = ReadWork(fd);
    CloseProbe(fd);
    return work;
}

// done is evaluated before the deadline is checked, so even timeoutMs 0 tests it once.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done()) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int WaitForWork(int want, int timeoutMs) {
    int work = -1000;
    WaitUntil([&] { return (work = CurrentWork()) == want; }, timeoutMs);
    // On time-out this is the last value read, which can be -1000 when no connection was made.
    return work;
}

tagPinpadDaemonParam Request(uint32_t function, uint32_t padType, uint32_t slot) {
    tagPinpadDaemonParam r;
    r.padParam.nStructSize = 0;
    r.padParam.nUseType = padType;
    r.padParam.nSlotID = slot;
    r.padParam.nUserType = 2;
    r.padParam.nPinLenLimit1 = 6;
    r.padParam.nPinLenLimit2 = 6;
    // The pad type goes both into padParam.nUseType and into nPadType.
    r.padParam.nPadFlags = function == FUNC_PINPAD ? 2 : 0x200;
    r.nPadType = padType;
    r.nFunctionType = function;
    return r;
}

BackgroundClient::BackgroundClient(const std::vector<std::string>& args, const std::string& runAsUser) {
    UseLeakSuppressions();
    std::vector<std::string> all;
    if (!runAsUser.empty()) {
        const passwd* pw = ::getpwnam(runAsUser.c_str());
        // An unknown user name is handed to setpriv unchanged, for both the uid and the gid.
        const std::string uid = pw ? std::to_string(pw->pw_uid) : runAsUser;
        const std::string gid = pw ? std::to_string(pw->pw_gid) : runAsUser;
        // setpriv sets the real and effective uid and gid and drops the supplementary groups
        // before it runs the client.
        all = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups", "--"};
    }
    all.push_back(KAVRA_DAEMON_TESTCLIENT);
    all.insert(all.end(), args.begin(), args.end());
    auto argv = Argv(all);
    int pipeFds[2];
    // Without a pipe no child is started: pid_ stays -1, and Wait returns an empty ClientRun.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipeFds[1], 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    out_ = pipeFds[0];
}

BackgroundClient::~BackgroundClient() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // Reached only when neither Wait nor Kill collected the child, since both set pid_ to -1.
        WaitPid(pid_, 5000);
    }
    if (out_ >= 0) ::close(out_);
}

void BackgroundClient::Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    WaitPid(pid_, 5000);
    pid_ = -1;
}

ClientRun BackgroundClient::Wait(int timeoutMs) {
    ClientRun run;
    if (pid_ <= 0) return run;
    std::string output;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Reading stops at the deadline, at end of file once the client has exited, or on an
        // error.
        if (left <= 0) break;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[512];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) break;
        output.append(buf, static_cast<size_t>(n));
    }
    auto status = WaitPid(pid_, 5000);
    // A client still running 5 s after its output ended is killed, and exitCode becomes -1000.
    if (!status) {
        ::kill(pid_, SIGKILL);
        WaitPid(pid_, 5000);
    }
    pid_ = -1;
    run.exitCode = status ? *status : -1000;
    run.output = output;
    const auto at = output.rfind("result=0x");
    // 9 skips "result=0x", and the hex digits up to the first non-digit are parsed:
    // "result=0x0000002A" gives 42. The last occurrence wins.
    if (at != std::string::npos) run.result = static_cast<uint32_t>(std::strtoul(output.c_str() + at + 9, nullptr, 16));
    return run;
}

ClientRun RunClient(const std::vector<std::string>& args, const std::string& runAsUser) {
    BackgroundClient client(args, runAsUser);
    return client.Wait();
}

}  // namespace daemontest
