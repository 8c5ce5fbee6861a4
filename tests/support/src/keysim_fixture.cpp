/*
 * Starts, drives and stops one kavra-keysim service process per KeySim. TempDir makes a unique
 * directory with mkdtemp and removes it at destruction. KeySim::Impl owns one such directory as
 * the runtime directory, along with the child's pid and the previous KAVRA_RUNTIME_DIR. start
 * forks the `serve` child, and the constructor and callers then poll its control socket until a
 * request ends in 90 00. Every other operation runs a second kavra-keysim through cli, which
 * captures stdout and stderr. pid is -1 whenever no service is known to run: start requires this,
 * and stop, kill9 and waitExit set it again.
 */
#include "kavra/test/keysim_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace kavra::test {

namespace {

using namespace std::chrono_literals;

// Strips only trailing newlines, carriage returns and spaces; leading whitespace stays.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// status is the exit code, or 128 plus the signal number when a signal ended the child.
struct RunResult {
    int status = -1;
    std::string out, err;
};

// Argument vector for execv, built before fork (the child only calls exec-safe functions).
struct Argv {
    // ptrs point into store's strings, so store must not change after construction.
    std::vector<std::string> store;
    std::vector<char*> ptrs;
    explicit Argv(std::vector<std::string> args) : store(std::move(args)) {
        for (auto& s : store) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
};

// args[0] must be a path, because execv does no PATH search. A failed exec gives status 127.
RunResult RunCapture(const std::vector<std::string>& args) {
    Argv argv(args);
    int out[2], err[2];
    // On these close-on-exec pipes, the dup2 copies on 1 and 2 lose that flag, so after exec the
    // child keeps only its stdout and stderr ends.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(argv.ptrs[0], argv.ptrs.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    RunResult r;
    // Both streams are drained together so the child never blocks on a full stderr pipe while the
    // parent reads stdout. The parent closed its write ends, so each read returns 0 once the child
    // closes its own.
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !p[i].revents) continue;
            char buf[4096];
            // A hang-up without data makes read return 0, which closes that stream; poll skips
            // entries whose fd is -1.
            ssize_t n = ::read(p[i].fd, buf, sizeof(buf));
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(p[i].fd);
                p[i].fd = -1;
                --open;
            }
        }
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // For example, an exit of 0 gives 0, and SIGKILL gives 128 + 9 = 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    return r;
}

// True when the control endpoint answers a key-list request.
bool ControlAnswers(const std::string& dir) {
    std::string path = dir + "/.CRV_ORBA_XJ.sock";
    sockaddr_un addr{};
    // A path too long for sun_path counts as not answering, so start keeps trying until its 60 s
    // limit.
    if (path.size() >= sizeof(addr.sun_path)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        const uint8_t req[] = {0x00, 0x00, 0x02, 0xFF, 0xFF};
        if (::send(fd, req, sizeof(req), MSG_NOSIGNAL) == sizeof(req)) {
            pollfd p{fd, POLLIN, 0};
            uint8_t buf[16384];
            // Waits up to 5 s and makes one recv. The answer counts only when at least 5 bytes
            // arrive and the last two are 90 00.
            if (::poll(&p, 1, 5000) == 1) {
                ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
                ok = n >= 5 && buf[n - 2] == 0x90 && buf[n - 1] == 0x00;
            }
        }
    }
    ::close(fd);
    return ok;
}

// Waits for a child to end; true when it did within the limit.
bool WaitChild(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        // ECHILD also counts as ended, e.g. when the child was already reaped elsewhere.
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace

std::string KeySimBinary() {
    // An empty KAVRA_BUILD_BIN counts as unset. Without /proc/self/exe the bare name is returned,
    // which execv resolves against the working directory.
    if (const char* bin = std::getenv("KAVRA_BUILD_BIN"); bin && *bin) return std::string(bin) + "/kavra-keysim";
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "kavra-keysim";
    return (self.parent_path() / "kavra-keysim").string();
}

// The base directory is chosen from KAVRA_TEST_TMP, then TMPDIR, then /tmp, skipping empty values.
TempDir::TempDir(const std::string& prefix) {
    std::string base = "/tmp";
    if (const char* t = std::getenv("KAVRA_TEST_TMP"); t && *t) base = t;
    else if (const char* t2 = std::getenv("TMPDIR"); t2 && *t2) base = t2;
    std::string tmpl = base + "/" + prefix + "XXXXXX";
    // mkdtemp writes the generated name over the XXXXXX, so it needs a writable copy of the
    // template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Errors are ignored so that destruction never throws.
    std::filesystem::remove_all(path_, ec);
}

struct KeySim::Impl {
    // This member is constructed first, so a failing mkdtemp throws before any process or
    // environment change.
    TempDir dir{"kavra-test-"};
    pid_t pid = -1;
    std::vector<std::string> serveArgs;
    std::optional<std::string> oldRuntimeDir;
    int keyCounter = 0;
};

KeySim::KeySim() : KeySim(std::vector<std::string>{}) {}

KeySim::KeySim(std::vector<std::string> serveArgs) : impl_(new Impl) {
    impl_->serveArgs = std::move(serveArgs);
    // Only a set variable is saved; nullopt later means the destructor unsets the variable instead
    // of restoring it.
    if (const char* old = std::getenv("KAVRA_RUNTIME_DIR")) impl_->oldRuntimeDir = old;
    ::setenv("KAVRA_RUNTIME_DIR", impl_->dir.path().c_str(), 1);
    try {
        start();
    } catch (...) {
        // A throwing constructor gets no destructor call, so impl_ is freed here; its TempDir then
        // removes the directory.
        delete impl_;
        throw;
    }
}

KeySim::~KeySim() {
    // stop can throw from cli, e.g. when a pipe or fork fails. The error is dropped here, and the
    // remaining pid check kills the child.
    try {
        stop();
    } catch (...) {
    }
    if (impl_->pid > 0) {
        ::kill(impl_->pid, SIGKILL);
        WaitChild(impl_->pid, 10s);
    }
    // Restores this process's environment to what it was before construction.
    if (impl_->oldRuntimeDir)
        ::setenv("KAVRA_RUNTIME_DIR", impl_->oldRuntimeDir->c_str(), 1);
    else
        ::unsetenv("KAVRA_RUNTIME_DIR");
    delete impl_;
}

const std::string& KeySim::runtimeDir() const { return impl_->dir.path(); }
std::string KeySim::stateDir() const { return impl_->dir.path() + "/keysim-state"; }
pid_t KeySim::pid() const { return impl_->pid; }

void KeySim::start() {
    if (impl_->pid > 0) throw std::runtime_error("the virtual key service is already running");
    std::vector<std::string> args = {KeySimBinary(), "serve", "--foreground", "--runtime-dir", runtimeDir()};
    args.insert(args.end(), impl_->serveArgs.begin(), impl_->serveArgs.end());
    Argv argv(args);
    // The parent's pid is taken before fork. If the parent dies between fork and prctl, getppid
    // differs and the child exits instead of outliving the test.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The service ends with the test process, even when the test crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        ::execv(argv.ptrs[0], argv.ptrs.data());
        ::_exit(127);
    }
    impl_->pid = pid;
    // Every 5 ms, checks the control socket and whether the child already ended; the error reports
    // the raw waitpid status.
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!ControlAnswers(runtimeDir())) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            impl_->pid = -1;
            throw std::runtime_error("kavra-keysim (" + args[0] + ") ended at start, status " + std::to_string(st));
        }
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            WaitChild(pid, 10s);
            impl_->pid = -1;
            throw std::runtime_error("kavra-keysim did not answer within 60 s");
        }
        std::this_thread::sleep_for(5ms);
    }
}

void KeySim::stop() {
    if (impl_->pid <= 0) return;
    int code = 0;
    // Passing exitCode keeps a failing `stop` verb from throwing. The fallback is SIGTERM, then
    // SIGKILL after 30 s without exit.
    cli({"stop"}, &code);
    if (code != 0) ::kill(impl_->pid, SIGTERM);
    if (!WaitChild(impl_->pid, 30s)) {
        ::kill(impl_->pid, SIGKILL);
        WaitChild(impl_->pid, 10s);
    }
    impl_->pid = -1;
}

void KeySim::forgetEventOffset() {
    // Rewrites the state file without its lines that begin with "offset " and keeps every other
    // line. A missing file is read as empty and is then created empty.
    const std::string path = stateDir() + "/inserted";
    std::ifstream in(path);
    std::string kept, line;
    while (std::getline(in, line))
        if (line.rfind("offset ", 0) != 0) kept += line + "\n";
    in.close();
    // The input is closed before truncation, so all kept lines are already in memory.
    std::ofstream out(path, std::ios::trunc);
    out << kept;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

void KeySim::kill9() {
    // Does nothing when no service is known to run.
    if (impl_->pid <= 0) return;
    ::kill(impl_->pid, SIGKILL);
    WaitChild(impl_->pid, 30s);
    impl_->pid = -1;
}

int KeySim::waitExit() {
    if (impl_->pid <= 0) throw std::runtime_error("the virtual key service is not running");
    int st = 0;
    pid_t r;
    // Blocks with no time limit, and maps the status as RunCapture does. pid is reset even when
    // waitpid fails.
    while ((r = ::waitpid(impl_->pid, &st, 0)) < 0 && errno == EINTR) {
    }
    impl_->pid = -1;
    if (r < 0) throw std::runtime_error("waitpid failed");
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

std::string KeySim::cli(const std::vector<std::string>& args, int* exitCode) const {
    // The runtime directory is passed on the command line, not through the environment. stderr
    // appears only in the error message, and stdout is returned untrimmed.
    std::vector<std::string> full = {KeySimBinary(), "--runtime-dir", runtimeDir()};
    full.insert(full.end(), args.begin(), args.end());
    RunResult r = RunCapture(full);
    if (exitCode) {
        *exitCode = r.status;
    } else if (r.status != 0) {
        std::string cmd;
        for (auto& a : args) cmd += " " + a;
        throw std::runtime_error("kavra-keysim" + cmd + ": exit " + std::to_string(r.status) + ": " + Trim(r.err));
    }
    return r.out;
}

std::string KeySim::createKey(const KeyOptions& o, const std::string& name) {
    // Unnamed keys get key1.db, key2.db and so on from a per-KeySim counter. A given name is
    // placed inside the state directory, and the counter does not change.
    std::string file = stateDir() + "/" + (name.empty() ? "key" + std::to_string(++impl_->keyCounter) + ".db" : name);
    // Model, confirm and auto policy are always passed. The other options are passed only when
    // they differ from their defaults: an empty string, false, a zero delay or a negative memory
    // size leaves them out.
    std::vector<std::string> args = {"key", "create", file, "--model", o.model, "--confirm", o.confirm,
                                     "--auto", o.autoPress};
    if (!o.serial.empty()) args.insert(args.end(), {"--serial", o.serial});
    if (!o.label.empty()) args.insert(args.end(), {"--label", o.label});
    if (!o.userPin.empty()) args.insert(args.end(), {"--user-pin", o.userPin});
    if (!o.adminPin.empty()) args.insert(args.end(), {"--admin-pin", o.adminPin});
    if (o.digestMode) args.push_back("--digest-mode");
    if (o.autoDelayMs > 0) args.insert(args.end(), {"--auto-delay-ms", std::to_string(o.autoDelayMs)});
    if (o.publicMemory >= 0) args.insert(args.end(), {"--public-memory", std::to_string(o.publicMemory)});
    if (o.privateMemory >= 0) args.insert(args.end(), {"--private-memory", std::to_string(o.privateMemory)});
    cli(args);
    return file;
}

uint32_t KeySim::insert(const std::string& file) {
    std::string out = Trim(cli({"insert", file}));
    try {
        // stoul reads leading digits after any leading whitespace, so text after the number is
        // ignored; output with no number throws.
        return static_cast<uint32_t>(std::stoul(out));
    } catch (const std::exception&) {
        throw std::runtime_error("kavra-keysim insert: unexpected output: " + out);
    }
}

uint32_t KeySim::createAndInsert(const KeyOptions& options) { return insert(createKey(options)); }

void KeySim::remove(uint32_t slot) { cli({"remove", std::to_string(slot)}); }

void KeySim::press(uint32_t slot, bool ok) { cli({"press", std::to_string(slot), ok ? "ok" : "cancel"}); }

void KeySim::setAuto(uint32_t slot, const std::string& policy, int delayMs) {
    cli({"auto", std::to_string(slot), policy, "--delay-ms", std::to_string(delayMs)});
}

std::string KeySim::status(uint32_t slot) const { return Trim(cli({"status", std::to_string(slot)})); }

uint64_t KeySim::commands(uint32_t slot) const {
    const std::string s = status(slot);
    const std::string tag = "\"commands\":";
    const size_t at = s.find(tag);
    if (at == std::string::npos) throw std::runtime_error("no command count in: " + s);
    // The JSON is not parsed: the number after the first "commands": in the text is used. For
    // example, {"slot":1,"commands":42} gives 42.
    return std::stoull(s.substr(at + tag.size()));
}

void KeySim::fault(uint32_t slot, const std::vector<std::string>& args) {
    // The extra arguments follow the slot number.
    std::vector<std::string> full = {"fault", std::to_string(slot)};
    full.insert(full.end(), args.begin(), args.end());
    cli(full);
}

}  // namespace kavra::test
