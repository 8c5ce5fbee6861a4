// A stand-in for the pinpad dialogs library for the module's tests. Its PIN dialog is
// the environment (see pinpad_double.h); everything else works as the real library's
// verification driver: refuse a null callback or record, report a locked PIN without
// asking when no tries are left, verify through the caller's callback, prompt for another
// try after a wrong PIN until the tries run out, and report a cancelled dialog.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pinpad_double.h"

namespace {

PinpadDoubleState g_state;

constexpr uint32_t kLocked = 0xE0110010u;
constexpr uint32_t kWrongFirst = 0xE0110011u;
constexpr uint32_t kWrongLast = 0xE011001Eu;

using VerifyFn = uint32_t (*)(uint32_t slot, uint32_t userType, uint8_t* pin, uint32_t pinLen);

std::vector<std::string> Entries() {
    std::vector<std::string> out;
    const char* text = std::getenv(kPinpadEntriesVar);
    if (!text) return out;
    std::string all = text;
    size_t start = 0;
    for (;;) {
        const size_t comma = all.find(',', start);
        out.push_back(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    OPENSSL_cleanse(all.data(), all.size());
    return out;
}

void Wipe(std::vector<std::string>& entries) {
    for (auto& e : entries) OPENSSL_cleanse(e.data(), e.size());
}

// The retry-and-lock step shared by the PIN drivers: the prompt that goes with a result.
void ShowRetryOrLocked(uint32_t r) {
    if (r >= kWrongFirst && r <= kWrongLast) {
        ++g_state.wrongPinPrompts;
        g_state.lastTriesShown = r - kLocked;
    } else if (r == kLocked) {
        ++g_state.lockedPrompts;
    }
}

uint32_t VerifyPinEnc(VerifyFn verify, tagPADPARAM* param) {
    if (param->nRetryCount == 0) {
        ++g_state.lockedPrompts;
        return kLocked;
    }
    std::vector<std::string> entries = Entries();
    size_t next = 0;
    uint32_t result = 0;
    for (;;) {
        ++g_state.pinDialogs;
        const std::string* typed = next < entries.size() ? &entries[next++] : nullptr;
        if (!typed || typed->empty() || *typed == "cancel") {
            result = kavra::pinpad::kResultCancelled;
            break;
        }
        param->nPinLen = static_cast<uint8_t>(std::min<size_t>(typed->size(), sizeof param->abPin));
        std::memcpy(param->abPin, typed->data(), param->nPinLen);
        const uint32_t r = verify(param->nSlotID, param->nUserType, param->abPin, param->nPinLen);
        OPENSSL_cleanse(param->abPin, sizeof param->abPin);
        OPENSSL_cleanse(param->abNewPin, sizeof param->abNewPin);
        g_state.lastCallbackResult = r;
        ShowRetryOrLocked(r);
        if (r == 0) {
            if (param->bShowResult == 1) ++g_state.successPrompts;
            result = 0;
            break;
        }
        if (r >= kWrongFirst && r <= kWrongLast) {
            if (--param->nRetryCount == 0) {
                ++g_state.lockedPrompts;
                result = kLocked;
                break;
            }
            continue;
        }
        result = r;
        break;
    }
    Wipe(entries);
    return result;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) PinpadDoubleState* PinpadDouble_State() { return &g_state; }

__attribute__((visibility("default"))) uint32_t Pinpad_Indicator(void* /*reserved*/, void* callback,
                                                                  tagPADKEYINFO* /*keyInfo*/, tagPADPARAM* param) {
    ++g_state.indicatorCalls;
    g_state.callbackGiven = callback != nullptr;
    if (!callback || !param) return kavra::pinpad::kResultGeneralFailure;
    g_state.request = *param;
    if (param->nUseType != PAD_USE_TYPE_VERIFYPIN) return kavra::pinpad::kResultGeneralFailure;
    return VerifyPinEnc(reinterpret_cast<VerifyFn>(callback), param);
}

__attribute__((visibility("default"))) void Pinpad_Param(uint32_t* languageId) {
    ++g_state.paramCalls;
    if (languageId) g_state.language = *languageId;
}

}  // extern "C"
