// The 257-byte pinpad daemon request (a 248-byte pad record followed by the pad type,
// the message kind and the descriptor flag), built from an all-zero record with the
// fields a request uses. Host-order integers; the layout is a wire format.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace Kavra {

inline constexpr uint32_t PAD_USE_TYPE_VERIFYPIN = 0x100001;
inline constexpr uint32_t PAD_USE_TYPE_SETPIN = 0x100010;
inline constexpr uint32_t CONFIRM_BUTTON = 999;
inline constexpr uint32_t FUNC_PINPAD = 1;
inline constexpr uint32_t FUNC_CONFIRM = 2;

class CPinpadRequest {
public:
    static constexpr size_t kSize = 257;

    CPinpadRequest() { bytes_.fill(0); }

    void SetPadFlags(uint32_t v) { Put32(28, v); }
    void SetWaitLimit(uint32_t v) { Put32(32, v); }
    void SetUseType(uint32_t v) { Put32(36, v); }
    void SetOption(uint8_t v) { bytes_[40] = v; }
    void SetUserType(uint32_t v) { Put32(41, v); }
    void SetSlotID(uint32_t v) { Put32(45, v); }
    void SetPinLimits(uint8_t a, uint8_t b) {
        bytes_[49] = a;
        bytes_[50] = b;
    }
    void SetConfirmOption(uint32_t v) { Put32(182, v); }
    void SetRetryCount(uint8_t v) { bytes_[186] = v; }
    void SetPadType(uint32_t v) { Put32(248, v); }
    void SetFunctionType(uint32_t v) { Put32(252, v); }

    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    uint32_t Get32(size_t at) const {
        uint32_t v;
        std::memcpy(&v, bytes_.data() + at, 4);
        return v;
    }

private:
    void Put32(size_t at, uint32_t v) { std::memcpy(bytes_.data() + at, &v, 4); }
    std::array<uint8_t, kSize> bytes_;
};

// Sends a request to the pinpad daemon with an optional device socket (-1: none) and
// returns its 32-bit result.
uint32_t SendPinpadRequest(int shareSocketFd, CPinpadRequest& request);

}  // namespace Kavra
