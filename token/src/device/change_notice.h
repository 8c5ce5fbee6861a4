// What one session changed on its key, told to every other process through the device
// service's event stream when the session closes: 101 when the object store or a key pair
// changed, 102 when the key's configuration (label, flags, memory counters) changed, 103
// when the login state or the service's PIN cache may have changed (a PIN presented,
// changed or reset, the login flags or the PIN cache written, an initialisation).
// Processes that keep data read from a key (the object layer's caches) drop it on these
// events, so that nothing they serve is older than their last look at the stream.
#pragma once

#include <cstdint>

namespace Kavra {

class CChangeNotice {
public:
    // Looks at a request about to be sent: one that may change the login state counts
    // whatever its answer (a refused PIN ends the login too, a lost reply may hide either).
    void Sending(const uint8_t* request, uint32_t length) noexcept;
    // Looks at one exchange of the session: a request and the status word it got.
    void Observe(const uint8_t* request, uint32_t length, long sw) noexcept;
    // Posts the login event (103) while the session still holds its key, so that no
    // other process's change of the key comes before it in the stream. True with the
    // event's offset when it was posted and it is the newest event of the stream.
    bool PostLogin(uint32_t slot, uint32_t* offset) noexcept;
    // Posts what the session changed (at most one event of each type) and forgets it.
    void Post(uint32_t slot) noexcept;

private:
    uint16_t m_selected = 0;
    bool m_objects = false;
    bool m_settings = false;
    bool m_login = false;
};

}  // namespace Kavra
