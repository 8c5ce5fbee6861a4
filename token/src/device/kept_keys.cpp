#include "device/kept_keys.h"

#include <map>
#include <utility>

namespace Kavra {

namespace {
thread_local int t_useKept = 0;
// Process-wide like the object cache; its callers use it from one thread at a time.
std::map<std::pair<uint32_t, uint8_t>, KeptPublicKey>& Kept() {
    static std::map<std::pair<uint32_t, uint8_t>, KeptPublicKey> kept;
    return kept;
}
}  // namespace

CUseKeptTransportKey::CUseKeptTransportKey() noexcept { ++t_useKept; }
CUseKeptTransportKey::~CUseKeptTransportKey() { --t_useKept; }
bool CUseKeptTransportKey::Active() noexcept { return t_useKept > 0; }

const KeptPublicKey* FindKeptPublicKey(uint32_t slot, uint8_t keyFile) noexcept {
    const auto it = Kept().find({slot, keyFile});
    return it == Kept().end() ? nullptr : &it->second;
}

void KeepPublicKey(uint32_t slot, uint8_t keyFile, const uint8_t* modulus, uint32_t modulusLen,
                   const uint8_t* exponent, uint32_t exponentLen) {
    KeptPublicKey& k = Kept()[{slot, keyFile}];
    k.modulus.assign(modulus, modulus + modulusLen);
    k.exponent.assign(exponent, exponent + exponentLen);
}

void ForgetKeptPublicKeys(uint32_t slot) noexcept {
    if (slot == 0) {
        Kept().clear();
        return;
    }
    for (auto it = Kept().begin(); it != Kept().end();) it = it->first.first == slot ? Kept().erase(it) : std::next(it);
}

}  // namespace Kavra
