// The endpoint of one inserted key: one thread accepts the key's connections and answers
// the requests of one connection at a time (the holder, from its first request until it
// closes); the others wait with their requests in the queue. Accepting, the hand-over
// between connections and every request cost this thread one wake-up at most.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "card.h"
#include "faults.h"
#include "virtual_key.h"
#include "wire.h"

namespace kavra::keysim::service {

// What a key's loop needs from the service around it.
class KeyLoopHost {
public:
    virtual void log(const std::string& line) = 0;
    // True when one more connection may open (the service's connection limit).
    virtual bool admitKeyConnection() = 0;
    virtual void keyConnectionOpened() = 0;
    virtual void keyConnectionClosed() = 0;
    // A fault rule removes the key: takes it out of the service's keys (when it is still
    // there) and removes it.
    virtual void removeByFault(VirtualKey& key) = 0;
    // Sleeps `ms`; false when the service stops meanwhile.
    virtual bool sleepUnlessStopping(int ms) = 0;

protected:
    ~KeyLoopHost() = default;
};

// A connection of a key endpoint, owned by the key's loop.
class KeyConnection {
public:
    using Clock = std::chrono::steady_clock;
    enum class Next { Request, Incomplete, Invalid };

    KeyConnection(Fd fd, Clock::time_point idleUntil) : deadline(idleUntil), fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }

    // Reads what has arrived without waiting (up to one byte past the largest request);
    // each read restarts the idle time. False when the client has closed its end or the
    // socket failed.
    bool receive(std::vector<uint8_t>& scratch, std::chrono::milliseconds idle);
    // Takes the next whole request out of what was received. Invalid: a request longer
    // than the limit, or bytes past the limit that never make one.
    Next takeRequest(Bytes& request);
    bool hasInput() const { return !buf_.empty(); }

    std::unique_ptr<Session> session;   // the key's per-connection state
    Clock::time_point deadline;         // idle limit while not queued
    bool queued = false;                // has a request and waits for the holder

private:
    Fd fd_;
    Bytes buf_;   // bytes received, not yet a whole request
};

class KeyLoop {
public:
    KeyLoop(VirtualKey& key, KeyLoopHost& host, int idleTimeoutMs);
    KeyLoop(const KeyLoop&) = delete;
    KeyLoop& operator=(const KeyLoop&) = delete;

    // Serves until the service stops, or the key is removed and its last client has
    // gone; then closes every connection and marks the key's loop done.
    void run();

private:
    using Clock = KeyConnection::Clock;
    // Connections are named by ids that are never reused, so that an event read before a
    // close cannot reach a connection accepted after it on the same descriptor number.
    static constexpr uint64_t kWakeId = 0, kListenId = 1;

    bool watch(int fd, uint64_t id, uint32_t events, int op);
    int nextTimeout() const;
    void dispatch(const epoll_event& event);
    void acceptAll();
    void stopAccepting();
    void serve(uint64_t id);
    bool answer(KeyConnection& c, const Bytes& request);
    FaultAction faultsFor(const Bytes& request);
    Bytes process(KeyConnection& c, const Bytes& request, const FaultAction& action, bool& processed);
    void handOver();
    void expireIdle();
    void close(uint64_t id);

    VirtualKey& key_;
    KeyLoopHost& host_;
    const std::chrono::milliseconds idle_;
    Fd ep_;
    std::map<uint64_t, std::unique_ptr<KeyConnection>> conns_;
    std::deque<uint64_t> queue_;
    uint64_t nextId_ = 2;
    uint64_t holder_ = 0;   // 0: nobody
    bool accepting_ = true;
    std::vector<uint8_t> scratch_ = std::vector<uint8_t>(16384);
};

}  // namespace kavra::keysim::service
