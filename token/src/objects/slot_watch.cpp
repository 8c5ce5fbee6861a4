#include "objects/slot_watch.h"

#include <cstring>

#include "kavra/token_api.h"

namespace Kavra {

namespace {
constexpr uint32_t kAnswerAtOnce = 1;
constexpr KAVRA_RV kNoEvent = 0xE0110062;
// More events than this in one look: start over as after a gap.
constexpr int kMaxEvents = 1024;
}  // namespace

bool CSlotWatch::Poll(std::vector<Change>& changes) noexcept {
    try {
        if (!m_following) {
            m_following = KavraT_ContextInitEx(&m_offset) == 0;
            return false;
        }
        // The newest offset first: nothing new costs this one request, and a stream that
        // went back (another service) is noticed.
        uint32_t newest = 0;
        if (KavraT_ContextInitEx(&newest) != 0) {
            m_following = false;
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
            std::memset(&event, 0, sizeof event);
            const uint32_t before = m_offset;
            const KAVRA_RV r = KavraT_WaitForEventEx(kAnswerAtOnce, 0, &event, &m_offset);
            if (r == kNoEvent) return complete;
            if (r != 0) break;
            // The service numbers its events one after another; a gap (events dropped, a
            // new service) means something may have happened that this process missed.
            if (event.offset != before + 1) complete = false;
            changes.push_back({event.slot, event.type, event.offset});
        }
    } catch (...) {
    }
    m_following = false;
    return false;
}

}  // namespace Kavra
