#include "device/change_notice.h"

#include <cstring>

#include "common/token_trace.h"
#include "device/kavra_socket.h"
#include "kavra/token_types.h"

namespace Kavra {

namespace {
constexpr long kOk = 0x9000;

// Posts one event of the slot; with newest given, also asks the stream's newest offset.
// True when the service took the event.
bool PostEvent(uint32_t type, uint32_t slot, uint32_t* newest) noexcept {
    _KAVRA_EVENT_INFO event;
    std::memset(&event, 0, sizeof event);
    event.type = type;
    event.slot = slot;
    try {
        CKavraSocketIns control;
        CSlotAutoConnectAndLock connection(control, 0);
        if (!control.Kavra_AppendEvent(&event)) return false;
        if (newest != nullptr) control.Kavra_ContextInit(newest);
        return true;
    } catch (...) {
        KAVRA_TRACE(3, "change event %u for slot %u not posted\n", type, slot);
    }
    return false;
}
}  // namespace

void CChangeNotice::Sending(const uint8_t* request, uint32_t length) noexcept {
    if (length < 2) return;
    const uint8_t cla = request[0], ins = request[1];
    // Service requests: login flags (01), PIN cache emptied (04) or stored (06).
    if (cla == 0x11 && ins == 0x11 && length >= 3 && (request[2] == 0x01 || request[2] == 0x04 || request[2] == 0x06))
        m_login = true;
    // User PIN verified or changed, a PIN reset (administrator PIN, unlock code), an
    // initialisation: each may start or end the key's login.
    if ((cla == 0x84 && (ins == 0x20 || ins == 0x24 || ins == 0xD4)) || (cla == 0x80 && ins == 0x5E) ||
        (cla == 0xE0 && ins == 0xF0))
        m_login = true;
}

bool CChangeNotice::PostLogin(uint32_t slot, uint32_t* offset) noexcept {
    if (!m_login) return false;
    m_login = false;
    // No other process changes this key before the session closes, so the newest event
    // names this one unless an event of another kind came in between.
    return slot != 0 && PostEvent(KAVRA_EVENT_LOGIN_CHANGED, slot, offset);
}

void CChangeNotice::Observe(const uint8_t* request, uint32_t length, long sw) noexcept {
    if (sw != kOk || length < 4) return;
    const uint8_t cla = request[0], ins = request[1];
    if (cla == 0x00 && ins == 0xA4) {
        m_selected = length >= 7 ? static_cast<uint16_t>((request[5] << 8) | request[6]) : 0;
        return;
    }
    if (cla == 0x00 && ins == 0xD6) {
        switch (m_selected) {
            case CKavraSocketIns::kFileObjectHeader:
            case CKavraSocketIns::kFilePrivateArea:
            case CKavraSocketIns::kFilePublicArea:
                m_objects = true;
                break;
            case CKavraSocketIns::kFileDeviceInfo:
            case CKavraSocketIns::kFileDeviceParams:
                m_settings = true;
                break;
            default:
                break;
        }
        return;
    }
    if (cla == 0xE0) {
        // Key pairs generated, imported or deleted change the public values kept with the
        // objects; an initialisation changes everything.
        if (ins == 0x46 || ins == 0x48 || ins == 0x44) m_objects = true;
        if (ins == 0xF0) m_objects = m_settings = true;
    }
}

void CChangeNotice::Post(uint32_t slot) noexcept {
    const bool objects = m_objects, settings = m_settings;
    m_objects = m_settings = m_login = false;
    m_selected = 0;
    if (slot == 0 || (!objects && !settings)) return;
    for (uint32_t type : {KAVRA_EVENT_OBJECTS_CREATED, KAVRA_EVENT_KEY_CHANGED}) {
        if ((type == KAVRA_EVENT_OBJECTS_CREATED && !objects) || (type == KAVRA_EVENT_KEY_CHANGED && !settings))
            continue;
        PostEvent(type, slot, nullptr);
    }
}

}  // namespace Kavra
