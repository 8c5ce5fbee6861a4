/*
 * Runs the virtual key service: two Listener threads accept connections on the admin and control
 * sockets, and spawn() queues each one for a pool of worker threads that grows when every worker
 * is busy and shrinks after 30 s without work. Each inserted key gets its own listening socket and
 * KeyLoop thread; keys_ maps slots to keys, loops_ keeps loop threads until reap() joins them, and
 * the inserted list with the event offset is saved in the state directory. Every connection
 * records a phase and when it began under connMu_, which admit_locked uses to evict the client
 * idle longest and watchdog uses to log stuck ones. start() must come before run(), which ends in
 * shutdownAll().
 */
#include "service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "admin_protocol.h"
#include "card.h"
#include "endpoint_claim.h"
#include "endpoint_io.h"
#include "faults.h"
#include "kavra/user_dirs.h"
#include "key_loop.h"
#include "sqlite_store.h"
#include "virtual_key.h"

namespace kavra::keysim::service {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds on the monotonic clock; only differences between two values mean anything.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// A worker takes a queued connection at once (a new one is started when all are busy),
// and answering a control or admin request takes no time the client controls: longer
// than this is worth a line in the log.
constexpr int64_t kQueuedTooLongMs = 1000;
constexpr int64_t kAnsweringTooLongMs = 1000;
// A client that has not read a reply for this long is logged (it is dropped after the
// idle time-out, or earlier when its place is needed).
constexpr int64_t kWritingTooLongMs = 10000;

// The card's status object with the key endpoint's request count added as "commands".
std::string WithCommandCount(std::string json, uint64_t commands) {
    // Text not ending in '}' is returned unchanged; {"a":1} with 5 commands becomes
    // {"a":1,"commands":5}.
    if (json.empty() || json.back() != '}') return json;
    json.pop_back();
    json += ",\"commands\":" + std::to_string(commands) + "}";
    return json;
}

// True when the peer has closed its end (or the socket failed).
bool PeerGone(int fd) {
    // A zero time-out, so it never blocks; a failed poll counts as the peer still being there.
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

enum class ReadStatus { Ok, Closed, Timeout, TooLong };

using Framer = std::function<std::optional<size_t>(const uint8_t*, size_t)>;

// Reads until `buf` holds one complete request, which is moved to `request`. Bytes of a
// following request stay in `buf`. The idle time-out restarts with every byte received.
ReadStatus ReadRequest(int fd, Bytes& buf, const Framer& frame, Bytes& request) {
    uint8_t tmp[16384];
    for (;;) {
        if (!buf.empty()) {
            std::optional<size_t> n = frame(buf.data(), buf.size());
            // A framer result of nullopt means the header is still incomplete; a declared length
            // of 0 or above kMaxRequest is refused before waiting for the rest.
            if (n && (*n == 0 || *n > kMaxRequest)) return ReadStatus::TooLong;
            if (n && *n <= buf.size()) {
                request.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
                buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
                return ReadStatus::Ok;
            }
            // Bytes past the largest request can never complete one.
            if (buf.size() >= kMaxRequest) return ReadStatus::TooLong;
        }
        // The socket's receive time-out (SetIdleTimeout) bounds the wait: one system call
        // per read keeps the round trip short.
        size_t room = std::min(sizeof(tmp), kMaxRequest + 1 - buf.size());
        // The size of each read is capped so `buf` never grows past kMaxRequest + 1 bytes.
        ssize_t got = ::recv(fd, tmp, room, 0);
        if (got < 0 && errno == EINTR) continue;
        // EAGAIN here is the socket's receive time-out running out, not a non-blocking socket; a
        // return of 0 is an orderly close by the client.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadStatus::Timeout;
        if (got <= 0) return ReadStatus::Closed;
        buf.insert(buf.end(), tmp, tmp + got);
    }
}

// Layout: type byte, big-endian 16-bit data length, the data, then bytes 0x90 0x00; type 0x07 with
// 4 data bytes gives 07 00 04 d d d d 90 00, nine bytes.
Bytes ControlReply(uint8_t type, std::span<const uint8_t> data) {
    Bytes r;
    r.push_back(type);
    PutBe16(r, static_cast<uint16_t>(data.size()));
    r.insert(r.end(), data.begin(), data.end());
    r.push_back(0x90);
    r.push_back(0x00);
    return r;
}

// One to nine decimal digits, so the largest value 999999999 fits in uint32_t; zero is refused
// because slots start at 1, while "007" gives 7.
uint32_t ParseSlot(const std::string& s) {
    uint32_t v = 0;
    if (s.empty() || s.size() > 9) throw std::runtime_error("bad slot number: " + s);
    for (char c : s) {
        if (c < '0' || c > '9') throw std::runtime_error("bad slot number: " + s);
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v == 0) throw std::runtime_error("bad slot number: " + s);
    return v;
}

// Binds a listening socket at `path`, user-only. A stale socket file is replaced.
Fd BindListener(const std::string& path) {
    sockaddr_un addr{};
    // sun_path must also hold the terminating NUL, hence >=.
    if (path.size() >= sizeof(addr.sun_path)) throw std::runtime_error(path + ": path too long");
    struct stat st {};
    // Only an existing socket file is replaced; a regular file, directory or symbolic link at the
    // path makes the bind fail with an error.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + ": exists and is not a socket");
        ::unlink(path.c_str());
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw std::runtime_error(Errno("socket"));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The 077 umask makes bind create the socket file without group or other rights, before chmod
    // sets 0600; the previous umask is restored whatever bind returns.
    mode_t old = ::umask(077);
    int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::umask(old);
    if (rc != 0) throw std::runtime_error(Errno(path));
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        ::unlink(path.c_str());
        throw std::runtime_error(Errno(path));
    }
    return fd;
}

}  // namespace

// ---- listener ------------------------------------------------------------------

// A listening socket with its accept thread; stop() wakes the thread, joins it and
// removes the socket file.
class Listener {
public:
    // The accept thread starts last, in the constructor body, so loop() sees every member
    // initialised; if eventfd fails the freshly bound socket file is unlinked because no stop()
    // will ever run for it.
    Listener(const std::string& path, std::function<void(Fd)> onAccept)
        : path_(path), fd_(BindListener(path)), wake_(::eventfd(0, EFD_CLOEXEC)), onAccept_(std::move(onAccept)) {
        if (!wake_) {
            ::unlink(path_.c_str());
            throw std::runtime_error(Errno("eventfd"));
        }
        thread_ = std::thread([this] { loop(); });
    }
    ~Listener() { stop(); }

    // Safe to call from several threads (a removal racing the service's shutdown).
    void stop() {
        // The mutex plus the joinable test make a second or concurrent stop() a no-op instead of a
        // second join.
        std::lock_guard lock(stopMu_);
        if (thread_.joinable()) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof(one));
            thread_.join();
            ::unlink(path_.c_str());
        }
    }

private:
    void loop() {
        for (;;) {
            pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            int r = ::poll(p, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // A readable eventfd is checked before accepting, so connections still pending when
            // stop() writes to it are not accepted.
            if (p[1].revents) return;
            if (p[0].revents & POLLIN) {
                // Accept errors other than running out of descriptors are ignored and the loop
                // polls again.
                int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    onAccept_(Fd(c));
                } else if (errno == EMFILE || errno == ENFILE) {
                    // Out of descriptors: back off rather than spin.
                    ::poll(nullptr, 0, 50);
                }
            }
        }
    }

    std::string path_;
    Fd fd_;
    Fd wake_;
    std::function<void(Fd)> onAccept_;
    std::mutex stopMu_;
    std::thread thread_;
};

// ---- service -------------------------------------------------------------------

std::string DefaultStateDir(const std::string& runtimeDir) { return runtimeDir + "/keysim-state"; }

// An existing path is accepted only if lstat shows a real directory (a symbolic link is refused)
// owned by the effective user; group and other permission bits are then cleared.
void EnsurePrivateDir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return;
    if (errno != EEXIST) throw std::runtime_error(Errno(dir));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) throw std::runtime_error(Errno(dir));
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error(dir + ": not a directory");
    if (st.st_uid != ::geteuid())
        throw std::runtime_error(dir + ": owned by another user, " + kavra::DescribeUser(st.st_uid));
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) throw std::runtime_error(Errno(dir));
}

// stat follows symbolic links and the owner and mode of an existing directory are not checked; any
// mkdir failure, not only EEXIST, falls through to the stat test.
void EnsureRuntimeDir(const std::string& dir) {
    // A shared directory such as /tmp is used as it is: never re-moded or claimed.
    if (::mkdir(dir.c_str(), 0700) == 0) return;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) throw std::runtime_error(Errno(dir));
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error(dir + ": not a directory");
}

Service::Service(ServiceConfig config) : cfg_(std::move(config)) {
    // Used only when the configuration names no state directory; main always fills it in.
    if (cfg_.stateDir.empty()) cfg_.stateDir = DefaultStateDir(cfg_.runtimeDir);
}

Service::~Service() {
    if (started_) shutdownAll();
}

void Service::log(const std::string& line) {
    // A configured log callback replaces the stderr output entirely; otherwise logMu_ keeps lines
    // written by different threads from interleaving.
    if (cfg_.log) {
        cfg_.log(line);
        return;
    }
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char ts[32];
    std::strftime(ts, sizeof(ts), "%F %T", &tm);
    std::lock_guard lock(logMu_);
    std::fprintf(stderr, "[kavra-keysim %s] %s\n", ts, line.c_str());
    std::fflush(stderr);
}

// Something answering on the control socket means a device service already runs here, so nothing
// is created.
void Service::start() {
    EnsureRuntimeDir(cfg_.runtimeDir);
    if (ConnectUnix(ControlPath(cfg_.runtimeDir)))
        throw std::runtime_error("a device service is already running in " + cfg_.runtimeDir);
    // Another user's service, or its leftovers, in a shared directory such as /tmp; a
    // refused start makes nothing.
    ClaimEndpoints(cfg_.runtimeDir);
    EnsurePrivateDir(cfg_.stateDir);
    std::string lockPath = cfg_.stateDir + "/keysim.lock";
    lock_ = Fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_) throw std::runtime_error(Errno(lockPath));
    // LOCK_NB makes a second service on the same state directory fail at once; the lock lasts as
    // long as lock_ stays open.
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0)
        throw std::runtime_error("another virtual key service already uses " + cfg_.stateDir);

    // Set before the listeners start so that the destructor's shutdownAll also cleans up after a
    // step below throws.
    started_ = true;
    // The control endpoint comes last: once it answers, every other endpoint is there.
    admin_ = std::make_unique<Listener>(AdminPath(cfg_.runtimeDir), [this](Fd fd) {
        spawn(std::move(fd), [this](Conn& c) { serveAdmin(c); });
    });
    loadInserted();
    control_ = std::make_unique<Listener>(ControlPath(cfg_.runtimeDir), [this](Fd fd) {
        spawn(std::move(fd), [this](Conn& c) { serveControl(c); });
    });
    log("serving in " + cfg_.runtimeDir + " (state " + cfg_.stateDir + ")");
}

// stopMu_ is released around reap and watchdog, which take mu_ and connMu_ and write the log; the
// 1 s wait sets how often they run.
void Service::run() {
    std::unique_lock lock(stopMu_);
    while (!stopping_) {
        stopCv_.wait_for(lock, std::chrono::seconds(1));
        lock.unlock();
        reap();
        watchdog();
        lock.lock();
    }
    lock.unlock();
    shutdownAll();
}

void Service::requestStop() {
    {
        // Set under stopMu_ so that run() or sleepUnlessStopping cannot check stopping_ and then
        // miss the notification before it starts waiting.
        std::lock_guard lock(stopMu_);
        stopping_ = true;
    }
    stopCv_.notify_all();
}

bool Service::sleepUnlessStopping(int ms) {
    std::unique_lock lock(stopMu_);
    // wait_for with a predicate returns true when stopping_ became true, which is reported as
    // false; a service already stopping returns false at once.
    return !stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void Service::shutdownAll() {
    if (!started_) return;
    started_ = false;
    stopping_ = true;
    stopCv_.notify_all();
    // Listeners go first so no new admin or control connection arrives while the rest is torn
    // down.
    if (control_) control_->stop();
    if (admin_) admin_->stop();
    // This copy keeps every key object alive until the end of shutdown, after keys_ is cleared.
    std::vector<std::shared_ptr<VirtualKey>> keys;
    {
        std::lock_guard lock(mu_);
        for (auto& [slot, key] : keys_) keys.push_back(key);
    }
    std::list<std::shared_ptr<VirtualKey>> loops;
    {
        std::lock_guard lock(mu_);
        loops.swap(loops_);
    }
    // Every key loop is told to stop and woken before any is joined, so the loops wind down
    // together rather than one after another.
    for (auto& key : loops) {
        key->loopStop = true;
        key->signal();
    }
    for (auto& key : loops)
        if (key->thread.joinable()) key->thread.join();
    loops.clear();
    std::list<std::unique_ptr<Worker>> workers;
    {
        std::lock_guard lock(connMu_);
        // Shutting the sockets down makes the workers' blocked reads and writes return; clearing
        // pending_ drops the connections no worker has taken yet.
        for (auto& c : conns_) ::shutdown(c->fd.get(), SHUT_RDWR);
        pending_.clear();
        workers.swap(workers_);
    }
    workCv_.notify_all();
    // Wakes control connections blocked waiting for an event, whose wait checks stopping_.
    events_.wakeAll();
    for (auto& w : workers)
        if (w->thread.joinable()) w->thread.join();
    workers.clear();
    {
        std::lock_guard lock(connMu_);
        conns_.clear();
        evicted_ = 0;
    }
    {
        std::lock_guard lock(mu_);
        // Saved before keys_ is cleared, so the file still lists the inserted keys for the next
        // start.
        saveInserted_locked();   // with the last event offset
        keys_.clear();           // the list stays: a restarted service re-inserts the keys
    }
    keys.clear();
    log("stopped");
}

void Service::Conn::enter(Phase p) {
    sinceMs = NowMs();
    phase = p;
}

// sinceMs deliberately keeps the value set when the connection entered Writing.
void Service::Conn::readAfterReply() {
    // Idle since its reply started out, not since this thread ran again: the client may
    // have had the reply and another client been served meanwhile, and the one idle
    // longest must be the one whose reply went out first.
    phase = Phase::Reading;
}

void Service::spawn(Fd fd, std::function<void(Conn&)> handler) {
    // Called before connMu_ is taken because reap() takes connMu_ itself.
    reap();
    std::lock_guard lock(connMu_);
    if (stopping_) return;
    // A connection refused here, or when stopping, is not kept anywhere.
    if (!admit_locked()) {
        log("too many connections; refusing one");
        return;
    }
    SetIdleTimeout(fd.get(), cfg_.idleTimeoutMs);
    auto conn = std::make_shared<Conn>();
    conn->fd = std::move(fd);
    conn->handler = std::move(handler);
    conn->enter(Phase::Queued);
    conns_.push_back(conn);
    // Each new connection is in conns_ for its whole life, and in pending_ only until a worker
    // takes it.
    pending_.push_back(std::move(conn));
    // A waiting worker takes it; a new thread only when every worker is busy, so a
    // connection never waits behind a long one (an event waiter holds its worker).
    if (pending_.size() > idleWorkers_) {
        auto w = std::make_unique<Worker>();
        Worker* raw = w.get();
        raw->thread = std::thread([this, raw] { workerLoop(*raw); });
        workers_.push_back(std::move(w));
    } else {
        workCv_.notify_one();
    }
}

bool Service::admit_locked() {
    // Evicted connections are still in conns_ until their worker removes them, so they are
    // subtracted; with a limit of 1024, 1000 connections, 10 of them evicted and 34 key
    // connections, 1024 is not below 1024 and one client is evicted.
    if (conns_.size() - evicted_ + keyConns_ < cfg_.maxConnections) return true;
    // The connection idle longest: one waiting for a request (or the rest of one), or
    // for its client to read a reply. Event waiters and queued connections stay.
    Conn* oldest = nullptr;
    for (auto& c : conns_) {
        const Phase p = c->phase;
        if (c->evicted || (p != Phase::Reading && p != Phase::Writing)) continue;
        if (!oldest || c->sinceMs < oldest->sinceMs) oldest = c.get();
    }
    // No candidate (every connection queued, answering or waiting for an event) means the new
    // connection is refused.
    if (!oldest) return false;
    oldest->evicted = true;
    // Stays counted until workerLoop removes the connection and decrements evicted_.
    ++evicted_;
    // Its worker sees the end of the connection and lets it go.
    ::shutdown(oldest->fd.get(), SHUT_RDWR);
    log("too many connections; closing the one idle longest (" + std::to_string((NowMs() - oldest->sinceMs) / 1000) +
        " s)");
    return true;
}

// Called by key loops, which share the same limit and lock with the worker connections.
bool Service::admitKeyConnection() {
    std::lock_guard lock(connMu_);
    return !stopping_ && admit_locked();
}

void Service::watchdog() {
    // Indexed by the Phase value, which also indexes `count` below.
    static constexpr const char* kPhaseNames[] = {"queued", "reading", "answering", "writing", "waiting for an event"};
    const int64_t now = NowMs();
    std::vector<std::string> lines;
    bool queuedTooLong = false;
    {
        std::lock_guard lock(connMu_);
        size_t count[5] = {};
        for (auto& c : conns_) {
            const Phase p = c->phase;
            ++count[static_cast<int>(p)];
            const int64_t waited = now - c->sinceMs;
            const bool tooLong = (p == Phase::Queued && waited >= kQueuedTooLongMs) ||
                                 (p == Phase::Answering && waited >= kAnsweringTooLongMs) ||
                                 (p == Phase::Writing && waited >= kWritingTooLongMs);
            if (p == Phase::Queued && tooLong) queuedTooLong = true;
            // `reported` is set here and not cleared in this file, so each connection is logged at
            // most once.
            if (!tooLong || c->reported) continue;
            c->reported = true;
            lines.push_back(std::string("a connection has been ") + kPhaseNames[static_cast<int>(p)] + " for " +
                            std::to_string(waited) + " ms");
        }
        if (!lines.empty()) {
            std::string state = "connections: " + std::to_string(conns_.size()) + " (";
            for (int i = 0; i < 5; ++i) state += std::string(i ? ", " : "") + kPhaseNames[i] + " " + std::to_string(count[i]);
            state += "), key connections " + std::to_string(keyConns_.load()) + ", workers " +
                     std::to_string(workers_.size()) + " (idle " + std::to_string(idleWorkers_) + "), pending " +
                     std::to_string(pending_.size());
            lines.push_back(state);
        }
    }
    // A queued connection that no worker took although one was woken: wake them all (a
    // lost wake-up must not leave a client waiting for a worker's idle time-out).
    if (queuedTooLong) workCv_.notify_all();
    // Lines are collected under connMu_ and written only after it is released.
    for (const auto& line : lines) log(line);
}

void Service::workerLoop(Worker& self) {
    std::unique_lock lock(connMu_);
    for (;;) {
        ++idleWorkers_;
        // Waits at most 30 s; `work` is false only when that time passed with nothing pending and
        // no stop requested.
        const bool work = workCv_.wait_for(lock, std::chrono::seconds(30),
                                           [this] { return !pending_.empty() || stopping_; });
        --idleWorkers_;
        // A stopping service with connections still pending keeps its workers serving them;
        // pending_ is empty after shutdownAll clears it.
        if (!work || pending_.empty()) break;   // idle too long, or the service stops
        std::shared_ptr<Conn> c = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        try {
            c->handler(*c);
        } catch (const std::exception& e) {
            log(std::string("connection ended: ") + e.what());
        }
        ::shutdown(c->fd.get(), SHUT_RDWR);
        lock.lock();
        if (c->evicted) --evicted_;
        // Removed under connMu_, but the shared pointer is released below with the lock dropped,
        // so closing the descriptor never holds connMu_.
        conns_.remove(c);   // the last owner closes the descriptor
        lock.unlock();
        c.reset();
        lock.lock();
    }
    // Read by reap() under connMu_, which is held here after the loop ends.
    self.done = true;
}

void Service::reap() {
    // Takes the elements of `from` that are done, under `mu`.
    auto takeDone = [](std::mutex& mu, auto& from, auto done) {
        // Finished elements are spliced into `out` under the lock, and their threads are joined
        // after the lock is released.
        std::remove_reference_t<decltype(from)> out;
        std::lock_guard lock(mu);
        for (auto it = from.begin(); it != from.end();) {
            const auto next = std::next(it);
            if (done(*it)) out.splice(out.end(), from, it);
            it = next;
        }
        return out;
    };
    // loopDone is set by a key loop as its run() ends, so join returns promptly.
    for (auto& k : takeDone(mu_, loops_, [](const auto& k) { return k->loopDone.load(); })) k->thread.join();
    for (auto& w : takeDone(connMu_, workers_, [](const auto& w) { return w->done; })) w->thread.join();
}

// ---- keys ------------------------------------------------------------------------

std::shared_ptr<VirtualKey> Service::findKey(uint32_t slot) {
    // Returns a shared pointer, so the key stays usable after mu_ is released even if it is
    // removed meanwhile.
    std::lock_guard lock(mu_);
    auto it = keys_.find(slot);
    if (it == keys_.end()) throw std::runtime_error("no key in slot " + std::to_string(slot));
    return it->second;
}

uint32_t Service::insertAt_locked(uint32_t slot, const std::string& file) {
    // The same file in two slots is refused; insert passes a path resolved with realpath, so
    // aliases of one file compare equal.
    for (auto& [s, k] : keys_)
        if (k->file == file) throw std::runtime_error(file + " is already inserted in slot " + std::to_string(s));
    auto key = std::make_shared<VirtualKey>();
    key->slot = slot;
    key->file = file;
    key->store = std::make_unique<SqliteStore>(file, SqliteStore::Mode::OpenExisting);
    try {
        key->card = std::make_unique<Card>(*key->store);
    } catch (const std::exception& e) {
        throw std::runtime_error(file + ": not a virtual key file (" + e.what() + ")");
    }
    key->path = KeyPath(cfg_.runtimeDir, slot);
    // The loop's wake-up descriptor is non-blocking.
    key->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!key->wake) throw std::runtime_error(Errno("eventfd"));
    key->listenFd = BindListener(key->path);
    // Non-blocking so that accepting on it never blocks the key's loop thread; on failure the
    // socket file just bound is unlinked.
    if (::fcntl(key->listenFd.get(), F_SETFL, O_NONBLOCK) != 0) {
        ::unlink(key->path.c_str());
        throw std::runtime_error(Errno(key->path));
    }
    // The lambda holds a shared pointer to the key, keeping it alive while the loop runs even
    // after keys_ drops it.
    key->thread = std::thread([this, key] { KeyLoop(*key, *this, cfg_.idleTimeoutMs).run(); });
    loops_.push_back(key);
    keys_[slot] = key;
    return slot;
}

uint32_t Service::insert(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) throw std::runtime_error(Errno(path));
    std::string file(real);
    std::free(real);
    // The saved list has one key per line, so a line break in a file name would corrupt it.
    if (file.find_first_of("\n\r") != std::string::npos)
        throw std::runtime_error("key file names must not contain line breaks");
    uint32_t slot = 1;
    {
        std::lock_guard lock(mu_);
        while (keys_.count(slot)) ++slot;
        insertAt_locked(slot, file);
        saveInserted_locked();
    }
    // Posted only after mu_ is released and the list is saved; a throwing insertAt_locked leaves
    // the list and the events unchanged.
    events_.postKeyEvent(1, slot);
    log("inserted " + file + " in slot " + std::to_string(slot));
    return slot;
}

void Service::remove(uint32_t slot) {
    std::shared_ptr<VirtualKey> key;
    {
        std::lock_guard lock(mu_);
        auto it = keys_.find(slot);
        if (it == keys_.end()) throw std::runtime_error("no key in slot " + std::to_string(slot));
        key = it->second;
        keys_.erase(it);
        // The list is saved while mu_ still guards keys_; the endpoint is torn down afterwards,
        // outside the lock.
        saveInserted_locked();
    }
    removeKey(key);
}

void Service::removeByFault(VirtualKey& key) {
    std::shared_ptr<VirtualKey> self;
    {
        std::lock_guard lock(mu_);
        auto it = keys_.find(key.slot);
        // Matching by address as well as slot makes this a no-op when the key was already removed,
        // or its slot now holds another key.
        if (it != keys_.end() && it->second.get() == &key) {
            self = it->second;
            keys_.erase(it);
            saveInserted_locked();
        }
    }
    if (self) removeKey(self);
}

void Service::keyConnectionOpened() { ++keyConns_; }
void Service::keyConnectionClosed() { --keyConns_; }

void Service::removeKey(const std::shared_ptr<VirtualKey>& key) {
    // The endpoint goes now (a key inserted next may take the slot); connections stay
    // open and get the removed error until their clients leave.
    ::unlink(key->path.c_str());
    key->removed = true;
    key->acceptStop = true;
    key->signal();
    {
        std::lock_guard lock(key->cardMu);
        // Reset under cardMu, the lock the admin commands take around the card.
        key->card->reset();
    }
    // Posted for each removal, whether by admin command or by a fault rule.
    events_.postKeyEvent(2, key->slot);
    log("removed the key of slot " + std::to_string(key->slot));
}

void Service::saveInserted_locked() {
    // Written to a new file and renamed, so a crash leaves the old or the new list.
    std::string path = cfg_.stateDir + "/inserted";
    std::string tmp = path + ".new";
    // The first line keeps the event offset, so that a restarted service continues the
    // offsets its clients already hold instead of starting below them.
    std::string text = "offset " + std::to_string(events_.current()) + "\n";
    for (auto& [slot, key] : keys_) text += std::to_string(slot) + " " + key->file + "\n";
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || !WriteAll(fd.get(), reinterpret_cast<const uint8_t*>(text.data()), text.size()) ||
        ::fsync(fd.get()) != 0) {
        // A failed save is only logged; the previous list, if any, stays in place.
        log(Errno("cannot save the list of inserted keys"));
        return;
    }
    fd.reset();
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        log(Errno("cannot save the list of inserted keys"));
        return;
    }
    // Syncing the directory makes the rename itself survive a crash.
    Fd dir(::open(cfg_.stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

void Service::loadInserted() {
    std::ifstream in(cfg_.stateDir + "/inserted");
    std::string line;
    std::vector<uint32_t> slots;
    std::lock_guard lock(mu_);
    while (std::getline(in, line)) {
        size_t sp = line.find(' ');
        // Lines without a space are skipped, as is a missing file, which reads as empty.
        if (sp == std::string::npos) continue;
        if (line.compare(0, sp, "offset") == 0) {
            try {
                // Events posted after the last save were not recorded: leave room for them.
                events_.continueFrom(static_cast<uint32_t>(std::stoul(line.substr(sp + 1))) + 65536);
            } catch (const std::exception&) {
            }
            continue;
        }
        try {
            uint32_t slot = ParseSlot(line.substr(0, sp));
            if (keys_.count(slot)) continue;
            // The file name is everything after the first space, so names containing spaces
            // survive the round trip.
            insertAt_locked(slot, line.substr(sp + 1));
            slots.push_back(slot);
        } catch (const std::exception& e) {
            log(std::string("not re-inserted: ") + e.what());
        }
    }
    // Saved even when nothing was re-inserted, which rewrites the file with the current offset and
    // only the keys that opened.
    saveInserted_locked();
    for (uint32_t s : slots) {
        events_.postKeyEvent(1, s);
        log("re-inserted slot " + std::to_string(s));
    }
}

// ---- control endpoint ------------------------------------------------------------

void Service::serveControl(Conn& conn) {
    const int fd = conn.fd.get();
    Bytes buf, req;
    // Byte 0 is the request type and bytes 1-2 a big-endian payload length: 04 00 09 followed by 9
    // bytes is one 12-byte request.
    const Framer framer = [](const uint8_t* p, size_t have) -> std::optional<size_t> {
        if (have < 3) return std::nullopt;
        return 3 + size_t{GetBe16(p + 1)};
    };
    conn.enter(Phase::Reading);
    for (;;) {
        ReadStatus st = ReadRequest(fd, buf, framer, req);
        // A time-out, close or over-long request ends the connection without a reply.
        if (st != ReadStatus::Ok) return;
        conn.enter(Phase::Answering);
        const uint8_t type = req[0];
        const size_t len = req.size() - 3;
        const uint8_t* payload = req.data() + 3;
        Bytes reply;
        switch (type) {
        case 0x00: {   // list keys
            if (len != 2) { reply = ErrorReply(kErrInvalidParameter); break; }
            Bytes data;
            {
                std::lock_guard lock(mu_);
                for (auto& [slot, key] : keys_) {
                    uint8_t b[4];
                    // Slot numbers are copied in the machine's byte order, four bytes each.
                    std::memcpy(b, &slot, 4);
                    data.insert(data.end(), b, b + 4);
                }
            }
            // The 5 bytes are ControlReply's header and trailer, so the reply never exceeds
            // kMaxReply.
            if (data.size() + 5 > kMaxReply) data.resize(kMaxReply - 5);
            reply = ControlReply(0x00, data);
            break;
        }
        case 0x07: {   // open context
            if (len != 2) { reply = ErrorReply(kErrInvalidParameter); break; }
            Bytes data;
            // The offset a client passes later to wait for the events that come after it.
            PutBe32(data, events_.current());
            reply = ControlReply(0x07, data);
            break;
        }
        case 0x04: {   // wait for an event
            if (len != 9) { reply = ErrorReply(kErrInvalidParameter); break; }
            // Bit 0 of payload byte 4 asks for an immediate answer; bytes 5-8 hold the big-endian
            // offset.
            const bool now = payload[4] & 1;
            const uint32_t offset = GetBe32(payload + 5);
            std::optional<EventRecord> ev;
            if (now) {
                ev = events_.after(offset);
            } else {
                // Blocks this connection only; ends when the client goes or the service stops.
                conn.enter(Phase::Waiting);
                ev = events_.wait(offset, [&] { return stopping_.load() || PeerGone(fd); });
                // The client left or the service is stopping: the connection ends without a reply.
                if (!ev) return;
                conn.enter(Phase::Answering);
            }
            // Reply type 0x08 with no data tells an immediate request that no event follows the
            // offset.
            reply = ev ? ControlReply(0x04, *ev) : ControlReply(0x08, {});
            break;
        }
        case 0x06: {   // post an event
            // Any payload size other than kEventSize is refused, so the copy below always fills
            // the record exactly.
            if (len != kEventSize) { reply = ErrorReply(kErrInvalidParameter); break; }
            EventRecord rec;
            std::memcpy(rec.data(), payload, kEventSize);
            events_.post(rec);
            reply = ControlReply(0x06, {});
            break;
        }
        default:
            reply = ErrorReply(kErrUnsupported);
        }
        conn.enter(Phase::Writing);
        if (!SendReply(fd, reply)) return;
        conn.readAfterReply();
    }
}

// ---- admin endpoint --------------------------------------------------------------

void Service::serveAdmin(Conn& conn) {
    const int fd = conn.fd.get();
    ucred cred{};
    socklen_t len = sizeof(cred);
    // Only a peer running as the service's effective user is served; any other gets one refusal
    // and the connection ends.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        admin::WriteMessage(fd, admin::EncodeReply(false, "permission denied"));
        log("refused an admin connection of uid " + std::to_string(cred.uid));
        return;
    }
    std::vector<uint8_t> body;
    conn.enter(Phase::Reading);
    for (;;) {
        // Waits at most the idle time-out for each message; a time-out, close or bad message ends
        // the connection.
        if (!admin::ReadMessage(fd, body, cfg_.idleTimeoutMs)) return;
        conn.enter(Phase::Answering);
        std::string error;
        auto args = admin::DecodeRequest(body, error);
        bool ok = false;
        std::string text;
        if (!args) {
            text = error;
        } else {
            try {
                text = adminCommand(*args, ok);
            } catch (const std::exception& e) {
                ok = false;
                text = e.what();
            }
        }
        conn.enter(Phase::Writing);
        if (!admin::WriteMessage(fd, admin::EncodeReply(ok, text))) return;
        // The reply is written before the stop is requested, so the stopping client still gets its
        // answer.
        if (ok && args && (*args)[0] == "stop") {
            requestStop();
            return;
        }
        conn.readAfterReply();
    }
}

std::string Service::adminCommand(const std::vector<std::string>& a, bool& ok) {
    auto need = [&](size_t n, const char* usage) {
        if (a.size() != n) throw std::runtime_error(std::string("usage: ") + usage);
    };
    const std::string& verb = a[0];
    // Set before the verb is handled; an exception leaves it true here, and serveAdmin sets it
    // back to false when it catches one.
    ok = true;
    if (verb == "hello") {
        return "kavra-keysim admin " + std::to_string(admin::kVersion) + " pid " + std::to_string(::getpid());
    }
    if (verb == "insert") {
        need(2, "insert FILE");
        // The reply text is the new slot number.
        return std::to_string(insert(a[1]));
    }
    if (verb == "remove") {
        need(2, "remove SLOT");
        remove(ParseSlot(a[1]));
        return "";
    }
    if (verb == "list") {
        need(1, "list");
        std::vector<std::shared_ptr<VirtualKey>> keys;
        {
            std::lock_guard lock(mu_);
            for (auto& [s, k] : keys_) keys.push_back(k);
        }
        std::string out;
        // Each card is locked on its own after mu_ is released, so a busy card never holds up the
        // key table.
        for (auto& k : keys) {
            std::lock_guard lock(k->cardMu);
            out += std::to_string(k->slot) + "\t" + k->card->serial() + "\t" + k->card->label() + "\t" + k->file + "\n";
        }
        return out;
    }
    if (verb == "press") {
        need(3, "press SLOT ok|cancel");
        if (a[2] != "ok" && a[2] != "cancel") throw std::runtime_error("press: ok or cancel, not " + a[2]);
        auto key = findKey(ParseSlot(a[1]));
        std::lock_guard lock(key->cardMu);
        key->card->press(a[2] == "ok");
        return "";
    }
    if (verb == "auto") {
        need(4, "auto SLOT ok|cancel|none DELAY_MS");
        if (a[2] != "ok" && a[2] != "cancel" && a[2] != "none")
            throw std::runtime_error("auto: ok, cancel or none, not " + a[2]);
        int delay = 0;
        try {
            size_t used = 0;
            // "15ms" leaves used at 2 instead of 4 and is refused, as is any negative number.
            delay = std::stoi(a[3], &used);
            if (used != a[3].size() || delay < 0) throw std::invalid_argument("");
        } catch (const std::exception&) {
            throw std::runtime_error("bad delay: " + a[3]);
        }
        auto key = findKey(ParseSlot(a[1]));
        std::lock_guard lock(key->cardMu);
        key->card->setAuto(a[2], delay);
        return "";
    }
    if (verb == "status") {
        need(2, "status SLOT");
        auto key = findKey(ParseSlot(a[1]));
        std::lock_guard lock(key->cardMu);
        return WithCommandCount(key->card->statusJson(), key->commands.load());
    }
    if (verb == "fault") {
        if (a.size() < 3) throw std::runtime_error("usage: fault SLOT status SW|delay MS|drop|remove|clear|list [options]");
        auto key = findKey(ParseSlot(a[1]));
        std::vector<std::string> rest(a.begin() + 2, a.end());
        // The fault rules are read and changed under key->mu.
        std::lock_guard lock(key->mu);
        if (rest[0] == "clear") {
            key->faults.clear();
            return "";
        }
        if (rest[0] == "list") return key->faults.describe();
        try {
            key->faults.add(ParseFaultRule(rest));
        } catch (const std::invalid_argument& e) {
            // Turned into runtime_error so serveAdmin reports the parse error as the reply text.
            throw std::runtime_error(e.what());
        }
        return "";
    }
    if (verb == "stop") {
        need(1, "stop");
        // Only answers ok; serveAdmin sends the reply and then requests the stop.
        return "";
    }
    throw std::runtime_error("unknown admin verb: " + verb);
}

}  // namespace kavra::keysim::service
