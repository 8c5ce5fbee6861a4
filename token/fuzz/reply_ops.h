// The token library operations whose parsing of the key's and the service's replies the
// replies target fuzzes: configuration, events and the control requests, exported key
// records and device parameters. An input is
//   operation (1 byte) | arguments (4 bytes) | replies (16-bit length + bytes each)
// and the seed recorder writes the same form from a real service's answers.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "arx/arx.h"
#include "kavra/token_api.h"

namespace kavra::fuzz {

inline constexpr size_t kReplyOpHeader = 5;

enum ReplyOp : uint8_t {
    kOpDeviceInfo,
    kOpWaitForEvent,
    kOpWaitForEventEx,
    kOpContextInit,
    kOpSlotList,
    kOpDevName,
    kOpExportKey,
    kOpParam,
    kOpCount
};

// Device parameters that only move bytes between the caller and the key (those that
// ask the user or the pinpad daemon are left out).
inline constexpr uint32_t kFuzzParams[] = {1,  2,  3,  4,  5,  7,   8,   9,   10,  16,  21,  22,     23,    24,
                                           25, 26, 27, 28, 121, 122, 203, 302, 303, 305, 306, 100001, 100102};

inline constexpr uint32_t kExportFlags[] = {0,
                                            KAVRA_KEY_PUBLIC_PART,
                                            KAVRA_KEY_PUBLIC_PART | 0x80000u,
                                            KAVRA_KEY_PUBLIC_PART | 0x40000u,
                                            KAVRA_KEY_PRIVATE};

// Runs one operation against slot 1. Functions documented as throwing may throw; the
// guarded ones must return a result code whatever the replies are.
inline void RunReplyOp(uint8_t op, const uint8_t args[4]) {
    switch (op % kOpCount) {
    case kOpDeviceInfo: {
        _S_DEV_CONFIG config{};
        config.size = sizeof(config);
        KavraT_GetDeviceInfo(1, 0, &config);
        break;
    }
    case kOpWaitForEvent: {
        _KAVRA_EVENT_INFO event{};
        KavraT_WaitForEvent(args[0] & 1, 0, &event);
        break;
    }
    case kOpWaitForEventEx: {
        _KAVRA_EVENT_INFO event{};
        uint32_t offset = 0;
        std::memcpy(&offset, args, 4);
        try {
            KavraT_WaitForEventEx(1, 0, &event, &offset);
        } catch (const ARX::CArxException&) {
        }
        break;
    }
    case kOpContextInit: {
        uint32_t offset = 0;
        try {
            KavraT_ContextInitEx(&offset);
        } catch (const ARX::CArxException&) {
        }
        break;
    }
    case kOpSlotList: {
        std::vector<uint32_t> slots(args[0] % 40);
        uint32_t count = static_cast<uint32_t>(slots.size());
        KavraT_GetSlotList(1, slots.empty() ? nullptr : slots.data(), &count);
        break;
    }
    case kOpDevName: {
        std::vector<char> name(KAVRA_DEV_NAME_MAX);
        uint32_t length = 0;
        try {
            KavraT_GetDevName(1, name.data(), &length);
        } catch (const ARX::CArxException&) {
        }
        break;
    }
    case kOpExportKey: {
        const uint32_t flags = kExportFlags[args[1] % std::size(kExportFlags)];
        std::vector<uint8_t> record(2304);
        // The wrapped form sends the caller's bytes from offset 12 (length in word 2).
        const uint32_t wrapped = args[2] % 64;
        std::memcpy(record.data() + 8, &wrapped, 4);
        uint32_t length = static_cast<uint32_t>(record.size());
        KavraT_ExportPairKey(1, args[0] % 18, flags, (args[3] & 1) ? nullptr : record.data(), &length);
        break;
    }
    case kOpParam: {
        const uint32_t code = kFuzzParams[args[0] % std::size(kFuzzParams)];
        std::vector<uint8_t> data(8192);
        // Lengths the callers put in front of their data stay within its documented room.
        if (code == 16) {
            const uint32_t n = args[1];
            std::memcpy(data.data(), &n, 4);
        } else if (code == 121 || code == 122) {
            const uint32_t n = (uint32_t{args[1]} << 2) | (args[2] & 3);
            std::memcpy(data.data(), &n, 4);
        } else {
            data[0] = args[1];
            data[1] = args[2];
            data[2] = args[3];
        }
        for (size_t i = 4; i < 1100; ++i) data[i] = static_cast<uint8_t>(i * 7 + args[3]);
        KavraT_ManTokenParam(1, code, data.data());
        break;
    }
    }
}

}  // namespace kavra::fuzz
