/*
 * Keeps this process's copies of a key's public keys in one map indexed by slot and key-file
 * number, next to a per-thread counter that CUseKeptTransportKey scopes raise and lower.
 * FindKeptPublicKey and KeepPublicKey read and fill the map. KeepTransportKeyFromRecord fills the
 * transport-key entry (1B) from the on-disk public record, but only when none is kept yet.
 * RecordKeptTransportKey writes a kept transport key back to that record. ForgetKeptPublicKeys
 * drops one slot's entries or all of them; the map has no lock of its own.
 */
#include "device/kept_keys.h"

#include "device/public_record.h"

#include <pthread.h>

#include <cstdint>
#include <map>
#include <utility>

namespace Kavra {

namespace {
// The per-thread depth of CUseKeptTransportKey scopes. A pthread key rather than
// thread_local: the library is loaded with dlopen, and dynamic TLS of such a library trips
// LeakSanitizer's thread walk in sanitized hosts.
pthread_key_t UseKeptKey() {
    static pthread_key_t key;
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    // pthread_once creates the key exactly once even when threads race on first use. No destructor
    // is registered because the stored value is a plain depth packed into the pointer, not memory
    // to free.
    pthread_once(&once, [] { pthread_key_create(&key, nullptr); });
    return key;
}
// A thread that never set the key reads null, which is depth 0, so Active is false there.
intptr_t UseKeptDepth() { return reinterpret_cast<intptr_t>(pthread_getspecific(UseKeptKey())); }
void SetUseKeptDepth(intptr_t depth) { pthread_setspecific(UseKeptKey(), reinterpret_cast<void*>(depth)); }
// Process-wide like the object cache; its callers use it from one thread at a time.
std::map<std::pair<uint32_t, uint8_t>, KeptPublicKey>& Kept() {
    static std::map<std::pair<uint32_t, uint8_t>, KeptPublicKey> kept;
    return kept;
}
}  // namespace

// Scopes nest and Active holds until the outermost one ends: two nested scopes give depth 2, and
// after the inner one closes the depth is 1 and Active is still true.
CUseKeptTransportKey::CUseKeptTransportKey() noexcept { SetUseKeptDepth(UseKeptDepth() + 1); }
CUseKeptTransportKey::~CUseKeptTransportKey() { SetUseKeptDepth(UseKeptDepth() - 1); }
bool CUseKeptTransportKey::Active() noexcept { return UseKeptDepth() > 0; }

const KeptPublicKey* FindKeptPublicKey(uint32_t slot, uint8_t keyFile) noexcept {
    const auto it = Kept().find({slot, keyFile});
    // The pointer refers into the map; it stays valid until ForgetKeptPublicKeys erases that
    // entry, and its vectors' data moves if KeepPublicKey overwrites the entry.
    return it == Kept().end() ? nullptr : &it->second;
}

void KeepPublicKey(uint32_t slot, uint8_t keyFile, const uint8_t* modulus, uint32_t modulusLen,
                   const uint8_t* exponent, uint32_t exponentLen) {
    // operator[] creates an empty entry when none exists and otherwise overwrites both parts; the
    // assign calls can throw on allocation, which KeepTransportKeyFromRecord catches.
    KeptPublicKey& k = Kept()[{slot, keyFile}];
    k.modulus.assign(modulus, modulus + modulusLen);
    k.exponent.assign(exponent, exponent + exponentLen);
}

namespace {
constexpr uint8_t kTransportKey = 0x1B;
}

bool KeepTransportKeyFromRecord(uint32_t slot, const _S_DEV_INFO& devInfo) noexcept {
    // An already kept transport key wins over the disk record; false here means nothing was taken
    // from disk.
    if (FindKeptPublicKey(slot, kTransportKey)) return false;
    const auto record = publicrecord::Load(devInfo);
    // A record that holds only A310 has an empty modulus and supplies no transport key.
    if (!record || record->modulus.empty()) return false;
    try {
        KeepPublicKey(slot, kTransportKey, record->modulus.data(), static_cast<uint32_t>(record->modulus.size()),
                      record->exponent.data(), static_cast<uint32_t>(record->exponent.size()));
    } catch (...) {
        return false;
    }
    return true;
}

void RecordKeptTransportKey(uint32_t slot, const _S_DEV_INFO& devInfo) noexcept {
    const KeptPublicKey* kept = FindKeptPublicKey(slot, kTransportKey);
    if (!kept) return;
    try {
        // No A310 is passed, so Save keeps whatever A310 the existing file already holds for the
        // same device information.
        publicrecord::Save(devInfo, {std::nullopt, kept->modulus, kept->exponent});
    } catch (...) {
    }
}

void ForgetKeptPublicKeys(uint32_t slot) noexcept {
    if (slot == 0) {
        Kept().clear();
        return;
    }
    // erase returns the following iterator, so the loop never steps from an erased one.
    for (auto it = Kept().begin(); it != Kept().end();) it = it->first.first == slot ? Kept().erase(it) : std::next(it);
}

}  // namespace Kavra
