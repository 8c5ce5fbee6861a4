#include "objects/slot_watch.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "device/client_socket.h"
#include "device/kavra_socket.h"
#include "kavra/token_types.h"

namespace Kavra {

namespace {

using Clock = std::chrono::steady_clock;

// The service answers control requests at once: a look longer than this means it is
// stuck, and the caller learns of a gap instead of waiting.
constexpr uint32_t kLimitMs = 5000;
// More events than this in one look: start over as after a gap.
constexpr int kMaxEvents = 1024;
constexpr uint32_t kHeader = 3;
constexpr uint32_t kStatus = 2;
constexpr uint8_t kEventType = 4;
constexpr uint8_t kNoEventType = 8;

std::atomic<uint64_t> g_connections{0};
// Numbers of the streams this process has read: a connection to another service process
// (one that started again), or to one that cannot be told apart from another, starts a
// new one. A forked child goes on counting from its parent's number, so none of its
// streams has a number its watchers already hold.
std::atomic<uint64_t> g_streams{0};

// The service process at the other end of a connection: its process id and start time
// (which tell a restarted service from the same one even when the id is used again);
// start 0 when it cannot be read.
struct Peer {
    pid_t pid = 0;
    unsigned long long start = 0;
    bool operator==(const Peer& o) const { return pid == o.pid && start == o.start; }
};

Peer PeerOf(int fd) noexcept {
    Peer peer;
    try {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return peer;
        std::ifstream in("/proc/" + std::to_string(cred.pid) + "/stat");
        std::string stat;
        if (!std::getline(in, stat)) return peer;
        // After the command name in parentheses: the state (field 3) ... start time (22).
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) return peer;
        std::istringstream fields(stat.substr(close + 1));
        std::string field;
        for (int i = 3; i < 22 && fields >> field; ++i) {
        }
        unsigned long long start = 0;
        if (!(fields >> start) || start == 0) return peer;
        peer.pid = cred.pid;
        peer.start = start;
    } catch (...) {
        peer = Peer{};
    }
    return peer;
}

// The process's connection to the event stream.
struct Link {
    Link(pid_t owner, Link* before) : pid(owner), parent(before) {}

    const pid_t pid;
    Link* const parent;   // in a forked child, the parent's link (kept, never used)
    std::timed_mutex lock;
    // Under the lock:
    ClientSocket socket;
    bool open = false;
    uint64_t stream = 0;   // the stream the connection reads, see g_streams
    Peer peer;             // of the last connection, also after it closed
    std::string path;
    uid_t uid = 0;

    void Close() noexcept {
        socket.ClientCloseSession();
        open = false;
    }

    // Connected to path as user: the kept connection, or a new one. A new connection to
    // the same service process (which closed the last one, idle) reads the same stream.
    bool Ensure(const std::string& want, uid_t user) noexcept {
        if (open && path == want && uid == user) return true;
        Close();
        // Both close the socket when they fail.
        if (socket.ClientInitSession() != 0 || socket.ClientSetupSession(want.c_str()) != 0) return false;
        ++g_connections;
        const Peer now = PeerOf(static_cast<int>(socket.GetClientID()));
        if (stream == 0 || now.start == 0 || !(now == peer) || path != want || uid != user) stream = ++g_streams;
        open = true;
        peer = now;
        path = want;
        uid = user;
        return true;
    }

    // One request and its reply (one read, status word included) before the deadline; a
    // connection that fails, or whose reply does not end in 90 00, is closed: what follows
    // on it could be out of step.
    bool Exchange(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLen,
                  Clock::time_point deadline) noexcept {
        auto left = [&] {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            return static_cast<uint32_t>(std::max<long long>(ms, 0));
        };
        uint32_t got = *replyLen;
        if (socket.ClientSendData(request, length, left()) != 0 || socket.ClientRecvData(reply, &got, left()) != 0 ||
            got < kHeader + kStatus || reply[got - 2] != 0x90 || reply[got - 1] != 0x00) {
            Close();
            return false;
        }
        *replyLen = got - kStatus;
        return true;
    }

    // The stream's newest offset (open context, 07).
    bool Newest(uint32_t* offset, Clock::time_point deadline) noexcept {
        static const uint8_t kContext[5] = {0x07, 0x00, 0x02, 0xFF, 0xFF};
        uint8_t reply[64];
        uint32_t n = sizeof reply;
        if (!Exchange(kContext, sizeof kContext, reply, &n, deadline)) return false;
        if (n != kHeader + 4) {
            Close();
            return false;
        }
        *offset = ReadBE32(reply + kHeader);
        return true;
    }

    // The oldest event newer than offset, answered at once (wait request 04 with flag 1):
    // 1 one event, 0 none, -1 the connection ended.
    int After(uint32_t offset, _KAVRA_EVENT_INFO* event, Clock::time_point deadline) noexcept {
        uint8_t request[12] = {0x04, 0x00, 0x09, 0, 0, 0, 0, 0x01};
        WriteBE32(request + 8, offset);
        uint8_t reply[kHeader + sizeof(_KAVRA_EVENT_INFO) + kStatus + 1];
        uint32_t n = sizeof reply;
        if (!Exchange(request, sizeof request, reply, &n, deadline)) return -1;
        if (reply[0] == kNoEventType) return 0;
        // An event record, at least up to its slot number.
        if (reply[0] != kEventType || n - kHeader < 16 || n - kHeader > sizeof(_KAVRA_EVENT_INFO)) {
            Close();
            return -1;
        }
        std::memset(event, 0, sizeof *event);
        std::memcpy(event, reply + kHeader, n - kHeader);
        return 1;
    }
};

std::atomic<Link*> g_link{nullptr};

// Frees the links when the library is unloaded (a module loaded again and again in one
// process) or the process ends. A link whose lock is held (by a thread still at work, or
// in a forked child by a thread that did not come along) is left as it is.
struct Links {
    ~Links() {
        Link* link = g_link.exchange(nullptr);
        while (link != nullptr && link->lock.try_lock()) {
            Link* parent = link->parent;
            link->Close();
            link->lock.unlock();
            delete link;
            link = parent;
        }
    }
} g_links;

// The link of this process. A forked child leaves its parent's link alone (a thread that
// did not come along may hold its lock) and makes its own, so that it never reads the
// parent's replies.
Link& CurrentLink() {
    const pid_t pid = ::getpid();
    Link* link = g_link.load(std::memory_order_acquire);
    while (link == nullptr || link->pid != pid) {
        Link* fresh = new Link(pid, link);
        if (g_link.compare_exchange_strong(link, fresh, std::memory_order_acq_rel)) {
            // Only this process's copy of the parent's descriptor closes.
            if (link != nullptr) link->socket.ClientCloseSession();
            return *fresh;
        }
        delete fresh;
    }
    return *link;
}

}  // namespace

uint64_t CSlotWatch::Connections() noexcept { return g_connections.load(); }

uint32_t CSlotWatch::LimitMs() noexcept {
    try {
        return std::min(kLimitMs, CKavraSocketIns::ReplyTimeoutMs());
    } catch (...) {
        return kLimitMs;
    }
}

bool CSlotWatch::Poll(std::vector<Change>& changes) noexcept {
    try {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(LimitMs());
        const std::string path = CKavraSocketIns::EndpointPath(0);
        const uid_t uid = ::getuid();
        Link& link = CurrentLink();
        std::unique_lock<std::timed_mutex> hold(link.lock, std::defer_lock);
        if (!hold.try_lock_until(deadline)) {
            m_following = false;
            return false;
        }
        // The newest offset first: nothing new costs this one request. A kept connection
        // that ended (closed idle, or the service stopped) is replaced at once.
        uint32_t newest = 0;
        const bool kept = link.open;
        bool read = link.Ensure(path, uid) && link.Newest(&newest, deadline);
        if (!read && kept) read = link.Ensure(path, uid) && link.Newest(&newest, deadline);
        if (!read) {
            m_following = false;
            return false;
        }
        // Offsets of another service process's stream say nothing about this one.
        if (!m_following || m_stream != link.stream) {
            m_following = true;
            m_offset = newest;
            m_stream = link.stream;
            return false;
        }
        if (newest == m_offset) return true;
        if (newest < m_offset) {
            m_offset = newest;
            return false;
        }
        bool complete = true;
        for (int i = 0; i < kMaxEvents; ++i) {
            _KAVRA_EVENT_INFO event;
            const int r = link.After(m_offset, &event, deadline);
            if (r == 0) return complete;
            if (r < 0) break;
            // The service numbers its events one after another; a gap (events dropped)
            // means something may have happened that this process missed.
            if (event.offset != m_offset + 1) complete = false;
            m_offset = event.offset;
            changes.push_back({event.slot, event.type, event.offset});
        }
    } catch (...) {
    }
    m_following = false;
    return false;
}

}  // namespace Kavra
