#include "events.h"

#include <chrono>
#include <cstring>

namespace kavra::keysim::service {

uint32_t EventStream::post(EventRecord record) {
    uint32_t off;
    {
        std::lock_guard lock(mu_);
        off = ++last_;
        std::memcpy(record.data() + 8, &off, 4);
        events_.emplace_back(off, record);
        while (events_.size() > keep_) events_.pop_front();
    }
    cv_.notify_all();
    return off;
}

uint32_t EventStream::postKeyEvent(uint32_t type, uint32_t slot) {
    EventRecord r{};
    std::memcpy(r.data(), &type, 4);
    std::memcpy(r.data() + 12, &slot, 4);
    return post(r);
}

void EventStream::continueFrom(uint32_t offset) {
    std::lock_guard lock(mu_);
    if (events_.empty()) last_ = offset;
}

uint32_t EventStream::current() const {
    std::lock_guard lock(mu_);
    return last_;
}

std::optional<EventRecord> EventStream::after_locked(uint32_t offset) const {
    // Offsets in the deque increase by one from front to back.
    if (events_.empty() || offset >= events_.back().first) return std::nullopt;
    uint32_t first = events_.front().first;
    if (offset < first) return events_.front().second;
    return events_[offset - first + 1].second;
}

std::optional<EventRecord> EventStream::after(uint32_t offset) const {
    std::lock_guard lock(mu_);
    return after_locked(offset);
}

std::optional<EventRecord> EventStream::wait(uint32_t offset, const std::function<bool()>& cancelled,
                                             int pollMs) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (auto e = after_locked(offset)) return e;
        if (cancelled()) return std::nullopt;
        cv_.wait_for(lock, std::chrono::milliseconds(pollMs));
    }
}

void EventStream::wakeAll() { cv_.notify_all(); }

}  // namespace kavra::keysim::service
