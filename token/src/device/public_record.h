// Public data of a key fixed at its manufacture, which no command of the library changes:
// the contents of file A310 and the transport key (public key 1B). A process of the object
// layer leaves them on disk for the next processes of the same user, one file per key
// named by its serial in the user's runtime directory (mode 0600), and takes them from
// there only for a key whose whole device-information reply (F0 F6), read in this
// process, equals the one stored with them. Nothing private is written there; a file of
// another user, with open permissions or that does not parse is not used.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kavra/token_types.h"

namespace Kavra::publicrecord {

struct Record {
    std::optional<_S_DEV_A310> a310;    // as read from the key (before any adjustment)
    std::vector<uint8_t> modulus;       // transport key; both empty when not known
    std::vector<uint8_t> exponent;
};

// The record stored for the key with this device information, or nothing.
std::optional<Record> Load(const _S_DEV_INFO& devInfo) noexcept;
// Stores what is given (a310 and/or the transport key) for the key, keeping the other part
// when the file already holds it for the same device information. Best effort.
void Save(const _S_DEV_INFO& devInfo, const Record& record) noexcept;
// Removes the key's file (its transport key was refused).
void Forget(const _S_DEV_INFO& devInfo) noexcept;

}  // namespace Kavra::publicrecord
