// The key's configuration record and the device service's control requests: context,
// key list, events and the device name.
#include <algorithm>
#include <cstring>

#include "common/token_trace.h"
#include "device/apdu.h"
#include "device/crv_exception.h"
#include "device/kavra_socket.h"
#include "device/kept_keys.h"
#include "device/public_record.h"

namespace Kavra {

namespace {

constexpr uint32_t kControlHeader = 3;  // type byte and 16-bit length before the data

bool SerialMissing(const _S_DEV_CONFIG& config) {
    const char* second = config.devInfo.secondId;
    return second[0] == '\0' || std::memcmp(second, "0000000000000000", 16) == 0;
}

}  // namespace

long CKavraSocketIns::Kavra_LoadConfig(_S_DEV_CONFIG* config, uint32_t /*ignored*/) {
    auto* record = reinterpret_cast<uint8_t*>(config);

    static const uint8_t kDevInfo[5] = {0xF0, 0xF6, 0x00, 0x00, 0x00};
    if (Execute(kDevInfo, sizeof(kDevInfo)) != kSwOk) KAVRA_THROW(GetErrNo(), "Kavra_LoadConfig");
    // The device information must not run into the A310 contents that follow it.
    if (GetLength() > sizeof(config->devInfo))
        KAVRA_THROW(static_cast<long>(KAVRA_ERR_INVAILDDATA), "Kavra_LoadConfig");
    std::memset(&config->devInfo, 0, sizeof(config->devInfo));
    GetData(&config->devInfo, GetLength());
    if (SerialMissing(*config)) std::memcpy(config->devInfo.serial, config->devInfo.thirdId, 16);

    static const uint8_t kUserPin[5] = {0x10, 0xF6, 0x00, 0x10, 0x04};
    if (Execute(kUserPin, sizeof(kUserPin)) != kSwOk) KAVRA_THROW(GetErrNo(), "Kavra_LoadConfig");
    GetData(config->userPinState, sizeof(config->userPinState));
    static const uint8_t kSoPin[5] = {0x10, 0xF6, 0x00, 0x11, 0x04};
    if (Execute(kSoPin, sizeof(kSoPin)) != kSwOk) KAVRA_THROW(GetErrNo(), "Kavra_LoadConfig");
    GetData(config->soPinState, sizeof(config->soPinState));

    // A310 is fixed at manufacture: the object layer's reads take it from the key's public
    // record on disk when that was stored with this very device information.
    const bool usePublic = CUseKeptTransportKey::Active();
    std::optional<publicrecord::Record> stored;
    if (usePublic) stored = publicrecord::Load(config->devInfo);
    try {
        if (stored && stored->a310) {
            config->a310 = *stored->a310;
        } else {
            Kavra_ReadBin(kFileDeviceInfo, 0, sizeof(config->a310), record + offsetof(_S_DEV_CONFIG, a310));
            if (usePublic) publicrecord::Save(config->devInfo, {config->a310, {}, {}});
        }
        if (config->a310.digestMark == 256) config->a310.caps |= 0x20 | 0x40;
        Kavra_ReadBin(kFileDeviceParams, 0, sizeof(config->a311), record + offsetof(_S_DEV_CONFIG, a311));
    } catch (const CCrvException& e) {
        KAVRA_THROW(static_cast<long>(e), "Kavra_LoadConfig");
    }
    std::memcpy(config->a311.tokenInfo.serial, config->devInfo.serial, 16);
    return 0;
}

void CKavraSocketIns::Kavra_ContextInit(uint32_t* eventOffset) {
    static const uint8_t kContext[5] = {0x07, 0x00, 0x02, 0xFF, 0xFF};
    if (Execute(kContext, sizeof(kContext)) != kSwOk) KAVRA_THROW(GetErrNo(), "Kavra_ContextInit");
    uint8_t be[4];
    if (!GetData(be, kControlHeader, sizeof(be)))
        KAVRA_THROW(static_cast<long>(KAVRA_ERR_INVAILDDATA), "Kavra_ContextInit");
    *eventOffset = ReadBE32(be);
}

KAVRA_RV CKavraSocketIns::Kavra_GetReaderList(uint32_t* slots, uint32_t* count) {
    static const uint8_t kList[5] = {0x00, 0x00, 0x02, 0xFF, 0xFF};
    if (Execute(kList, sizeof(kList)) != kSwOk) KAVRA_THROW(GetErrNo(), "Kavra_GetReaderList");
    // A reply without its header carries no list.
    if (GetLength() < kControlHeader) KAVRA_THROW(static_cast<long>(KAVRA_ERR_INVAILDDATA), "Kavra_GetReaderList");
    const uint32_t keys = (GetLength() - kControlHeader) / 4;
    if (slots == nullptr) {
        *count = keys;
        return KAVRA_OK;
    }
    // Never write beyond the caller's array: report the keys that fit, and an error.
    const uint32_t fit = std::min(keys, *count);
    GetData(slots, kControlHeader, fit * 4);
    *count = fit;
    return fit < keys ? KAVRA_ERR_P11_BUFFER_TOO_SMALL : KAVRA_OK;
}

bool CKavraSocketIns::Kavra_AppendEvent(const _KAVRA_EVENT_INFO* event) {
    uint8_t msg[kControlHeader + sizeof(_KAVRA_EVENT_INFO)] = {0x06, 0x01, 0x4C};
    std::memcpy(msg + kControlHeader, event, sizeof(_KAVRA_EVENT_INFO));
    return Execute(msg, sizeof(msg)) == kSwOk;
}

KAVRA_RV CKavraSocketIns::Kavra_WaitForEvent(uint32_t waitFlag, uint32_t waitValue, _KAVRA_EVENT_INFO* event,
                                             uint32_t* eventOffset) {
    uint8_t msg[12] = {0x04, 0x00, 0x09};
    WriteBE32(msg + 3, waitValue);
    msg[7] = static_cast<uint8_t>(waitFlag);
    WriteBE32(msg + 8, *eventOffset);
    // Without bit 0 the service answers when an event comes, however long that takes.
    struct Restore {
        bool& flag;
        ~Restore() { flag = false; }
    } restore{m_bNoReplyLimit};
    m_bNoReplyLimit = (waitFlag & 1) == 0;
    if (Execute(msg, sizeof(msg)) != kSwOk) KAVRA_THROW(GetErrNo(), "Kavra_WaitForEvent");
    if (GetLength() >= 1 && GetData()[0] == 8) return KAVRA_ERR_NO_EVENT;
    // The event must fit its record.
    if (GetLength() < kControlHeader || GetLength() - kControlHeader > sizeof(_KAVRA_EVENT_INFO))
        KAVRA_THROW(static_cast<long>(KAVRA_ERR_INVAILDDATA), "Kavra_WaitForEvent");
    GetData(event, kControlHeader, GetLength() - kControlHeader);
    *eventOffset = event->offset;
    return KAVRA_OK;
}

KAVRA_RV CKavraSocketIns::Kavra_GetDevName(char* name, uint32_t* length) {
    static const uint8_t kName[3] = {0x11, 0x11, 0x05};
    if (Execute(kName, sizeof(kName)) != kSwOk) return static_cast<KAVRA_RV>(static_cast<uint32_t>(GetErrNo()));
    if (!GetAllData(name, KAVRA_DEV_NAME_MAX, length)) return KAVRA_ERR_INVAILDDATA;
    return KAVRA_OK;
}

}  // namespace Kavra
