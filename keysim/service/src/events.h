// The service's event stream: every inserted or removed key and every posted record
// gets the next offset; waiters receive the oldest event newer than their offset.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace kavra::keysim::service {

inline constexpr size_t kEventSize = 332;
using EventRecord = std::array<uint8_t, kEventSize>;

class EventStream {
public:
    explicit EventStream(size_t keep = 4096) : keep_(keep) {}

    // Stamps the next offset into bytes 8..11 (host order), stores the record and wakes
    // every waiter. Returns the offset.
    uint32_t post(EventRecord record);
    // A service event of `type` (1 inserted, 2 removed) about `slot`.
    uint32_t postKeyEvent(uint32_t type, uint32_t slot);

    uint32_t current() const;
    // Continues the offsets of an earlier stream (before any event is posted).
    void continueFrom(uint32_t offset);
    // The oldest kept event newer than `offset`.
    std::optional<EventRecord> after(uint32_t offset) const;
    // Blocks until an event newer than `offset` exists or `cancelled()` turns true (checked
    // at least every pollMs); nullopt when cancelled.
    std::optional<EventRecord> wait(uint32_t offset, const std::function<bool()>& cancelled,
                                    int pollMs = 200);
    void wakeAll();

private:
    std::optional<EventRecord> after_locked(uint32_t offset) const;

    const size_t keep_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<uint32_t, EventRecord>> events_;
    uint32_t last_ = 0;
};

}  // namespace kavra::keysim::service
