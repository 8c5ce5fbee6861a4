// Key-pair operations on a connected session.
#pragma once

#include <cstdint>

#include "device/kavra_socket.h"
#include "kavra/token_types.h"

namespace Kavra {

// Signs with key pair `key`; with a null output stores the signature length only.
// Returns 0 or an error code (no exception for refused commands).
// `knownSize` is the key-size byte (16 RSA-1024, 32 RSA-2048, 8 SM2) when the caller
// already knows it; 0 asks the key.
KAVRA_RV Kavra_RsaSign(CKavraSocketIns& session, const _S_DEV_CONFIG& config, uint32_t key, bool noConfirmation,
                       uint32_t flags, const uint8_t* in, uint32_t inLen, uint8_t* sig, uint32_t* sigLen,
                       uint8_t knownSize = 0);

// KavraT_RsaSign with a configuration record and key size that the caller already holds
// (the object layer keeps both per slot), so that the session carries only the signing
// commands. Same checks and results as KavraT_RsaSign; guarded.
KAVRA_RV RsaSignKnown(uint32_t slot, const _S_DEV_CONFIG& config, uint8_t keySize, uint32_t key, uint32_t flags,
                      const uint8_t* in, uint32_t inLen, uint8_t* sig, uint32_t* sigLen);

// The confirmation of a signature on the key's button, through the pinpad daemon.
KAVRA_RV _CriticalSignConfirm(CKavraSocketIns& session);

// First free key number from `start` (1..N) in the header's bit field; 0 when none.
uint32_t ChooseKeyNumber(uint16_t taken, uint32_t start, uint32_t count);

}  // namespace Kavra
