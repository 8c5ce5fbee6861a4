// What the stand-in dialogs library records, read by the tests through
// FakeDialogs_State().
#pragma once

#include <cstdint>

#include "kavra/pinpad_types.h"

inline constexpr uint32_t kFakeIndicatorResult = 0x00C0FFEE;

struct FakeDialogsState {
    int createKeyCalls = 0;
    int indicatorCalls = 0;
    int paramCalls = 0;
    int polls = 0;
    uint32_t lastHandle = 0;
    uint32_t lastKind = 0;
    uint32_t language = 0;
    void* lastReserved = nullptr;
    tagPADPARAM lastParam;
};
