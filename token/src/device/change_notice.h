// What one session changed on its key, told to every other process through the device
// service's event stream when the session closes: 101 when the object store or a key pair
// changed, 102 when the key's configuration (label, flags, memory counters) changed.
// Processes that keep data read from a key (the object layer's caches) drop it on these
// events, so that nothing they serve is older than their last look at the stream.
#pragma once

#include <cstdint>

namespace Kavra {

class CChangeNotice {
public:
    // Looks at one exchange of the session: a request and the status word it got.
    void Observe(const uint8_t* request, uint32_t length, long sw) noexcept;
    // Posts what the session changed (at most one event of each type) and forgets it.
    void Post(uint32_t slot) noexcept;

private:
    uint16_t m_selected = 0;
    bool m_objects = false;
    bool m_settings = false;
};

}  // namespace Kavra
