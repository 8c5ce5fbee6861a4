#include "key_loop.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "endpoint_io.h"
#include "service.h"

namespace kavra::keysim::service {

// ---- one connection ----------------------------------------------------------------

bool KeyConnection::receive(std::vector<uint8_t>& scratch, std::chrono::milliseconds idle) {
    for (;;) {
        if (buf_.size() > kMaxRequest) return true;
        const size_t room = std::min(scratch.size(), kMaxRequest + 1 - buf_.size());
        const ssize_t got = ::recv(fd(), scratch.data(), room, MSG_DONTWAIT);
        if (got > 0) {
            buf_.insert(buf_.end(), scratch.begin(), scratch.begin() + got);
            deadline = Clock::now() + idle;
            // A short read took everything that had arrived.
            if (static_cast<size_t>(got) < room) return true;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return !(got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK));
    }
}

KeyConnection::Next KeyConnection::takeRequest(Bytes& request) {
    const std::optional<size_t> n = kavra::keysim::FrameLength(buf_.data(), buf_.size());
    if ((n && (*n == 0 || *n > kMaxRequest)) || (!n && buf_.size() >= kMaxRequest)) return Next::Invalid;
    if (!n || *n > buf_.size()) return Next::Incomplete;
    request.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(*n));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(*n));
    return Next::Request;
}

// ---- the key's loop ------------------------------------------------------------------

KeyLoop::KeyLoop(VirtualKey& key, KeyLoopHost& host, int idleTimeoutMs)
    : key_(key), host_(host), idle_(idleTimeoutMs), ep_(::epoll_create1(EPOLL_CLOEXEC)) {}

bool KeyLoop::watch(int fd, uint64_t id, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    return ::epoll_ctl(ep_.get(), op, fd, &ev) == 0;
}

void KeyLoop::run() {
    if (!ep_ || !watch(key_.wake.get(), kWakeId, EPOLLIN, EPOLL_CTL_ADD) ||
        !watch(key_.listenFd.get(), kListenId, EPOLLIN, EPOLL_CTL_ADD)) {
        host_.log("slot " + std::to_string(key_.slot) + ": " + Errno("epoll"));
        key_.loopDone = true;
        return;
    }
    epoll_event events[64];
    while (!key_.loopStop) {
        const int n = ::epoll_wait(ep_.get(), events, 64, nextTimeout());
        if (n < 0 && errno != EINTR) {
            host_.log("slot " + std::to_string(key_.slot) + ": " + Errno("epoll_wait"));
            break;
        }
        if (key_.loopStop) break;
        if (accepting_ && key_.acceptStop) stopAccepting();
        for (int i = 0; i < n; ++i) dispatch(events[i]);
        expireIdle();
        handOver();
        if (!accepting_ && conns_.empty()) break;   // removed, and every client has gone
    }
    while (!conns_.empty()) close(conns_.begin()->first);
    if (accepting_) ::unlink(key_.path.c_str());
    key_.loopDone = true;
}

// The earliest idle deadline of the connections not waiting their turn; -1: none.
int KeyLoop::nextTimeout() const {
    int timeout = -1;
    const auto now = Clock::now();
    for (const auto& [id, c] : conns_) {
        if (c->queued) continue;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(c->deadline - now).count();
        timeout = timeout < 0 ? static_cast<int>(std::max<long>(left, 0))
                              : std::min(timeout, static_cast<int>(std::max<long>(left, 0)));
    }
    return timeout;
}

void KeyLoop::dispatch(const epoll_event& event) {
    const uint64_t id = event.data.u64;
    if (id == kWakeId) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(key_.wake.get(), &v, sizeof(v));
        return;
    }
    if (id == kListenId) {
        acceptAll();
        return;
    }
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    if (it->second->queued) {
        // A waiting client that hangs up leaves the queue.
        if (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) close(id);
        return;
    }
    serve(id);
    handOver();
}

void KeyLoop::acceptAll() {
    while (accepting_) {
        int c = ::accept4(key_.listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        Fd cfd(c);
        if (!host_.admitKeyConnection()) {
            host_.log("too many connections; refusing one");
            continue;
        }
        // Requests are read without waiting; the loop keeps the idle time itself.
        SetIdleTimeout(c, static_cast<int>(idle_.count()), false);
        const uint64_t cid = nextId_++;
        if (!watch(c, cid, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD)) continue;
        conns_.emplace(cid, std::make_unique<KeyConnection>(std::move(cfd), Clock::now() + idle_));
        host_.keyConnectionOpened();
        // A client writes its first request right after connecting: it is often there already.
        serve(cid);
        handOver();
    }
}

// The key was removed: the endpoint closes, and a removed key answers everyone at once
// (with the removed error).
void KeyLoop::stopAccepting() {
    ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, key_.listenFd.get(), nullptr);
    key_.listenFd.reset();
    accepting_ = false;
    holder_ = 0;
    handOver();
}

// Reads what the connection has sent and answers its whole requests while it holds the
// key (or takes it, when nobody holds it); a connection that ends is closed. With another
// holder it joins the queue.
void KeyLoop::serve(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    KeyConnection& c = *it->second;
    if (holder_ != 0 && holder_ != id && !key_.removed) {
        if (!c.queued) {
            c.queued = true;
            queue_.push_back(id);
            // Only its hang-up matters until its turn (level-triggered input would spin).
            watch(c.fd(), id, EPOLLRDHUP, EPOLL_CTL_MOD);
        }
        return;
    }
    const bool closed = !c.receive(scratch_, idle_);
    bool keep = true;
    Bytes request;
    while (keep && c.hasInput() && !key_.loopStop) {
        const KeyConnection::Next next = c.takeRequest(request);
        if (next == KeyConnection::Next::Invalid) {
            SendReply(c.fd(), ErrorReply(kErrInvalidParameter));
            keep = false;
            break;
        }
        if (next == KeyConnection::Next::Incomplete) break;
        holder_ = id;
        keep = answer(c, request);
    }
    if (!keep || closed) close(id);
}

// Answers one whole request of the holder; false when the connection is to end.
bool KeyLoop::answer(KeyConnection& c, const Bytes& request) {
    key_.commands.fetch_add(1, std::memory_order_relaxed);
    const FaultAction action = faultsFor(request);
    if (action.drop) return false;
    bool processed = false;
    Bytes reply = process(c, request, action, processed);
    if (reply.size() > kMaxReply || reply.size() < 2) reply = ErrorReply(kErrReplyTooLong);
    if (action.delayMs > 0 && !host_.sleepUnlessStopping(action.delayMs)) return false;
    if (!SendReply(c.fd(), reply)) return false;
    if (processed) {
        // The key works ahead while the client reads this reply and sends the next request.
        std::lock_guard lock(key_.cardMu);
        if (!key_.removed) key_.card->prepare(*c.session);
    }
    // The holder's idle time starts once it is answered: the time its command took here
    // (a slow command, a delay rule) is not the client's.
    c.deadline = Clock::now() + idle_;
    return true;
}

// The fault rules' verdict on a request; a rule that removes the key does so now.
FaultAction KeyLoop::faultsFor(const Bytes& request) {
    FaultAction action;
    {
        std::lock_guard lock(key_.mu);
        if (!key_.removed) action = key_.faults.onRequest(request);
    }
    if (action.remove) host_.removeByFault(key_);
    return action;
}

// The reply to a request: the removed error, a status word a fault rule fixed, or the
// card's answer (`processed`).
Bytes KeyLoop::process(KeyConnection& c, const Bytes& request, const FaultAction& action, bool& processed) {
    if (key_.removed) return ErrorReply(kErrKeyRemoved);
    if (action.status) return {static_cast<uint8_t>(action.sw >> 8), static_cast<uint8_t>(action.sw)};
    std::lock_guard lock(key_.cardMu);
    try {
        if (!c.session) c.session = key_.card->openSession();
        Bytes reply = key_.card->process(*c.session, request);
        processed = true;
        return reply;
    } catch (const std::exception& e) {
        host_.log(std::string("slot ") + std::to_string(key_.slot) + ": " + e.what());
        return ErrorReply(kErrInternal);
    }
}

// When nobody holds the key (or it is removed), the queued connections are served in
// their order; a loop, not a recursion, however many of them end at once.
void KeyLoop::handOver() {
    while ((holder_ == 0 || key_.removed) && !queue_.empty()) {
        const uint64_t next = queue_.front();
        queue_.pop_front();
        auto q = conns_.find(next);
        if (q == conns_.end()) continue;
        q->second->queued = false;
        q->second->deadline = Clock::now() + idle_;
        watch(q->second->fd(), next, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
        serve(next);
    }
}

// Idle connections (not those waiting their turn) end after the time-out.
void KeyLoop::expireIdle() {
    const auto now = Clock::now();
    std::vector<uint64_t> expired;
    for (const auto& [id, c] : conns_)
        if (!c->queued && c->deadline <= now) expired.push_back(id);
    for (uint64_t id : expired) close(id);
}

void KeyLoop::close(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, it->second->fd(), nullptr);
    if (it->second->session) {
        std::lock_guard lock(key_.cardMu);
        it->second->session.reset();
    }
    conns_.erase(it);
    host_.keyConnectionClosed();
    std::erase(queue_, id);
    if (holder_ == id) holder_ = 0;
}

}  // namespace kavra::keysim::service
