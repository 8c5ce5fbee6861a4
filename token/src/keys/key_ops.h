// Key-pair operations on a connected session.
#pragma once

#include <cstdint>

#include "device/kavra_socket.h"
#include "kavra/token_types.h"

namespace Kavra {

// Signs with key pair `key`; with a null output stores the signature length only.
// Returns 0 or an error code (no exception for refused commands).
KAVRA_RV Kavra_RsaSign(CKavraSocketIns& session, const _S_DEV_CONFIG& config, uint32_t key, bool noConfirmation,
                       uint32_t flags, const uint8_t* in, uint32_t inLen, uint8_t* sig, uint32_t* sigLen);

// The confirmation of a signature on the key's button, through the pinpad daemon.
KAVRA_RV _CriticalSignConfirm(CKavraSocketIns& session);

// First free key number from `start` (1..N) in the header's bit field; 0 when none.
uint32_t ChooseKeyNumber(uint16_t taken, uint32_t start, uint32_t count);

}  // namespace Kavra
