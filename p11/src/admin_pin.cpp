#include "admin_pin.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <map>

namespace kavra::p11 {

namespace {

class KeptPin {
public:
    KeptPin(const uint8_t* pin, size_t length) : length_(length) { std::memcpy(bytes_.data(), pin, length); }
    ~KeptPin() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    KeptPin(const KeptPin&) = delete;
    KeptPin& operator=(const KeptPin&) = delete;

    KeptPinView view() const { return {bytes_.data(), length_}; }

private:
    std::array<uint8_t, kMaxAdminPinLength> bytes_{};
    size_t length_;
};

// Node-based, so a kept PIN never moves and no copy is left behind in freed memory.
std::map<CK_SLOT_ID, KeptPin>& Kept() {
    static std::map<CK_SLOT_ID, KeptPin> kept;
    return kept;
}

}  // namespace

bool KeepAdminPin(CK_SLOT_ID slot, const uint8_t* pin, size_t length) {
    ForgetAdminPin(slot);
    if (!pin || length == 0 || length > kMaxAdminPinLength) return false;
    Kept().try_emplace(slot, pin, length);
    return true;
}

KeptPinView KeptAdminPin(CK_SLOT_ID slot) {
    const auto it = Kept().find(slot);
    return it == Kept().end() ? KeptPinView{} : it->second.view();
}

void ForgetAdminPin(CK_SLOT_ID slot) { Kept().erase(slot); }

void ForgetAllAdminPins() { Kept().clear(); }

}  // namespace kavra::p11
