// Key records exchanged with callers ("ME 3", "ME 9", "ME*3"), the import command
// built from them, the signing algorithm codes and the chunking of confirmed
// signatures. Pure functions, no device access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavra/secure_bytes.h"

namespace Kavra::keyrec {

inline constexpr uint32_t kMagicPublic = 0x3320454D;    // bytes 4D 45 20 33, "ME 3"
inline constexpr uint32_t kMagicPrivate = 0x3920454D;   // bytes 4D 45 20 39, "ME 9"
inline constexpr uint32_t kMagicWrapped = 0x332A454D;   // bytes 4D 45 2A 33, "ME*3"
inline constexpr size_t kPublicRecordSize = 768;
inline constexpr size_t kPrivateRecordSize = 2304;

// Key flags of import and export.
inline constexpr uint32_t kFlagPrivate = 0x10000;
inline constexpr uint32_t kFlagPublicPart = 0x20000;
inline constexpr uint32_t kFlagWrapped = 0x40000;
inline constexpr uint32_t kFlagSm2Point = 0x80000;

// Signing flags.
inline constexpr uint32_t kSignMd5 = 0x10000;
inline constexpr uint32_t kSignSha1 = 0x20000;
inline constexpr uint32_t kSignSha256 = 0x40000;
inline constexpr uint32_t kSignSha384 = 0x80000;
inline constexpr uint32_t kSignSha512 = 0x100000;
inline constexpr uint32_t kSignRsaSm3 = 0x200000;
inline constexpr uint32_t kSignPkcs1 = 0x400000;
inline constexpr uint32_t kSignSm2 = 0x800000;
inline constexpr uint32_t kSignPrepared = 0x20000000;

uint32_t GetWord(const uint8_t* p);
void PutWord(uint8_t* p, uint32_t v);

// One component of a record: the bytes at slot (index + 1) × slotSize, with the length
// taken from word (index + 1). Empty when the length does not fit the slot.
struct Component {
    const uint8_t* data = nullptr;
    size_t length = 0;
};
Component RecordComponent(const uint8_t* record, size_t recordLength, size_t slotSize, int index);

// Tag, padded length (2 bytes big-endian), value left-padded with zeros to a multiple of 4.
void MakeRsaTlv(uint8_t tag, const uint8_t* value, size_t length, kavra::SecureBytes& out);

// E0 48 00 00 00 LL LL, number, size code, TLVs. Empty when the record is malformed
// (wrong magic for the flags, components that do not fit their slots).
kavra::SecureBytes BuildImportCommand(uint8_t number, uint32_t flags, const uint8_t* record, size_t length);

// Algorithm code the key gets for a signing flag word (without the 0x20 "hash it" bit).
uint8_t SignAlgorithm(uint32_t flags);
// The code with 0x20 added unless the input is prepared or the key is SM2.
uint8_t SignCode(uint32_t flags);

// Whether a signature must be confirmed on the key's button.
bool NeedsConfirmation(uint8_t capabilities143, uint8_t options142, bool noConfirmation, uint32_t flags,
                       size_t inputLength);

struct Chunk {
    size_t offset;
    size_t length;
    uint8_t p2;   // 01 first, 00 middle, 02 last, 03 only
};
std::vector<Chunk> PlanChunks(size_t length, size_t chunkSize);

// Self-check of a generated RSA pair: the raw public operation on the key's test value
// must give a block of 5A bytes as long as the modulus, and the modulus must be full size.
bool SelfCheckPasses(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent,
                     size_t exponentLength, const uint8_t* testValue, size_t testLength);

// Raw RSA public-key operation (no padding); empty on failure.
std::vector<uint8_t> RsaPublicRaw(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent,
                                  size_t exponentLength, const uint8_t* in, size_t inLength);

}  // namespace Kavra::keyrec
