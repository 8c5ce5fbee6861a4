// kavra-keysim: the virtual key service and its command-line program.
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "admin_protocol.h"
#include "card.h"
#include "endpoint_claim.h"
#include "kavra/program_info.h"
#include "kavra/settings.h"
#include "kavra/user_dirs.h"
#include "service.h"
#include "sqlite_store.h"

namespace {

using namespace kavra::keysim::service;

// Handed to kavra::AnswerInfoOptions in main together with the program name; the verbs and options
// it lists are the ones that Run, Serve and KeyCreate parse below, while the remaining verbs are
// checked only for their argument count here and passed on to the service.
constexpr const char* kUsage = R"(usage: kavra-keysim [--runtime-dir DIR] VERB [ARGS]

The virtual key service: emulates the device service and its keys on Unix sockets in
the runtime directory (--runtime-dir, else $KAVRA_RUNTIME_DIR, else /tmp).

verbs:
  serve [--state-dir DIR] [--foreground] [--idle-timeout-ms N] [--max-connections N]
        run the service. State (lock, log, inserted keys) lives in DIR, by default
        keysim-state in the user's own directory (the runtime directory when one is
        named, else $XDG_RUNTIME_DIR, else /tmp/kavra-<uid>). The device service's
        sockets are one set per machine: a service of another user that holds them, or
        left them behind, is named and this one does not start.
        Without --foreground it detaches once ready. At the connection limit (default
        1024) a new client takes the place of the one idle longest.
        Keys inserted when the service stops are inserted again when it restarts
        (in the same slots); the verified PIN state never survives a restart.
  key create FILE [--model Q731..Q735] [--serial TEXT] [--label TEXT]
        [--user-pin PIN] [--admin-pin PIN] [--digest-mode]
        [--confirm none|sign|pin|all] [--auto ok|cancel|none] [--auto-delay-ms N]
        [--public-memory BYTES] [--private-memory BYTES]
        create a virtual key file (no service needed); FILE must not exist
  insert FILE                 insert a key; prints its slot number
  remove SLOT                 remove the key of a slot
  list                        one line per key: slot, serial, label, file
  press SLOT ok|cancel        press a button of the key
  auto SLOT ok|cancel|none [--delay-ms N]
                              automatic button policy
  status SLOT                 the key's state as JSON
  fault SLOT status SW|delay MS|drop|remove [--match HEX] [--after N] [--times N]
  fault SLOT clear|list       fault injection on the key's endpoint
                              (--times 0: every matching request; default 1)
  stop                        stop the service

options:
  --runtime-dir DIR   runtime directory of the sockets (default $KAVRA_RUNTIME_DIR, else /tmp)
)";

// Kept apart from other errors so that main can answer a malformed command line with exit status 2
// instead of 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Accepts only a whole decimal string inside [min, max]: for "12x", from_chars stops at 'x' so p
// falls short of the end; "-5" with min 0 fails the range test; a value too large for long sets ec
// to result_out_of_range.
long ParseNumber(const std::string& s, const std::string& what, long min, long max) {
    long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < min || v > max)
        throw UsageError("bad " + what + ": " + s);
    return v;
}

// Advances `i` past the value it returns, so the caller's loop skips it; with a = {"serve",
// "--state-dir"} and i = 1, 2 >= 2 throws.
std::string Next(const std::vector<std::string>& a, size_t& i) {
    if (i + 1 >= a.size()) throw UsageError("missing value after " + a[i]);
    return a[++i];
}

// A refusal by the service becomes a runtime_error carrying the service's own text, which main
// prints with exit status 1.
std::string AdminOrThrow(const std::string& dir, const std::vector<std::string>& args) {
    admin::Result r = admin::Call(dir, args);
    if (!r.ok) throw std::runtime_error(r.text);
    return r.text;
}

// ---- serve ---------------------------------------------------------------------

int Serve(const std::string& runtimeDir, const std::vector<std::string>& a) {
    ServiceConfig cfg;
    cfg.runtimeDir = runtimeDir;
    bool foreground = false;
    // The setting only supplies the default: a later --idle-timeout-ms in the loop below
    // overwrites it; both are bounded to 1 ms .. 86400000 ms.
    cfg.idleTimeoutMs = static_cast<int>(ParseNumber(kavra::Setting("KAVRA_KEYSIM_IDLE_TIMEOUT_MS", "120000"),
                                                     "idle time-out", 1, 86400000));
    // Starts at 1 because a[0] is the verb "serve".
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "--state-dir") cfg.stateDir = Next(a, i);
        else if (a[i] == "--foreground") foreground = true;
        else if (a[i] == "--idle-timeout-ms") cfg.idleTimeoutMs = static_cast<int>(ParseNumber(Next(a, i), "idle time-out", 1, 86400000));
        else if (a[i] == "--max-connections") cfg.maxConnections = static_cast<size_t>(ParseNumber(Next(a, i), "connection limit", 1, 1000000));
        else throw UsageError("serve: unknown option " + a[i]);
    }
    // Reached only when --state-dir was not given.
    if (cfg.stateDir.empty()) {
        // The state is the user's own: never another user's leftover directory.
        if (const std::string problem = kavra::PrepareUserRuntimeDir(); !problem.empty())
            throw std::runtime_error(problem);
        cfg.stateDir = kavra::UserRuntimePath("keysim-state");
    }
    ::umask(077);
    ::signal(SIGPIPE, SIG_IGN);

    // The child writes "ok" or its error text into ready[1]; the parent reads ready[0] until end
    // of file.
    int ready[2] = {-1, -1};
    if (!foreground) {
        // Detach: the parent returns once the child is serving (or reports its error).
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        // The parent closes its copy of the write end so that its read loop sees end of file once
        // the child closes its end or exits.
        if (pid > 0) {
            ::close(ready[1]);
            std::string msg;
            char c[256];
            ssize_t n;
            while ((n = ::read(ready[0], c, sizeof(c))) > 0) msg.append(c, static_cast<size_t>(n));
            // Only the exact text "ok" counts as a started service; anything else, or nothing when
            // the child died silently, is thrown as the error.
            if (msg == "ok") return 0;
            throw std::runtime_error(msg.empty() ? "the service failed to start" : msg);
        }
        ::close(ready[0]);
        ::setsid();
        // The child leaves the terminal's session and points stdin and stdout at /dev/null; stderr
        // stays inherited until the log file replaces it below.
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::close(devnull);
        }
    }

    // Signals are taken by one thread; the others never see them.
    sigset_t set;
    // Blocked before the Service exists, so every thread it starts inherits the mask and these
    // signals reach this process only through the sigtimedwait below.
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    Service service(cfg);
    try {
        // Done here before start() so that the state directory exists for the log file before
        // stderr is redirected; start() performs the same checks again.
        if (!foreground) {
            EnsureRuntimeDir(cfg.runtimeDir);
            ClaimEndpoints(cfg.runtimeDir);  // a refused start makes no state directory
            EnsurePrivateDir(cfg.stateDir);
            std::string logPath = cfg.stateDir + "/keysim.log";
            // O_NOFOLLOW refuses a symbolic link at the log path; when the open fails stderr
            // simply stays the inherited one.
            int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (logFd >= 0) {
                ::dup2(logFd, 2);
                ::close(logFd);
            }
        }
        service.start();
    } catch (const std::exception& e) {
        // The detached child reports the failure through the pipe for the parent to throw, then
        // ends with _exit(1) at once instead of unwinding.
        if (!foreground) {
            std::string msg = e.what();
            [[maybe_unused]] ssize_t n = ::write(ready[1], msg.data(), msg.size());
            ::close(ready[1]);
            _exit(1);
        }
        // In the foreground the error goes up to main, which prints it with exit status 1.
        throw;
    }
    if (!foreground) {
        // Exactly the two bytes the parent compares against.
        [[maybe_unused]] ssize_t n = ::write(ready[1], "ok", 2);
        ::close(ready[1]);
    }

    // Lets the signal thread end when run() returns for another reason, such as an admin stop.
    std::atomic<bool> done{false};
    std::thread signals([&] {
        // A 200 ms wait, so the thread notices `done` at most that long after run() returns.
        timespec ts{0, 200 * 1000 * 1000};
        while (!done) {
            // sigtimedwait returns the signal number, or -1 on time-out or interruption, in which
            // case the loop checks `done` and waits again.
            int sig = ::sigtimedwait(&set, nullptr, &ts);
            if (sig > 0) {
                service.requestStop();
                return;
            }
        }
    });
    service.run();
    done = true;
    signals.join();
    return 0;
}

// ---- key create ----------------------------------------------------------------

int KeyCreate(const std::vector<std::string>& a) {
    // a[0] is "key"; the only subverb is "create", and FILE is required.
    if (a.size() < 3 || a[1] != "create") throw UsageError("usage: key create FILE [options]");
    kavra::keysim::ProvisionOptions o;
    const std::string file = a[2];
    // Its destructor overwrites both PIN buffers on every way out of this function, including the
    // UsageErrors thrown while parsing.
    struct Wipe {
        kavra::keysim::ProvisionOptions& o;
        ~Wipe() {
            if (o.userPin) OPENSSL_cleanse(o.userPin->data(), o.userPin->size());
            if (o.adminPin) OPENSSL_cleanse(o.adminPin->data(), o.adminPin->size());
        }
    } wipe{o};
    for (size_t i = 3; i < a.size(); ++i) {
        const std::string& opt = a[i];
        if (opt == "--model") {
            o.model = Next(a, i);
            if (o.model != "Q731" && o.model != "Q732" && o.model != "Q733" && o.model != "Q734" && o.model != "Q735")
                throw UsageError("unknown model " + o.model + " (Q731..Q735)");
        } else if (opt == "--serial") {
            o.serial = Next(a, i);
            // size() counts bytes, so the 16 and 32 limits are byte limits for non-ASCII text.
            if (o.serial.size() > 16) throw UsageError("a serial number has at most 16 characters");
        } else if (opt == "--label") {
            o.label = Next(a, i);
            if (o.label.size() > 32) throw UsageError("a label has at most 32 bytes");
        } else if (opt == "--user-pin") {
            o.userPin = Next(a, i);
        } else if (opt == "--admin-pin") {
            o.adminPin = Next(a, i);
        } else if (opt == "--digest-mode") {
            o.digestMode = true;
        } else if (opt == "--confirm") {
            o.confirm = Next(a, i);
            if (o.confirm != "none" && o.confirm != "sign" && o.confirm != "pin" && o.confirm != "all")
                throw UsageError("--confirm: none, sign, pin or all");
        } else if (opt == "--auto") {
            o.autoPress = Next(a, i);
            if (o.autoPress != "ok" && o.autoPress != "cancel" && o.autoPress != "none")
                throw UsageError("--auto: ok, cancel or none");
        } else if (opt == "--auto-delay-ms") {
            o.autoDelayMs = static_cast<int>(ParseNumber(Next(a, i), "delay", 0, 3600000));
        } else if (opt == "--public-memory") {
            // 1L << 30 is 1073741824 bytes.
            o.publicMemory = ParseNumber(Next(a, i), "memory size", 0, 1L << 30);
        } else if (opt == "--private-memory") {
            o.privateMemory = ParseNumber(Next(a, i), "memory size", 0, 1L << 30);
        } else {
            throw UsageError("key create: unknown option " + opt);
        }
    }
    struct stat st {};
    // lstat also counts a dangling symbolic link as an existing file.
    if (::lstat(file.c_str(), &st) == 0) throw std::runtime_error(file + ": exists");
    // On failure the key file and SQLite's "-wal" and "-shm" side files at the same path are
    // unlinked before the error goes on.
    try {
        SqliteStore store(file, SqliteStore::Mode::CreateNew);
        kavra::keysim::Card::Provision(store, o);
    } catch (const std::exception&) {
        // Leave no half-made key behind.
        ::unlink(file.c_str());
        ::unlink((file + "-wal").c_str());
        ::unlink((file + "-shm").c_str());
        throw;
    }
    return 0;
}

// "--runtime-dir DIR" and "--runtime-dir=DIR" are taken from anywhere in the arguments; the rest
// keep their order in `a`.
int Run(std::vector<std::string> args) {
    std::string runtimeDir;
    std::vector<std::string> a;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--runtime-dir") {
            runtimeDir = Next(args, i);
        } else if (args[i].rfind("--runtime-dir=", 0) == 0) {
            // 14 is the length of "--runtime-dir=".
            runtimeDir = args[i].substr(14);
        } else {
            a.push_back(args[i]);
        }
    }
    // Trailing slashes are stripped except a lone "/" ("/run/x//" becomes "/run/x"), and the value
    // is exported so kavra::RuntimeDir below resolves to it.
    if (!runtimeDir.empty()) {
        while (runtimeDir.size() > 1 && runtimeDir.back() == '/') runtimeDir.pop_back();
        ::setenv(kavra::kRuntimeDirVar, runtimeDir.c_str(), 1);
    }
    runtimeDir = kavra::RuntimeDir();
    if (a.empty()) throw UsageError("missing verb (see --help)");

    const std::string& verb = a[0];
    if (verb == "serve") return Serve(runtimeDir, a);
    if (verb == "key") return KeyCreate(a);
    if (verb == "insert") {
        if (a.size() != 2) throw UsageError("usage: insert FILE");
        // Resolved here so the service, whatever its own working directory, opens the same file
        // the user named.
        char* real = ::realpath(a[1].c_str(), nullptr);
        if (!real) throw std::runtime_error(a[1] + ": " + std::strerror(errno));
        std::string file(real);
        std::free(real);
        std::cout << AdminOrThrow(runtimeDir, {"insert", file}) << "\n";
        return 0;
    }
    if (verb == "remove" || verb == "status") {
        if (a.size() != 2) throw UsageError("usage: " + verb + " SLOT");
        std::string out = AdminOrThrow(runtimeDir, a);
        // remove answers with empty text, so nothing is printed for it.
        if (!out.empty()) std::cout << out << "\n";
        return 0;
    }
    if (verb == "list") {
        if (a.size() != 1) throw UsageError("usage: list");
        std::cout << AdminOrThrow(runtimeDir, a);
        return 0;
    }
    if (verb == "press") {
        if (a.size() != 3) throw UsageError("usage: press SLOT ok|cancel");
        AdminOrThrow(runtimeDir, a);
        return 0;
    }
    if (verb == "auto") {
        // The service is always sent four arguments: without --delay-ms the delay is "0".
        std::string delay = "0";
        if (a.size() == 5 && a[3] == "--delay-ms") delay = std::to_string(ParseNumber(a[4], "delay", 0, 3600000));
        else if (a.size() != 3) throw UsageError("usage: auto SLOT ok|cancel|none [--delay-ms N]");
        AdminOrThrow(runtimeDir, {"auto", a[1], a[2], delay});
        return 0;
    }
    if (verb == "fault") {
        // Everything after the verb goes to the service unchecked; the service parses the fault
        // rule.
        if (a.size() < 3) throw UsageError("usage: fault SLOT status SW|delay MS|drop|remove|clear|list [options]");
        std::cout << AdminOrThrow(runtimeDir, a);
        return 0;
    }
    if (verb == "stop") {
        if (a.size() != 1) throw UsageError("usage: stop");
        AdminOrThrow(runtimeDir, a);
        // Return once the endpoints are gone, so a script can start a new service at once.
        for (int i = 0; i < 200 && ::access(AdminPath(runtimeDir).c_str(), F_OK) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return 0;
    }
    throw UsageError("unknown verb " + verb + " (see --help)");
}

}  // namespace

// Exit status 0 on success, 2 for usage errors, 1 for any other error.
int main(int argc, char** argv) {
    if (const auto rc = kavra::AnswerInfoOptions(argc, argv, "kavra-keysim", kUsage)) return *rc;
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return Run(std::move(args));
    } catch (const UsageError& e) {
        std::cerr << "kavra-keysim: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "kavra-keysim: " << e.what() << "\n";
        return 1;
    }
}
