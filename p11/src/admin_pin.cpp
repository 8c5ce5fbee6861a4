#include "admin_pin.h"

#include <map>

#include "kavra/secure_bytes.h"

namespace kavra::p11 {

namespace {

// Each PIN in the wiped container for secrets, which is never resized once kept.
std::map<CK_SLOT_ID, kavra::SecureBytes>& Kept() {
    static std::map<CK_SLOT_ID, kavra::SecureBytes> kept;
    return kept;
}

}  // namespace

bool KeepAdminPin(CK_SLOT_ID slot, const uint8_t* pin, size_t length) {
    ForgetAdminPin(slot);
    if (!pin || length == 0 || length > kMaxAdminPinLength) return false;
    Kept().try_emplace(slot, kavra::MakeSecure(pin, length));
    return true;
}

KeptPinView KeptAdminPin(CK_SLOT_ID slot) {
    const auto it = Kept().find(slot);
    return it == Kept().end() ? KeptPinView{} : KeptPinView{it->second.data(), it->second.size()};
}

void ForgetAdminPin(CK_SLOT_ID slot) { Kept().erase(slot); }

void ForgetAllAdminPins() { Kept().clear(); }

}  // namespace kavra::p11
