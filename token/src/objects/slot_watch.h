// Follows the device service's event stream for the object layer's caches: every key
// inserted or removed, every change another session posted (objects 101, configuration
// 102, login 103, PIN locked 5). The stream is read at the control endpoint, never at a key.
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

private:
    bool m_following = false;
    uint32_t m_offset = 0;
};

}  // namespace Kavra
