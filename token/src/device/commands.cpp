// The key's general-purpose commands: select, chunked read and update of transparent
// files, challenge, public-key export and encryption under the key's transport key.
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "device/apdu.h"
#include "device/crv_exception.h"
#include "kavra/secure_bytes.h"
#include "kavra/ossl.h"
#include "device/kavra_socket.h"
#include "device/kept_keys.h"

namespace Kavra {

namespace {

// Header of a read or write chunk: one length byte up to 255, else 00 and two bytes.
uint32_t ChunkHeader(uint8_t* cmd, uint8_t ins, uint32_t offset, uint32_t chunk) {
    // Offset 0x1234 with a 300-byte chunk gives 00 B0 12 34 00 01 2C and returns 7; with a
    // 200-byte chunk it gives 00 B0 12 34 C8 and returns 5.
    cmd[0] = 0x00;
    cmd[1] = ins;
    cmd[2] = static_cast<uint8_t>(offset >> 8);
    cmd[3] = static_cast<uint8_t>(offset);
    return static_cast<uint32_t>(4 + PutCommandLength(cmd + 4, chunk));
}

// The key addresses a transparent file with a 16-bit offset.
void CheckRange(uint32_t offset, uint32_t length, const char* step) {
    // The sum is taken in 64 bits so it cannot wrap. Offset 0xFFF0 with length 0x20 gives 0x10010
    // and throws, while a range ending exactly at 0x10000 (last byte 0xFFFF) passes.
    if (uint64_t{offset} + length > 0x10000u) KAVRA_THROW(static_cast<long>(KAVRA_ERR_INVAILDPARAM), step);
}

// RSA PKCS #1 v1.5 public-key encryption with a big-endian modulus and exponent.
// Returns false when any step fails or the output does not fit.
bool RsaPublicEncrypt(const uint8_t* n, uint32_t nLen, const uint8_t* e, uint32_t eLen, const uint8_t* in,
                      size_t inLen, uint8_t* out, uint32_t* outLen) {
    // The result buffer is sized to the modulus, so input longer than the modulus is refused
    // before the library call.
    if (inLen > nLen) return false;
    std::vector<uint8_t> result(nLen);
    const int produced = Ossl_RsaPublic_crypt(n, nLen, e, eLen, in, static_cast<unsigned int>(inLen),
                                              result.data(), RSA_PKCS1_PADDING);
    // The caller's *outLen is the capacity of out on entry and the ciphertext length on success;
    // it stays unchanged on failure.
    if (produced < 0 || static_cast<uint32_t>(produced) > *outLen) return false;
    std::memcpy(out, result.data(), static_cast<size_t>(produced));
    *outLen = static_cast<uint32_t>(produced);
    return true;
}

}  // namespace

// Bytes 5 and 6 of this 7-byte command carry the file, and CChangeNotice::Observe reads them there
// to know which file a later update writes. File 0 stands for the object header file.
long CKavraSocketIns::SelectICFile(uint8_t p2, uint16_t file) {
    if (file == 0) file = kFileObjectHeader;
    if (file == 0xDDFF) file = 0xDF20;
    const uint8_t cmd[7] = {0x00, 0xA4, 0x00, p2, 0x02, static_cast<uint8_t>(file >> 8), static_cast<uint8_t>(file)};
    return Execute(cmd, sizeof(cmd));
}

void CKavraSocketIns::Kavra_SelectPath(uint16_t file) {
    // GetErrNo gives the code Exchange recorded for the last reply, which is the status-word base
    // plus the refused status word.
    if (SelectICFile(0, file) != kSwOk) KAVRA_THROW(GetErrNo(), "Kavra_SelectPath");
}

long CKavraSocketIns::Kavra_ReadBin(uint16_t file, uint32_t offset, uint32_t length, uint8_t* out) {
    CheckRange(offset, length, "Kavra_ReadBin");
    // File 0 skips the select, so the read goes to whichever file is currently selected.
    if (file != 0 && SelectICFile(0, file) != kSwOk) KAVRA_THROW(GetErrNo(), "Kavra_ReadBin");
    uint32_t done = 0;
    while (done < length) {
        const uint32_t chunk = std::min(length - done, kReadChunk);
        uint8_t cmd[7];
        // cmd holds at most 7 bytes: a 4-byte header and a length field of 1 or 3 bytes.
        const uint32_t n = ChunkHeader(cmd, 0xB0, offset + done, chunk);
        if (Execute(cmd, n) != kSwOk) KAVRA_THROW(GetErrNo(), "Kavra_ReadBin");
        // A short answer would leave part of the caller's range unfilled.
        if (!GetData(out + done, chunk)) KAVRA_THROW(static_cast<long>(KAVRA_ERR_INVAILDDATA), "Kavra_ReadBin");
        done += chunk;
    }
    return 0;
}

long CKavraSocketIns::Kavra_UpdateBin(uint16_t file, uint32_t offset, uint32_t length, const uint8_t* data) {
    CheckRange(offset, length, "Kavra_UpdateBin");
    if (file != 0 && SelectICFile(0, file) != kSwOk) KAVRA_THROW(GetErrNo(), "Kavra_UpdateBin");
    // The buffer is sized once for the longest header (7) plus the largest chunk and reused for
    // every chunk; with length 0 the loop never runs.
    std::vector<uint8_t> cmd(7 + std::min(length, kWriteChunk));
    uint32_t done = 0;
    while (done < length) {
        const uint32_t chunk = std::min(length - done, kWriteChunk);
        const uint32_t n = ChunkHeader(cmd.data(), 0xD6, offset + done, chunk);
        std::memcpy(cmd.data() + n, data + done, chunk);
        // Each accepted chunk is counted by the session's change notice when the selected file is
        // one it tracks; a failure midway leaves the earlier chunks written.
        if (Execute(cmd.data(), n + chunk) != kSwOk) KAVRA_THROW(GetErrNo(), "Kavra_UpdateBin");
        done += chunk;
    }
    return 0;
}

// Each challenge yields 8 bytes. For length 20 there are three challenges, taking 8, 8 and then 4
// bytes; length 0 sends nothing.
void CKavraSocketIns::Kavra_GetRandBytes(uint8_t* out, uint32_t length) {
    static const uint8_t kChallenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint32_t done = 0;
    while (done < length) {
        if (Execute(kChallenge, sizeof(kChallenge)) != kSwOk) KAVRA_THROW(GetErrNo(), "Kavra_GetRandBytes");
        const uint32_t take = std::min<uint32_t>(8, length - done);
        if (!GetData(out + done, take)) KAVRA_THROW(static_cast<long>(KAVRA_ERR_INVAILDDATA), "Kavra_GetRandBytes");
        done += take;
    }
}

// *outLen is the capacity on entry and the reply length on success. A status word other than 9000
// is returned as is, without reading data.
long CKavraSocketIns::ExportKeyInfo(uint8_t p1, uint8_t key, uint8_t size, uint8_t* out, uint32_t* outLen) {
    const uint8_t cmd[7] = {0xE0, 0xB4, p1, key, 0x02, size, 0x00};
    const long sw = Execute(cmd, sizeof(cmd));
    if (sw != kSwOk) return sw;
    // A reply larger than the capacity is not copied; the call records an invalid-data error and
    // returns -1.
    if (!GetAllData(out, *outLen, outLen)) {
        SetErrNo(static_cast<long>(KAVRA_ERR_INVAILDDATA));
        return -1;
    }
    return sw;
}

long CKavraSocketIns::ExportPubKeyInfo(uint8_t keyFile, uint8_t* modulus, uint32_t* modulusLen,
                                       uint8_t* exponent, uint32_t* exponentLen) {
    // The exponent is asked for only after the modulus export succeeded, so a refusal comes back
    // as the first failing status word.
    const long sw = ExportKeyInfo(1, keyFile, 0x20, modulus, modulusLen);
    if (sw != kSwOk) return sw;
    return ExportKeyInfo(2, keyFile, 0x20, exponent, exponentLen);
}

long CKavraSocketIns::RSA_PubkeyEnc(uint8_t keyFile, const uint8_t* data, uint32_t length, bool withChallenge,
                                    uint8_t* out, uint32_t* outLen) {
    uint8_t modulus[512];
    uint8_t exponent[16];
    uint32_t modulusLen = sizeof(modulus);
    uint32_t exponentLen = sizeof(exponent);
    // A kept key is used only while CUseKeptTransportKey is active and only if it fits the local
    // buffers; otherwise the key is exported from the device and, while active, kept for the slot.
    const KeptPublicKey* kept = CUseKeptTransportKey::Active() ? FindKeptPublicKey(m_u32Slot, keyFile) : nullptr;
    if (kept && kept->modulus.size() <= sizeof(modulus) && kept->exponent.size() <= sizeof(exponent)) {
        modulusLen = static_cast<uint32_t>(kept->modulus.size());
        exponentLen = static_cast<uint32_t>(kept->exponent.size());
        std::memcpy(modulus, kept->modulus.data(), modulusLen);
        std::memcpy(exponent, kept->exponent.data(), exponentLen);
    } else {
        const long sw = ExportPubKeyInfo(keyFile, modulus, &modulusLen, exponent, &exponentLen);
        if (sw != kSwOk) return sw;
        if (CUseKeptTransportKey::Active()) KeepPublicKey(m_u32Slot, keyFile, modulus, modulusLen, exponent, exponentLen);
    }

    // The plain block carries a PIN: keep it in one buffer and wipe it on every path.
    kavra::SecureBytes plain(data, data + length);
    // The 8 challenge bytes follow the caller's data inside the encrypted block. A refused
    // challenge returns its status word; a short one returns a general error.
    if (withChallenge) {
        static const uint8_t kChallenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
        const long csw = Execute(kChallenge, sizeof(kChallenge));
        if (csw != kSwOk) return csw;
        uint8_t challenge[8];
        if (!GetData(challenge, sizeof(challenge))) return static_cast<long>(KAVRA_ERR_GENERAL);
        plain.insert(plain.end(), challenge, challenge + sizeof(challenge));
    }
    if (!RsaPublicEncrypt(modulus, modulusLen, exponent, exponentLen, plain.data(), plain.size(), out, outLen))
        return static_cast<long>(KAVRA_ERR_GENERAL);
    return kSwOk;
}

}  // namespace Kavra
