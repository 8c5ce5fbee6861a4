// A stand-in for the pinpad dialogs library: records what it is given, runs the
// key-button confirmation by polling through the callback and refuses PIN use types
// on the confirmation entry point, as the real library does.
#include <unistd.h>

#include <cstdint>

#include "kavra/pinpad_types.h"
#include "fake_dialogs_state.h"

namespace {
FakeDialogsState g_state;

using PollFn = uint32_t (*)(uint32_t handle, unsigned char* buffer, uint32_t length);
}  // namespace

extern "C" {

__attribute__((visibility("default"))) FakeDialogsState* FakeDialogs_State() { return &g_state; }

__attribute__((visibility("default"))) uint32_t Pinpad_CreateKeyEx(uint32_t handle, void* callback,
                                                                    tagPADKEYINFO* /*keyInfo*/,
                                                                    tagPADPARAM* param, uint32_t kind) {
    ++g_state.createKeyCalls;
    if (!callback || !param) return kavra::pinpad::kResultGeneralFailure;
    g_state.lastParam = *param;
    g_state.lastHandle = handle;
    g_state.lastKind = kind;
    const bool confirm = kind == CONFIRM_BUTTON || (kind >= CONFIRM_SIGN_INFO_FIRST && kind <= CONFIRM_SIGN_INFO_LAST);
    if (!confirm) return kavra::pinpad::kResultGeneralFailure;
    auto poll = reinterpret_cast<PollFn>(callback);
    uint32_t r = kavra::pinpad::kResultPollNoButton;
    for (int i = 0; i < 2000 && r == kavra::pinpad::kResultPollNoButton; ++i) {
        if (i) ::usleep(2000);
        r = poll(handle, nullptr, 0);
        ++g_state.polls;
    }
    return r;
}

__attribute__((visibility("default"))) uint32_t Pinpad_Indicator(void* reserved, void* callback,
                                                                  tagPADKEYINFO* /*keyInfo*/, tagPADPARAM* param) {
    ++g_state.indicatorCalls;
    if (!callback || !param) return kavra::pinpad::kResultGeneralFailure;
    g_state.lastParam = *param;
    g_state.lastReserved = reserved;
    return kFakeIndicatorResult;
}

__attribute__((visibility("default"))) void Pinpad_Param(uint32_t* languageId) {
    ++g_state.paramCalls;
    if (languageId) g_state.language = *languageId;
}

}  // extern "C"
