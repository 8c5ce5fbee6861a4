// Public keys of the key that a process may keep between calls: the transport key under
// which PINs travel. Kept only while a caller that validates the key in the slot (the
// object layer, which follows the insertion and removal events) allows it for its call;
// every other caller reads the key's public key again, as before. The same scope lets a
// configuration read take file A310 from the key's public record on disk
// (device/public_record.h).
#pragma once

#include <cstdint>
#include <vector>

#include "kavra/token_types.h"

namespace Kavra {

// While one lives on this thread, the transport key of a slot is taken from the kept copy
// (and kept after it was read).
class CUseKeptTransportKey {
public:
    CUseKeptTransportKey() noexcept;
    ~CUseKeptTransportKey();
    CUseKeptTransportKey(const CUseKeptTransportKey&) = delete;
    CUseKeptTransportKey& operator=(const CUseKeptTransportKey&) = delete;
    static bool Active() noexcept;
};

struct KeptPublicKey {
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
};

// The kept public key `keyFile` of the slot's key, or null.
const KeptPublicKey* FindKeptPublicKey(uint32_t slot, uint8_t keyFile) noexcept;
void KeepPublicKey(uint32_t slot, uint8_t keyFile, const uint8_t* modulus, uint32_t modulusLen,
                   const uint8_t* exponent, uint32_t exponentLen);
// When no transport key of the slot is kept: takes it from the public record on disk stored
// with this device information (read from the key in the slot by the caller). True when
// the kept copy came from there.
bool KeepTransportKeyFromRecord(uint32_t slot, const _S_DEV_INFO& devInfo) noexcept;
// Leaves the slot's kept transport key in the key's public record on disk.
void RecordKeptTransportKey(uint32_t slot, const _S_DEV_INFO& devInfo) noexcept;
// Drops what was kept of the slot's key (0: of every slot).
void ForgetKeptPublicKeys(uint32_t slot) noexcept;

}  // namespace Kavra
