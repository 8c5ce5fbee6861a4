#include "device/change_notice.h"

#include <cstring>

#include "common/token_trace.h"
#include "device/kavra_socket.h"
#include "kavra/token_types.h"

namespace Kavra {

namespace {
constexpr long kOk = 0x9000;
}  // namespace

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
    m_objects = m_settings = false;
    m_selected = 0;
    if (slot == 0 || (!objects && !settings)) return;
    for (uint32_t type : {KAVRA_EVENT_OBJECTS_CREATED, KAVRA_EVENT_KEY_CHANGED}) {
        if ((type == KAVRA_EVENT_OBJECTS_CREATED && !objects) || (type == KAVRA_EVENT_KEY_CHANGED && !settings))
            continue;
        _KAVRA_EVENT_INFO event;
        std::memset(&event, 0, sizeof event);
        event.type = type;
        event.slot = slot;
        try {
            CKavraSocketIns control;
            CSlotAutoConnectAndLock connection(control, 0);
            control.Kavra_AppendEvent(&event);
        } catch (...) {
            KAVRA_TRACE(3, "change event %u for slot %u not posted\n", type, slot);
        }
    }
}

}  // namespace Kavra
