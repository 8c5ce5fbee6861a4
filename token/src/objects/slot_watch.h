// Follows the device service's event stream for the object layer's caches: every key
// inserted or removed, every change another session posted (objects 101, configuration
// 102, login 103, PIN locked 5). The stream is read at the control endpoint, never at a key.
//
// Every watcher of the process reads over one connection to the control endpoint, opened
// on first use and kept (one per endpoint path and user; a forked child opens its own).
// A connection that ends is replaced at the next look. When the new one leads to another
// service process than the last (the service started again: its stream is a new one,
// whatever its offsets), or the process cannot be told, every watcher sees a gap; the
// same process (which closed an idle connection) goes on with the same stream. The
// connection has a lock; no caller waits for it, or for a reply, longer than the
// exchange limit, and a caller that would is told of a gap instead.
#pragma once

#include <cstdint>
#include <vector>

namespace Kavra {

class CSlotWatch {
public:
    struct Change {
        uint32_t slot;
        uint32_t type;
        uint32_t offset;
    };
    // Appends the events posted since the last call. False when the stream could not be
    // followed without a gap (first call, service gone, restarted or too far ahead): then
    // nothing read from any key before this call may be used.
    bool Poll(std::vector<Change>& changes) noexcept;

    // Connections this process has opened to the event stream.
    static uint64_t Connections() noexcept;
    // Milliseconds one look at the stream may wait for the connection and for each reply:
    // 5 s, or the device time-out when that is shorter.
    static uint32_t LimitMs() noexcept;

private:
    bool m_following = false;
    uint32_t m_offset = 0;
    uint64_t m_stream = 0;   // the service process's stream m_offset was read from
};

}  // namespace Kavra
