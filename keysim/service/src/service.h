// The virtual key service: the control endpoint (key list, context, events), one key
// endpoint per inserted key and the admin endpoint. Each key's endpoint has one thread
// that accepts and serves its connections (a KeyLoop, key_loop.h); control and admin
// connections are served by a pool of threads, one connection each at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events.h"
#include "key_loop.h"
#include "wire.h"

namespace kavra::keysim::service {

// Service error codes (the 6-byte reply code(4) FF FF).
inline constexpr uint32_t kErrInternal = 0x80100001;
inline constexpr uint32_t kErrInvalidParameter = 0x80100004;
inline constexpr uint32_t kErrReplyTooLong = 0x80100008;
inline constexpr uint32_t kErrUnsupported = 0x80100022;
inline constexpr uint32_t kErrKeyRemoved = 0x8010002E;

inline constexpr size_t kMaxRequest = 65544;
inline constexpr size_t kMaxReply = 16384;

struct ServiceConfig {
    std::string runtimeDir;
    std::string stateDir;
    int idleTimeoutMs = 120000;
    // Open connections of all endpoints together. At the limit a new connection takes the
    // place of the control or admin connection idle longest (event waiters are kept);
    // only when none is idle is it refused.
    size_t maxConnections = 1024;
    std::function<void(const std::string&)> log;   // default: stderr
};

// Default state directory of a runtime directory: "<runtime dir>/keysim-state".
std::string DefaultStateDir(const std::string& runtimeDir);
// Creates `dir` (mode 0700) or checks that an existing one is ours and not a symlink,
// taking away any access of others.
void EnsurePrivateDir(const std::string& dir);
// Creates the runtime directory (mode 0700) when missing; an existing one stays as it is.
void EnsureRuntimeDir(const std::string& dir);

class Listener;

class Service : private KeyLoopHost {
public:
    explicit Service(ServiceConfig config);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds the endpoints and re-inserts the keys that were inserted when the last
    // service of this state directory ended. Throws std::runtime_error.
    void start();
    // Blocks until a stop is requested, then ends every connection and listener.
    void run();
    void requestStop();

    // Admin operations; throw std::runtime_error with a one-line reason.
    uint32_t insert(const std::string& file);
    void remove(uint32_t slot);

private:
    // What a control or admin connection's worker is doing: the watchdog and the
    // eviction at the connection limit look at it.
    enum class Phase { Queued, Reading, Answering, Writing, Waiting };
    struct Conn {
        Fd fd;
        std::function<void(Conn&)> handler;
        std::atomic<Phase> phase{Phase::Queued};
        std::atomic<int64_t> sinceMs{0};   // steady clock, when the phase began
        bool evicted = false;              // under connMu_
        bool reported = false;             // under connMu_: the watchdog logged it
        void enter(Phase p);
        // Reading again after a reply; the time stays that of the reply's start.
        void readAfterReply();
    };
    // A connection thread; it serves one connection after another and ends after 30
    // idle seconds, so that a connection rarely waits for a thread to be created.
    struct Worker {
        std::thread thread;
        bool done = false;   // under connMu_
    };

    // KeyLoopHost
    void log(const std::string& line) override;
    bool admitKeyConnection() override;
    void keyConnectionOpened() override;
    void keyConnectionClosed() override;
    void removeByFault(VirtualKey& key) override;
    bool sleepUnlessStopping(int ms) override;

    void spawn(Fd fd, std::function<void(Conn&)> handler);
    // True when one more connection may open, after closing the control or admin
    // connection idle longest if the limit is reached.
    bool admit_locked();
    // Once a second: logs connections that wait too long for a worker or for their client
    // to read, and wakes the workers again for a connection still waiting.
    void watchdog();
    void workerLoop(Worker& self);
    void reap();
    void shutdownAll();

    std::shared_ptr<VirtualKey> findKey(uint32_t slot);
    uint32_t insertAt_locked(uint32_t slot, const std::string& file);
    void saveInserted_locked();
    void loadInserted();
    void removeKey(const std::shared_ptr<VirtualKey>& key);

    void serveControl(Conn& conn);
    void serveAdmin(Conn& conn);
    std::string adminCommand(const std::vector<std::string>& args, bool& ok);


    ServiceConfig cfg_;
    EventStream events_;
    std::mutex logMu_;

    std::mutex mu_;   // keys_, loops_, the inserted list
    std::map<uint32_t, std::shared_ptr<VirtualKey>> keys_;
    // Keys whose endpoint thread runs (removed ones too, until their clients have gone).
    std::list<std::shared_ptr<VirtualKey>> loops_;
    std::atomic<size_t> keyConns_{0};   // connections of key endpoints

    std::unique_ptr<Listener> control_, admin_;
    Fd lock_;

    std::mutex connMu_;   // conns_, pending_, workers_, idleWorkers_, evicted_
    std::list<std::shared_ptr<Conn>> conns_;     // open connections, for the shutdown
    std::deque<std::shared_ptr<Conn>> pending_;  // accepted, not yet taken by a worker
    std::list<std::unique_ptr<Worker>> workers_;
    size_t idleWorkers_ = 0;
    size_t evicted_ = 0;   // evicted connections still in conns_
    std::condition_variable workCv_;

    std::atomic<bool> stopping_{false};
    std::mutex stopMu_;
    std::condition_variable stopCv_;
    bool started_ = false;
};

}  // namespace kavra::keysim::service
