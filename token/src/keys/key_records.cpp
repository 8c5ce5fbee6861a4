/*
 * Builds and checks RSA key records for the token. It reads little-endian words and
 * length-prefixed components from a record split into equal slots, and turns a record into an
 * import command of padded tag-length-value entries. It maps signing flags to algorithm codes and
 * decides when a signature needs confirmation. It also splits long input into chunks and runs a
 * raw public-key operation that SelfCheckPasses uses to test a modulus.
 */
#include "keys/key_records.h"

#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "device/apdu.h"
#include "kavra/ossl.h"

namespace Kavra::keyrec {

// Little-endian: the bytes 01 02 03 04 give 0x04030201.
uint32_t GetWord(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutWord(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The length word for component i sits at byte 4*(i+1) of the first slot, and its data starts at
// slotSize*(i+1). With slotSize 260, index 0 reads its length at byte 4 and its data at byte 260.
// If either falls outside the slot or the record, an empty Component is returned.
Component RecordComponent(const uint8_t* record, size_t recordLength, size_t slotSize, int index) {
    Component c;
    const size_t lengthAt = 4 * size_t(index + 1);
    const size_t at = slotSize * size_t(index + 1);
    if (!record || lengthAt + 4 > slotSize || at > recordLength) return c;
    const size_t len = GetWord(record + lengthAt);
    if (len > slotSize || at + len > recordLength) return c;
    c.data = record + at;
    c.length = len;
    return c;
}

void MakeRsaTlv(uint8_t tag, const uint8_t* value, size_t length, kavra::SecureBytes& out) {
    // Rounds the length up to a multiple of four and puts the zero padding first, so the value
    // stays right-aligned. Length 5 gives a two-byte big-endian length of 8, then three zeros,
    // then the five bytes.
    const size_t padded = (length + 3) / 4 * 4;
    out.push_back(tag);
    out.push_back(uint8_t(padded >> 8));
    out.push_back(uint8_t(padded));
    out.insert(out.end(), padded - length, 0);
    if (length) out.insert(out.end(), value, value + length);
}

kavra::SecureBytes BuildImportCommand(uint8_t number, uint32_t flags, const uint8_t* record, size_t length) {
    const bool isPrivate = (flags & kFlagPrivate) != 0;
    if (!record || length < 12) return {};
    const uint32_t magic = GetWord(record);
    if (magic != (isPrivate ? kMagicPrivate : kMagicPublic)) return {};
    // After the magic word, a private record is split into nine equal slots and a public one into
    // three.
    const size_t slot = isPrivate ? length / 9 : length / 3;
    if (slot < 40) return {};

    // Component indexes: 0 n, 1 e, 2 d, 3 p, 4 q, 5 dp, 6 dq, 7 coefficient.
    struct Part {
        uint8_t tag;
        int index;
    };
    std::vector<Part> parts;
    // Each pair is {command tag, component index}. The private parts go in the order p, q, dp, dq,
    // coefficient, with tags 4, 5, 7, 8, 6.
    if (flags & kFlagPublicPart) parts.insert(parts.end(), {{1, 0}, {2, 1}});
    if (isPrivate) parts.insert(parts.end(), {{4, 3}, {5, 4}, {7, 5}, {8, 6}, {6, 7}});

    const Component modulus = RecordComponent(record, length, slot, 0);
    if (!modulus.data) return {};
    // The last byte is the key-size byte: 32 when the modulus is longer than 128 bytes, otherwise
    // 16.
    kavra::SecureBytes cmd = {0xE0, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, number,
                       uint8_t(modulus.length > 128 ? 32 : 16)};
    for (const Part& p : parts) {
        const Component c = RecordComponent(record, length, slot, p.index);
        if (!c.data) return {};
        MakeRsaTlv(p.tag, c.data, c.length, cmd);
    }
    // The length leaves out the first seven bytes and is written from byte 4.
    const size_t body = cmd.size() - 7;
    if (body > 0xFFFF) return {};
    PutCommandLength(cmd.data() + 4, body, true);
    return cmd;
}

uint8_t SignAlgorithm(uint32_t flags) {
    // The first matching flag wins, so MD5 beats SHA-1 when both are set.
    if (flags & kSignMd5) return 1;
    if (flags & kSignSha1) return 0;
    if (flags & kSignSha256) return 2;
    if (flags & kSignSha384) return 3;
    if (flags & kSignSha512) return 4;
    if (flags & kSignRsaSm3) return 5;
    if (flags & kSignSm2) return 6;
    return 0x40;   // plain PKCS #1 v1.5 of the given bytes, also the default
}

uint8_t SignCode(uint32_t flags) {
    uint8_t c = SignAlgorithm(flags);
    // Adds 0x20 unless the input is prepared or SM2: SHA-256 on unprepared input gives 0x22.
    if (!(flags & (kSignPrepared | kSignSm2))) c |= 0x20;
    return c;
}

bool NeedsConfirmation(uint8_t capabilities143, uint8_t options142, bool noConfirmation, uint32_t flags,
                       size_t inputLength) {
    if (!(capabilities143 & 0x02) || noConfirmation) return false;
    const uint8_t alg = SignAlgorithm(flags);
    // With algorithm 5, a 36-byte input skips confirmation unless option bit 0x40 is set. MD5 and
    // plain input never need it.
    if (alg == 5 && inputLength == 36 && !(options142 & 0x40)) return false;
    if (alg == 1 || alg == 0x40) return false;
    return true;
}

std::vector<Chunk> PlanChunks(size_t length, size_t chunkSize) {
    std::vector<Chunk> plan;
    // Input that fits in one chunk, or a chunk size of 0, gives one chunk marked 0x03. For length
    // 250 and chunk size 100, the marks are 0x01 at offset 0, 0x00 at 100 and 0x02 for 50 bytes at
    // 200.
    if (chunkSize == 0 || length <= chunkSize) {
        plan.push_back({0, length, 0x03});
        return plan;
    }
    size_t off = 0;
    while (off < length) {
        const size_t n = std::min(chunkSize, length - off);
        const bool last = off + n >= length;
        plan.push_back({off, n, uint8_t(off == 0 ? 0x01 : last ? 0x02 : 0x00)});
        off += n;
    }
    return plan;
}

std::vector<uint8_t> RsaPublicRaw(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent,
                                  size_t exponentLength, const uint8_t* in, size_t inLength) {
    if (!modulus || !exponent || !in || modulusLength == 0 || exponentLength == 0 || inLength > modulusLength)
        return {};
    // The raw operation takes a block of the modulus's own size: the input, left-padded.
    size_t size = modulusLength;
    while (size > 0 && modulus[modulusLength - size] == 0) --size;
    if (size == 0 || inLength > size) return {};
    std::vector<uint8_t> block(size, 0), out(size);
    std::memcpy(block.data() + size - inLength, in, inLength);
    const int produced = Ossl_RsaPublic_crypt(modulus, static_cast<unsigned int>(modulusLength), exponent,
                                              static_cast<unsigned int>(exponentLength), block.data(),
                                              static_cast<unsigned int>(size), out.data(), RSA_NO_PADDING);
    if (produced < 0) return {};
    out.resize(static_cast<size_t>(produced));
    return out;
}

bool SelfCheckPasses(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent,
                     size_t exponentLength, const uint8_t* testValue, size_t testLength) {
    // The first modulus byte must have its top bit set, so the check only passes when the result
    // is exactly modulusLength bytes and every byte is 0x5A.
    if (!modulus || modulusLength == 0 || !(modulus[0] & 0x80)) return false;
    const std::vector<uint8_t> r =
        RsaPublicRaw(modulus, modulusLength, exponent, exponentLength, testValue, testLength);
    if (r.size() != modulusLength) return false;
    return std::all_of(r.begin(), r.end(), [](uint8_t b) { return b == 0x5A; });
}

}  // namespace Kavra::keyrec
