// Exported key-pair functions and the signing core.
#include "keys/key_ops.h"

#include <cstring>
#include <vector>

#include "api/guard.h"
#include "common/token_trace.h"
#include "device/apdu.h"
#include "device/crv_exception.h"
#include "kavra/ossl.h"
#include "kavra/pinpad_client.h"
#include "kavra/pinpad_loader.h"
#include "kavra/token_keys.h"
#include "keys/key_records.h"
#include "pin/pin_cipher.h"
#include "pin/pin_ops.h"
#include "pin/pinpad_request.h"
#include "store/object_store.h"

namespace Kavra {

using namespace Kavra::keyrec;

namespace {

// How many times generation is sent again for the same number when the returned test block fails
// its check.
constexpr int kSelfCheckAttempts = 5;

[[noreturn]] void ThrowInvalid() { KAVRA_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM"); }

// Converts the session's last error code into a result through ResultFromCode.
KAVRA_RV LastError(const CKavraSocketIns& session) { return ResultFromCode(session.GetErrNo()); }

// Copies the reply to the caller: *len is the capacity when non-zero.
void CopyReply(const CKavraSocketIns& session, uint8_t* out, uint32_t* len) {
    // A null out only reports the length. A non-zero *len smaller than the reply throws before
    // anything is copied, and *len always ends as the reply length.
    const uint32_t n = session.GetLength();
    if (out) {
        if (*len != 0 && *len < n) KAVRA_THROW(KAVRA_ERR_P11_BUFFER_TOO_SMALL, "KAVRA_ERR_P11_BUFFER_TOO_SMALL");
        if (n) std::memcpy(out, session.GetData(), n);
    }
    *len = n;
}

// Sends a command; another status than 90 00 throws with the last error.
void MustSucceed(CKavraSocketIns& session, const kavra::SecureBytes& cmd, const char* step) {
    // The thrown code is the session's last error, with step as the message.
    if (session.Execute(cmd.data(), static_cast<uint32_t>(cmd.size())) != kSwOk)
        KAVRA_THROW(session.GetErrNo(), step);
}

kavra::SecureBytes Command(std::initializer_list<uint8_t> header, const uint8_t* data, size_t length) {
    // Only the first four listed bytes are used as the header, so callers must pass at least four.
    const uint8_t h[4] = {header.begin()[0], header.begin()[1], header.begin()[2], header.begin()[3]};
    return BuildCommand(h, data, length);
}

// Command with the three-byte length 00 hi lo.
kavra::SecureBytes CommandExtended(std::initializer_list<uint8_t> header, const uint8_t* data, size_t length) {
    const uint8_t h[4] = {header.begin()[0], header.begin()[1], header.begin()[2], header.begin()[3]};
    return BuildCommand(h, data, length, true);
}

void LoadConfig(CKavraSocketIns& session, _S_DEV_CONFIG& config) {
    // Zeroing first means any field the load leaves alone reads as zero.
    std::memset(&config, 0, sizeof config);
    config.size = sizeof config;
    session.Kavra_LoadConfig(&config, 0);
}

uint8_t KeyByte(uint32_t key) {
    // Key-pair numbers must be 1 to 255 to fit the command byte.
    if (key == 0 || key > 0xFF) ThrowInvalid();
    return static_cast<uint8_t>(key);
}

// Key-size byte of pair `key` (16 RSA-1024, 32 RSA-2048, 8 SM2).
long KeySize(CKavraSocketIns& session, uint8_t key, uint8_t* size) {
    // The size is the second byte of the reply to E0 B4 9F key 02 20 00.
    const uint8_t cmd[7] = {0xE0, 0xB4, 0x9F, key, 0x02, 0x20, 0x00};
    const long sw = session.Execute(cmd, sizeof cmd);
    if (sw != kSwOk) return sw;
    uint8_t info[2] = {};
    // A reply shorter than two bytes sets KAVRA_ERR_INVAILDDATA and returns -1, so a caller's
    // LastError reports that code.
    if (!session.GetData(info, 2)) {
        session.SetErrNo(static_cast<long>(KAVRA_ERR_INVAILDDATA));
        return -1;
    }
    *size = info[1];
    return sw;
}

// ---- generation -----------------------------------------------------------------------

KAVRA_RV GeneratePairKey_Inline(uint32_t slot, uint32_t* keyNumber, uint32_t bits, const uint8_t* exponent) {
    if (!keyNumber) ThrowInvalid();
    uint8_t p1 = 0, s = 0;
    // Any other size returns success without generating anything or connecting.
    if (bits != 256 && bits != 1024 && bits != 2048) return 0;   // nothing to generate

    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);
    _S_DEV_CONFIG config;
    LoadConfig(session, config);
    if (const KAVRA_RV v = X_VerifyPin(session, config, KAVRA_USER_USER, nullptr, 0); v != 0) {
        // No cached PIN (the key's PIN cache is off, or the login was made elsewhere): a
        // login in force on the key will do, and the key itself refuses generation without it.
        if (v != KAVRA_ERR_GENERAL || !UserVerifiedOnKey(session)) return v;
    }
    _STOKEN_OBJECTS_HEADER header{};
    bool created = false;
    // created reports whether the header was newly made; it is handed on to the first header write
    // below.
    X_ReadTokenHeader(session, 0, &header, &created, &config);

    // bits 256 uses P1 1 and size byte 84; RSA sizes use bits/64, so 1024 gives 16 and 2048 gives
    // 32, with P1 3 only on the Q733 model.
    if (bits == 256) {
        p1 = 1;
        s = 0x84;
    } else {
        p1 = IsModel(config, "Q733") ? 3 : 2;
        s = static_cast<uint8_t>(bits / 64);
    }
    const uint32_t count = config.a310.keyPairCount;
    uint16_t taken = header.keyNumbers;
    uint32_t start = 1;
    if (*keyNumber) {
        if (*keyNumber > 16) ThrowInvalid();
        // Clearing the requested number's bit lets ChooseKeyNumber choose it even when the header
        // marks it taken, and searching starts from it: a request for 3 with taken 0111 clears to
        // 0011 and tries 3 first.
        taken = static_cast<uint16_t>(taken & ~(1u << (*keyNumber - 1)));
        start = *keyNumber;
    }
    for (;;) {
        // Returns 0 when no number from start up to the key-pair count (capped at 16) is free,
        // which ends the loop as out of memory.
        const uint32_t k = ChooseKeyNumber(taken, start, count);
        if (k == 0) return KAVRA_ERR_OUTMEMORY;
        const uint8_t cmd[7] = {0xE0, 0x46, p1, static_cast<uint8_t>(k), 0x02, 0x01, s};
        bool checked = false;
        // Generation is re-sent up to five times; a key-in-use status leaves the loop at once to
        // the refusal handling below.
        for (int attempt = 0; attempt < kSelfCheckAttempts && !checked; ++attempt) {
            const long sw = session.Execute(cmd, sizeof cmd);
            if (sw == kSwKeyInUse) break;
            if (sw != kSwOk) return LastError(session);
            // A 256-bit pair or an empty reply gives no test block, so the pair is accepted
            // without a check.
            if (bits == 256 || session.GetLength() == 0) {
                checked = true;
                break;
            }
            // The key answers the private operation on a block of 5A bytes: check it
            // with the new public key before the pair is used.
            std::vector<uint8_t> test(session.GetData(), session.GetData() + session.GetLength());
            uint8_t modulus[512], exp[16];
            uint32_t modulusLen = sizeof modulus, expLen = sizeof exp;
            if (session.ExportKeyInfo(1, static_cast<uint8_t>(k), 0x20, modulus, &modulusLen) != kSwOk ||
                session.ExportKeyInfo(2, static_cast<uint8_t>(k), 0x20, exp, &expLen) != kSwOk)
                return LastError(session);
            checked = SelfCheckPasses(modulus, modulusLen, exp, expLen, test.data(), test.size());
            KAVRA_TRACE(3, "Kavra_GeneratePairKey self-check %d:%d\n", attempt, checked ? 1 : 0);
        }
        if (checked) {
            *keyNumber = k;
            return 0;
        }
        // Only the key-in-use refusal reaches this branch; after five failed checks the last error
        // is something else.
        if (session.GetErrNo() == static_cast<long>(KAVRA_ERR_SW_BASE + kSwKeyInUse)) {
            // Taken on the key though free in the header: note it and, when the caller
            // gave an exponent, try the next one.
            const KAVRA_RV inUse = LastError(session);
            // Marking k taken in the header makes the next ChooseKeyNumber skip it, so with each
            // refusal the loop gets closer to the out-of-memory end. created is cleared after the
            // first write so later writes do not pass it again.
            taken = static_cast<uint16_t>(taken | (1u << (k - 1)));
            header.keyNumbers = taken;
            X_WriteTokenHeader(session, 0, &header, created);
            created = false;
            // With a non-null exponent the loop moves on to the next free number; without one the
            // refusal is returned.
            if (!exponent) return inUse;
            continue;
        }
        // Every self-check failed: the pair is not usable.
        return KAVRA_ERR_GENERAL;
    }
}

// ---- import and export ------------------------------------------------------------------

long Kavra_ImportPairKey(CKavraSocketIns& session, uint8_t number, uint32_t flags, const uint8_t* record,
                         uint32_t length) {
    const kavra::SecureBytes cmd = BuildImportCommand(number, flags, record, length);
    if (cmd.empty()) KAVRA_THROW(KAVRA_ERR_INVAILDDATA, "KAVRA_ERR_INVAILDDATA");
    const long sw = session.ExecuteSecret(cmd);
    // Both success and key-in-use go back to the caller; every other status throws
    // KAVRA_ERR_INVAILDDATA whatever the session's last error was.
    if (sw == kSwOk || sw == kSwKeyInUse) return sw;
    KAVRA_THROW(KAVRA_ERR_INVAILDDATA, "KAVRA_ERR_INVAILDDATA");
}

KAVRA_RV ImportPairKey_Inline(uint32_t slot, uint32_t* keyNumber, uint32_t flags, const uint8_t* record,
                              uint32_t length) {
    // The record must be at least 12 bytes and at most twice kPrivateRecordSize; numbers above 16
    // do not fit the 16-bit header mask.
    if (!keyNumber || !record || length < 12 || length > kPrivateRecordSize * 2) ThrowInvalid();
    if (*keyNumber > 16) ThrowInvalid();
    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);
    _STOKEN_OBJECTS_HEADER header{};
    bool created = false;
    _S_DEV_CONFIG config;
    LoadConfig(session, config);
    X_ReadTokenHeader(session, 0, &header, &created, &config);
    uint16_t taken = header.keyNumbers;
    uint32_t start = 1;
    if (*keyNumber) {
        taken = static_cast<uint16_t>(taken & ~(1u << (*keyNumber - 1)));
        start = *keyNumber;
    }
    header.keyNumbers = taken;

    uint32_t number = 0;
    const bool isPrivate = (flags & kFlagPrivate) != 0;
    // For a public record whose first component, as RecordComponent extracts it, equals the
    // modulus exported from the last imported pair, that pair's number is reused and nothing is
    // imported.
    if (!isPrivate && header.lastImport != 0 && header.lastImport <= 0xFF) {
        uint8_t modulus[512];
        uint32_t modulusLen = sizeof modulus;
        const Component mine = RecordComponent(record, length, length / 3, 0);
        if (session.ExportKeyInfo(1, static_cast<uint8_t>(header.lastImport), 0x20, modulus, &modulusLen) == kSwOk &&
            mine.data && mine.length == modulusLen && std::memcmp(mine.data, modulus, modulusLen) == 0)
            number = header.lastImport;
    }
    if (number == 0) {
        // The same choice as for generation: the first free number from start up to the A310
        // key-pair count.
        number = ChooseKeyNumber(taken, start, config.a310.keyPairCount);
        if (number == 0) return KAVRA_ERR_OUTMEMORY;
        kavra::SecureBytes copy(record, record + length);
        uint32_t importFlags = flags;
        // A private record is checked on a copy rather than the caller's buffer, and it is
        // imported with kFlagPublicPart added.
        if (isPrivate) {
            if (Ossl_CriterionPrivateKey(copy.data(), length) != 1)
                KAVRA_THROW(KAVRA_ERR_INVAILDDATA, "KAVRA_ERR_INVAILDDATA");
            importFlags |= kFlagPublicPart;
        }
        const long sw = Kavra_ImportPairKey(session, static_cast<uint8_t>(number), importFlags, copy.data(), length);
        // The number is marked taken in the header, which is written before the refusal is
        // returned.
        if (sw == kSwKeyInUse) {
            // Taken on the key though free in the header: note it and report the refusal.
            const KAVRA_RV inUse = LastError(session);
            header.keyNumbers = static_cast<uint16_t>(header.keyNumbers | (1u << (number - 1)));
            X_WriteTokenHeader(session, 0, &header, created);
            return inUse;
        }
        // The caller's flags decide this, not importFlags, so the kFlagPublicPart added for a
        // private record does not block the update.
        if (!(flags & kFlagPublicPart)) header.lastImport = static_cast<uint16_t>(number);
    }
    X_WriteTokenHeader(session, 0, &header, created);
    *keyNumber = number;
    return 0;
}

KAVRA_RV ExportPairKey_Inline(uint32_t slot, uint32_t keyNumber, uint32_t flags, uint8_t* record, uint32_t* length) {
    if (!length) ThrowInvalid();
    const uint32_t full = (flags & kFlagPrivate) ? kPrivateRecordSize : kPublicRecordSize;
    // A null record is a size query: the full record size of the requested kind, with no
    // connection made.
    if (!record) {
        *length = full;
        return 0;
    }
    // A zero *length means the full record size is taken as the capacity.
    const uint32_t capacity = *length ? *length : full;
    const uint8_t key = KeyByte(keyNumber);
    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);

    // Without kFlagPublicPart no command is sent: only the two length words at offsets 4 and 8 are
    // zeroed, and *length keeps its value.
    if (!(flags & kFlagPublicPart)) {
        if (capacity < 12) ThrowInvalid();
        PutWord(record + 4, 0);
        PutWord(record + 8, 0);
    } else if (flags & kFlagWrapped) {
        if (capacity < 12) ThrowInvalid();
        // The caller puts the length n of its data at offset 8 and the data at offset 12. n must
        // fit the capacity and stay at most FFFD, so that 2 + n fits the 16-bit command length.
        const uint32_t n = GetWord(record + 8);
        if (n > capacity - 12 || n > 0xFFFF - 2) ThrowInvalid();
        static const uint8_t kMse[8] = {0xE0, 0x22, 0x41, 0xE8, 0x03, 0x00, 0x00, 0x00};
        uint8_t mse[8];
        std::memcpy(mse, kMse, 8);
        // The key number goes into the sixth byte of the E0 22 41 E8 environment command.
        mse[6] = key;
        if (session.Execute(mse, sizeof mse) != kSwOk) KAVRA_THROW(session.GetErrNo(), "Kavra_ExportPairKey");
        // The wrapping command carries 00, the key number and the caller's n bytes; n = 32 gives
        // 34 bytes of data.
        kavra::SecureBytes data = {0x00, key};
        data.insert(data.end(), record + 12, record + 12 + n);
        MustSucceed(session, Command({0xE0, 0x2A, 0xC6, 0xC0}, data.data(), data.size()), "Kavra_ExportPairKey");
        const uint32_t got = session.GetLength();
        if (got > capacity - 12) KAVRA_THROW(KAVRA_ERR_P11_BUFFER_TOO_SMALL, "KAVRA_ERR_P11_BUFFER_TOO_SMALL");
        std::memset(record, 0, 12);
        PutWord(record, kMagicWrapped);
        // The reply replaces the caller's data: magic at 0, reply length at 8, the reply from
        // offset 12, and *length becomes 12 + reply length.
        PutWord(record + 8, got);
        if (got) std::memcpy(record + 12, session.GetData(), got);
        *length = 12 + got;
    } else {
        // The public layout puts the modulus at offset 256 and the exponent at 512, each with up
        // to 256 bytes, and their lengths at offsets 4 and 8.
        if (capacity < kPublicRecordSize) ThrowInvalid();
        std::memset(record, 0, kPublicRecordSize);
        PutWord(record, kMagicPublic);
        uint32_t partLen = 256;
        if (session.ExportKeyInfo(1, key, 0x20, record + 256, &partLen) != kSwOk)
            KAVRA_THROW(session.GetErrNo(), "Kavra_ExportPairKey");
        if (flags & kFlagSm2Point) {
            // For an SM2 point the length word is fixed at 64 and no exponent is read.
            PutWord(record + 4, 64);
        } else {
            PutWord(record + 4, partLen);
            uint32_t expLen = 256;
            if (session.ExportKeyInfo(2, key, 0x20, record + 512, &expLen) != kSwOk)
                KAVRA_THROW(session.GetErrNo(), "Kavra_ExportPairKey");
            PutWord(record + 8, expLen);
        }
        *length = kPublicRecordSize;
    }
    // Private parts never leave the key.
    if (flags & kFlagPrivate) ThrowInvalid();
    return 0;
}

// ---- encryption and decryption --------------------------------------------------------------

KAVRA_RV Encrypt_Inline(uint32_t slot, uint32_t keyNumber, const uint8_t* in, uint32_t inLen, uint8_t* out,
                        uint32_t* outLen, bool ecc) {
    // outLen is always needed; in may be null only with inLen 0. ECC also needs input and an
    // output buffer, so it has no size query.
    if (!outLen || (!in && inLen) || (ecc && (!in || !inLen || !out))) ThrowInvalid();
    // The RSA input stays under 246 bytes, so with its leading 00 the data fits a short-length
    // command.
    if (!ecc && inLen >= 246) ThrowInvalid();
    // One byte less than FFFF leaves room for the leading 00 in the extended length.
    if (ecc && inLen > 0xFFFF - 1) ThrowInvalid();
    const uint8_t key = KeyByte(keyNumber);
    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);
    // A null out only reports the size: a size byte of 32 gives 256 bytes.
    if (!out) {
        uint8_t s = 0;
        if (KeySize(session, key, &s) != kSwOk) KAVRA_THROW(session.GetErrNo(), "Kavra_RsaEncrypt");
        *outLen = s * 8u;
        return 0;
    }
    // The ECC public point is exported first; only its status is used, and a failure throws before
    // the key is set up.
    if (ecc) {
        uint8_t point[128];
        uint32_t pointLen = sizeof point;
        if (session.ExportKeyInfo(1, key, 0x20, point, &pointLen) != kSwOk)
            KAVRA_THROW(session.GetErrNo(), "Kavra_EccEncrypt");
    }
    const uint8_t mse[8] = {0xE0, 0x22, 0x81, 0xB8, 0x03, key, 0x00, 0x00};
    if (session.Execute(mse, sizeof mse) != kSwOk) KAVRA_THROW(session.GetErrNo(), "Kavra_RsaEncrypt");
    kavra::SecureBytes data = {0x00};
    if (inLen) data.insert(data.end(), in, in + inLen);
    // ECC data uses the three-byte length; RSA data is at most 246 bytes and fits one length byte.
    const kavra::SecureBytes pso = ecc ? CommandExtended({0xE0, 0x2A, 0x86, 0x80}, data.data(), data.size())
                                : Command({0xE0, 0x2A, 0x86, 0x80}, data.data(), data.size());
    MustSucceed(session, pso, "Kavra_RsaEncrypt");
    CopyReply(session, out, outLen);
    return 0;
}

KAVRA_RV Decrypt_Inline(uint32_t slot, uint32_t keyNumber, const uint8_t* in, uint32_t inLen, uint8_t* out,
                        uint32_t* outLen, bool ecc) {
    if (!outLen || !in || !inLen || (ecc && !out)) ThrowInvalid();
    // RSA input is at most 256 bytes, and any input must fit a 16-bit length.
    if (!ecc && inLen > 256) ThrowInvalid();
    if (inLen > 0xFFFF) ThrowInvalid();
    const uint8_t key = KeyByte(keyNumber);
    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);
    if (!out) {
        uint8_t s = 0;
        if (KeySize(session, key, &s) != kSwOk) KAVRA_THROW(session.GetErrNo(), "Kavra_RsaDecrypt");
        *outLen = s * 8u;
        return 0;
    }
    // The last byte becomes 80 when the ciphertext exceeds 128 bytes, and such input also takes
    // the extended length: a 256-byte ciphertext gives 80 and three length bytes.
    const uint8_t mse[8] = {0xE0, 0x22, 0x41, 0xB8, 0x03, key, 0x00, static_cast<uint8_t>(inLen > 128 ? 0x80 : 0x00)};
    if (session.Execute(mse, sizeof mse) != kSwOk) KAVRA_THROW(session.GetErrNo(), "Kavra_RsaDecrypt");
    const kavra::SecureBytes pso = (ecc || inLen > 128) ? CommandExtended({0xE0, 0x2A, 0x80, 0x86}, in, inLen)
                                                 : Command({0xE0, 0x2A, 0x80, 0x86}, in, inLen);
    MustSucceed(session, pso, "Kavra_RsaDecrypt");
    CopyReply(session, out, outLen);
    return 0;
}

// ---- signing ---------------------------------------------------------------------------------

KAVRA_RV RsaSign_Inline(uint32_t slot, uint32_t keyNumber, uint32_t flags, const uint8_t* in, uint32_t inLen,
                        uint8_t* sig, uint32_t* sigLen) {
    // At least one of sig and sigLen must be given, and then sigLen itself is required.
    if (!sig && !sigLen) ThrowInvalid();
    if (!sigLen || (!in && inLen)) ThrowInvalid();
    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);
    _S_DEV_CONFIG config;
    LoadConfig(session, config);
    // MD5 signing needs bit 04 of the A310 capabilities.
    if ((flags & kSignMd5) && !(config.a310.caps & 0x04)) return KAVRA_ERR_UNSUPPORTED;
    return Kavra_RsaSign(session, config, keyNumber, false, flags, in, inLen, sig, sigLen);
}

}  // namespace

KAVRA_RV RsaSignKnown(uint32_t slot, const _S_DEV_CONFIG& config, uint8_t keySize, uint32_t keyNumber,
                      uint32_t flags, const uint8_t* in, uint32_t inLen, uint8_t* sig, uint32_t* sigLen) {
    return Guarded("KavraT_RsaSign", [&]() -> KAVRA_RV {
        if (!sig && !sigLen) ThrowInvalid();
        if (!sigLen || (!in && inLen)) ThrowInvalid();
        if ((flags & kSignMd5) && !(config.a310.caps & 0x04)) return KAVRA_ERR_UNSUPPORTED;
        // With a known key size the size query is answered without connecting; keySize is also
        // passed on so that Kavra_RsaSign skips reading it from the key.
        if (!sig && keySize != 0) {
            *sigLen = keySize * 8u;
            return 0;
        }
        CKavraSocketIns session;
        CSlotAutoConnectAndLock lock(session, slot);
        return Kavra_RsaSign(session, config, keyNumber, false, flags, in, inLen, sig, sigLen, keySize);
    });
}

namespace {

KAVRA_RV RsaSignCrucial_Inline(uint32_t slot, uint32_t keyNumber, uint32_t flags, const uint8_t* in,
                               uint32_t inLen, uint8_t* sig, uint32_t* sigLen) {
    // Unlike the ordinary sign, passing neither sig nor sigLen returns 0 instead of an error.
    if (!sig && !sigLen) return 0;
    if (!sigLen || (!in && inLen)) ThrowInvalid();
    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);
    _S_DEV_CONFIG config;
    LoadConfig(session, config);
    static const uint8_t kParam22[6] = {0xF0, 0xFE, 0x00, 0x02, 0x01, 0x01};
    // Device parameter F0 FE 00 02 01 01 is sent before every confirmed sign, and its failure
    // throws.
    if (session.Execute(kParam22, sizeof kParam22) != kSwOk) KAVRA_THROW(session.GetErrNo(), "Kavra_DeviceParam");
    // Without capability bit 04, flags with any bit of BF0000 set are refused.
    if (!(config.a310.caps & 0x04) && (flags & 0xBF0000)) return KAVRA_ERR_UNSUPPORTED;
    kavra::SecureBytes digest;
    const uint8_t* data = in;
    uint32_t dataLen = inLen;
    // The MD5 digest is computed in this process and sent in place of the input.
    if (flags & kSignMd5) {
        digest = pincrypto::Md5(in, inLen);
        data = digest.data();
        dataLen = static_cast<uint32_t>(digest.size());
    }
    bool noConfirmation;
    // Q732 and Q733 always allow confirmation, Q734 skips it except for exactly kSignSm2, and any
    // other model is refused.
    if (IsModel(config, "Q732") || IsModel(config, "Q733"))
        noConfirmation = false;
    else if (IsModel(config, "Q734"))
        noConfirmation = flags != kSignSm2;
    else
        return KAVRA_ERR_UNSUPPORTED;
    return Kavra_RsaSign(session, config, keyNumber, noConfirmation, flags, data, dataLen, sig, sigLen);
}

KAVRA_RV EccSign_Inline(uint32_t slot, uint32_t keyNumber, uint32_t flags, const uint8_t* hash, uint32_t hashLen,
                        uint8_t* sig, uint32_t* sigLen) {
    // At most FFFC hash bytes, so key, code, 00 and the hash fit a 16-bit length.
    if (!sigLen || (!hash && hashLen) || hashLen > 0xFFFF - 3) ThrowInvalid();
    // A null sig reports 256 bytes without connecting.
    if (!sig) {
        *sigLen = 256;
        return 0;
    }
    const uint8_t key = KeyByte(keyNumber);
    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);
    uint8_t c = SignCode(flags);
    // Prepared input adds 40 to the signing code.
    if (flags & kSignPrepared) c = static_cast<uint8_t>(c + 0x40);
    kavra::SecureBytes data = {key, c, 0x00};
    if (hashLen) data.insert(data.end(), hash, hash + hashLen);
    const kavra::SecureBytes mse = Command({0xE0, 0x22, 0x41, 0xB6}, data.data(), data.size());
    // Failures here are returned as the session's last error rather than thrown.
    if (session.Execute(mse.data(), static_cast<uint32_t>(mse.size())) != kSwOk) return LastError(session);
    static const uint8_t kPso[5] = {0xE0, 0x2A, 0x9E, 0x9A, 0x00};
    if (session.Execute(kPso, sizeof kPso) != kSwOk) return LastError(session);
    CopyReply(session, sig, sigLen);
    return 0;
}

// ---- verification -----------------------------------------------------------------------------

KAVRA_RV Verify_Inline(uint32_t slot, uint32_t keyNumber, uint32_t flags, const uint8_t* sig, uint32_t sigLen,
                       uint8_t* hash, uint32_t* hashLen) {
    // The signature must be 1 to 256 bytes long.
    if (!sig || sigLen == 0 || sigLen >= 257 || !hashLen) ThrowInvalid();
    if (!hash) {
        *hashLen = 256;
        return 0;
    }
    // Any bit of FF0000 selects recovery, where the hash is read from the signature instead of
    // compared.
    const bool recovery = (flags & 0xFF0000) != 0;
    // Outside recovery the caller's hash length must be 1 to 255.
    if (!recovery && (*hashLen == 0 || *hashLen > 255)) ThrowInvalid();
    const uint8_t key = KeyByte(keyNumber);
    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);
    const uint8_t mse[8] = {0xE0, 0x22, 0x81, 0xB6, 0x03, key, 0x00, 0x00};
    if (session.Execute(mse, sizeof mse) != kSwOk) KAVRA_THROW(session.GetErrNo(), "Kavra_RsaVerify");
    // Recovery sends E0 2A 90 20 23 with no hash; otherwise the caller's hash is loaded with E0 2A
    // 90 20.
    if (recovery) {
        static const uint8_t kRecover[5] = {0xE0, 0x2A, 0x90, 0x20, 0x23};
        if (session.Execute(kRecover, sizeof kRecover) != kSwOk) KAVRA_THROW(session.GetErrNo(), "Kavra_RsaVerify");
    } else {
        MustSucceed(session, Command({0xE0, 0x2A, 0x90, 0x20}, hash, *hashLen), "Kavra_RsaVerify");
    }
    const kavra::SecureBytes check = Command({0xE0, 0x2A, 0x00, 0xA8}, sig, sigLen);
    const long sw = session.Execute(check.data(), static_cast<uint32_t>(check.size()));
    // 9000 means the key itself accepted the signature; 9302 means the key returned the decoded
    // block to be checked here, and any other status throws.
    if (sw == kSwOk) return 0;
    if (sw != 0x9302) KAVRA_THROW(session.GetErrNo(), "Kavra_RsaVerify");
    // The key's decoded block: 00 01 FF .. FF 00 and the rest.
    const uint8_t* block = session.GetData();
    const uint32_t n = session.GetLength();
    // The scan skips the two leading bytes and the padding up to the first 00: for block 00 01 FF
    // FF 00 AB CD (n = 7) it stops at 4, and the rest is 2 bytes from offset 5.
    uint32_t at = 2;
    while (at < n && block[at] != 0x00) ++at;
    // A block without a 00 separator throws the session's last error.
    if (at >= n) KAVRA_THROW(session.GetErrNo(), "Kavra_RsaVerify");
    ++at;
    const uint32_t restLen = n - at;
    if (recovery) {
        // In recovery a zero *hashLen means the capacity is unknown and the whole rest is copied.
        if (*hashLen != 0 && *hashLen < restLen)
            KAVRA_THROW(KAVRA_ERR_P11_BUFFER_TOO_SMALL, "KAVRA_ERR_P11_BUFFER_TOO_SMALL");
        if (restLen) std::memcpy(hash, block + at, restLen);
        *hashLen = restLen;
        return 0;
    }
    // Otherwise the rest must equal the caller's hash in both length and bytes.
    if (restLen == *hashLen && std::memcmp(block + at, hash, restLen) == 0) return 0;
    KAVRA_THROW(session.GetErrNo(), "Kavra_RsaVerify");
}

// ---- symmetric calculation and wrapped imports ----------------------------------------------------

KAVRA_RV DevAlgCalc_Inline(uint32_t slot, uint8_t algorithm, uint32_t mode, const uint8_t* key, const uint8_t* in,
                           uint32_t inLen, uint8_t* out, uint32_t* outLen) {
    if (!key || (!out && !outLen) || !outLen || (!in && inLen)) ThrowInvalid();
    // Mode bit 20000 selects a 32-byte key and P2 2, otherwise a 16-byte key and P2 3. Mode bit 1
    // sets P1 to 80, and algorithm 2 adds 1: mode 20001 with algorithm 2 gives a 32-byte key, P1
    // 81, P2 2.
    const uint32_t keyLen = (mode & 0x20000) ? 32 : 16;
    const uint8_t p2 = (mode & 0x20000) ? 2 : 3;
    uint8_t p1 = (mode & 1) ? 0x80 : 0x00;
    if (algorithm == 2) ++p1;
    // The key plus the input must fit a 16-bit length.
    if (inLen > 0xFFFF - keyLen) ThrowInvalid();
    kavra::SecureBytes data(key, key + keyLen);
    if (inLen) data.insert(data.end(), in, in + inLen);
    // Data over 254 bytes switches to the three-byte length.
    const kavra::SecureBytes cmd = data.size() > 254 ? CommandExtended({0x00, 0x8A, p1, p2}, data.data(), data.size())
                                              : Command({0x00, 0x8A, p1, p2}, data.data(), data.size());
    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);
    if (session.ExecuteSecret(cmd) != kSwOk) KAVRA_THROW(session.GetErrNo(), "Kavra_DevAlgCalc");
    CopyReply(session, out, outLen);
    return 0;
}

KAVRA_RV WrappedImport(uint32_t slot, uint8_t p1, uint32_t wrapKey, uint32_t* keyNumber, uint32_t p2,
                       std::initializer_list<std::pair<const uint8_t*, uint32_t>> blocks) {
    if (!keyNumber) ThrowInvalid();
    // Only the low byte of wrapKey and of *keyNumber is sent, and *keyNumber is never written
    // back.
    kavra::SecureBytes body = {static_cast<uint8_t>(wrapKey), static_cast<uint8_t>(*keyNumber)};
    for (const auto& [data, len] : blocks) {
        if ((!data && len) || len > 0xFFFF) ThrowInvalid();
        // Each block goes in as a 16-bit length, high byte first, and its bytes: blocks of 3 and 0
        // bytes give a body of 2 + 5 + 2 = 9 bytes.
        body.push_back(static_cast<uint8_t>(len >> 8));
        body.push_back(static_cast<uint8_t>(len));
        if (len) body.insert(body.end(), data, data + len);
    }
    if (body.size() > 0xFFFF) ThrowInvalid();
    const kavra::SecureBytes cmd = CommandExtended({0xE0, 0x49, p1, static_cast<uint8_t>(p2)}, body.data(), body.size());
    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);
    if (session.ExecuteSecret(cmd) != kSwOk) return LastError(session);
    return 0;
}

}  // namespace

uint32_t ChooseKeyNumber(uint16_t taken, uint32_t start, uint32_t count) {
    // At most 16 numbers exist, matching the 16-bit taken mask.
    if (count > 16) count = 16;
    // A start of 0 means 1; the first number whose bit k-1 is clear wins: taken 0101 with count 4
    // gives 2.
    for (uint32_t k = start ? start : 1; k <= count; ++k)
        if (!(taken & (1u << (k - 1)))) return k;
    return 0;
}

KAVRA_RV _CriticalSignConfirm(CKavraSocketIns& session) {
    // The confirmation request is sent over the session's own client id, so the service can tie it
    // to this session's slot.
    CPinpadRequest req = CPinpadRequest::KeyConfirm(kConfirmSign);
    req.SetWaitLimit(50);
    req.SetSlotID(session.GetSlotID());
    req.SetPadFlags(0x200);
    const uint32_t r = SendPinpadRequest(static_cast<int>(session.GetSocketID()), req);
    KAVRA_TRACE(3, "_CriticalSignConfirm result:%08X\n", r);
    // KAVRA_ERR_CONFIRM_F002 also shows dialog 13 in this process before the result is mapped.
    if (r == KAVRA_ERR_CONFIRM_F002) {
        // Tell the user in this process that the key stopped waiting.
        CKavraDialog dialog(kavra::pinpad::kDialogsLibraryName);
        dialog.ShowDialog(13, nullptr);
    }
    return MapConfirmResult(session, r);
}

KAVRA_RV Kavra_RsaSign(CKavraSocketIns& session, const _S_DEV_CONFIG& config, uint32_t keyNumber,
                       bool noConfirmation, uint32_t flags, const uint8_t* in, uint32_t inLen, uint8_t* sig,
                       uint32_t* sigLen, uint8_t knownSize) {
    KAVRA_TRACE(3, "Kavra_RsaSign u32KeyIndex:%08X\n", keyNumber);
    KAVRA_TRACE(3, "Kavra_RsaSign u32HashFlags:%08X\n", flags);
    TokenTraceHex(3, "pbData:", in, inLen);
    const uint8_t key = KeyByte(keyNumber);
    // key, code, flag byte and input must fit a 16-bit length.
    if (inLen > 0xFFFF - 3) ThrowInvalid();

    // A knownSize of 0 means the size byte is read from the key.
    uint8_t s = knownSize;
    if (s == 0 && KeySize(session, key, &s) != kSwOk) return LastError(session);
    if (!sig) {
        *sigLen = s * 8u;
        return 0;
    }
    const bool confirm = NeedsConfirmation(config.a310.caps, config.a310.signRule, noConfirmation, flags, inLen);
    KAVRA_TRACE(3, "Kavra_RsaSign bNeedCrucialSign:%d\n", confirm ? 1 : 0);
    uint8_t c = SignCode(flags);
    // Size byte 16 gets a flag byte of 00; every other size gets 80.
    const uint8_t f = s != 16 ? 0x80 : 0x00;

    // Without confirmation the input travels inside the E0 22 41 B6 environment command, and E0 2A
    // 9E 9A returns the signature.
    if (!confirm) {
        // The code already asks the key to hash unless the input is prepared (or SM2):
        // forcing the hash bit here would hash a prepared digest a second time.
        kavra::SecureBytes data = {key, c, f};
        if (inLen) data.insert(data.end(), in, in + inLen);
        const kavra::SecureBytes mse = Command({0xE0, 0x22, 0x41, 0xB6}, data.data(), data.size());
        if (session.Execute(mse.data(), static_cast<uint32_t>(mse.size())) != kSwOk) return LastError(session);
        static const uint8_t kPso[5] = {0xE0, 0x2A, 0x9E, 0x9A, 0x00};
        if (session.Execute(kPso, sizeof kPso) != kSwOk) return LastError(session);
        CopyReply(session, sig, sigLen);
        return 0;
    }

    // Input that starts like a DER SEQUENCE with a long-form length (30 81 or 30 82) sets bit 20
    // of the code.
    if (inLen >= 2 && in[0] == 0x30 && (in[1] == 0x81 || in[1] == 0x82)) c |= 0x20;
    const uint8_t mse[8] = {0xE0, 0x22, 0x41, 0xE6, 0x03, key, c, f};
    if (session.Execute(mse, sizeof mse) != kSwOk) return LastError(session);
    // The key answers with its chunk size in two bytes, high byte first: 01 00 means 256.
    static const uint8_t kChunkSize[5] = {0xE0, 0xC2, 0x00, 0x00, 0x00};
    if (session.Execute(kChunkSize, sizeof kChunkSize) != kSwOk) return LastError(session);
    uint8_t b[2] = {};
    if (!session.GetData(b, 2)) return KAVRA_ERR_INVAILDDATA;
    const size_t chunk = size_t(b[0]) << 8 | b[1];
    // PlanChunks splits the input into chunks of that size, and each chunk carries its own P2 in
    // an extended command.
    const std::vector<Chunk> plan = PlanChunks(inLen, chunk);
    long sw = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        const kavra::SecureBytes cmd =
            CommandExtended({0xE0, 0xC2, 0x00, plan[i].p2}, in ? in + plan[i].offset : nullptr, plan[i].length);
        sw = session.Execute(cmd.data(), static_cast<uint32_t>(cmd.size()));
        KAVRA_TRACE(3, "Kavra_RsaSign 123123 ulStatus:%08X\n", static_cast<unsigned>(sw));
        // Every chunk but the last must return 9000; the last one's status decides. An empty plan
        // leaves sw at 0, which returns the last error.
        if (i + 1 < plan.size() && sw != kSwOk) return LastError(session);
    }
    // The wait-for-button status requires a confirmation on the key before E0 2A EE 9A fetches the
    // signature.
    if (sw == kSwWaitButton) {
        if (const KAVRA_RV r = _CriticalSignConfirm(session); r != 0) return r;
    } else if (sw != kSwOk) {
        return LastError(session);
    }
    static const uint8_t kPso[5] = {0xE0, 0x2A, 0xEE, 0x9A, 0x00};
    if (session.Execute(kPso, sizeof kPso) != kSwOk) return LastError(session);
    CopyReply(session, sig, sigLen);
    return 0;
}

}  // namespace Kavra

using namespace Kavra;

extern "C" {

KAVRA_EXPORT KAVRA_RV KavraT_GeneratePairKey(uint32_t slot, uint32_t* keyNumber, uint32_t bits,
                                             const uint8_t* exponent, uint32_t exponentLen) {
    return Guarded("KavraT_GeneratePairKey", [&] { return GeneratePairKey_Inline(slot, keyNumber, bits, exponent); });
}

KAVRA_EXPORT KAVRA_RV KavraT_ImportPairKey(uint32_t slot, uint32_t* keyNumber, uint32_t flags,
                                           const uint8_t* record, uint32_t length) {
    return Guarded("KavraT_ImportPairKey",
                   [&] { return ImportPairKey_Inline(slot, keyNumber, flags, record, length); });
}

KAVRA_EXPORT KAVRA_RV KavraT_ExportPairKey(uint32_t slot, uint32_t keyNumber, uint32_t flags, uint8_t* record,
                                           uint32_t* length) {
    return Guarded("KavraT_ExportPairKey",
                   [&] { return ExportPairKey_Inline(slot, keyNumber, flags, record, length); });
}

KAVRA_EXPORT KAVRA_RV KavraT_RsaEncrypt(uint32_t slot, uint32_t keyNumber, const uint8_t* in, uint32_t inLen,
                                        uint8_t* out, uint32_t* outLen) {
    return Guarded("KavraT_RsaEncrypt",
                   [&] { return Encrypt_Inline(slot, keyNumber, in, inLen, out, outLen, false); });
}

KAVRA_EXPORT KAVRA_RV KavraT_RsaDecrypt(uint32_t slot, uint32_t keyNumber, const uint8_t* in, uint32_t inLen,
                                        uint8_t* out, uint32_t* outLen) {
    return Guarded("KavraT_RsaDecrypt",
                   [&] { return Decrypt_Inline(slot, keyNumber, in, inLen, out, outLen, false); });
}

// The ECC entries reuse the RSA paths with ecc set, which changes the checks and the length
// encoding.
KAVRA_EXPORT KAVRA_RV KavraT_EccEncrypt(uint32_t slot, uint32_t keyNumber, const uint8_t* in, uint32_t inLen,
                                        uint8_t* out, uint32_t* outLen) {
    return Guarded("KavraT_EccEncrypt",
                   [&] { return Encrypt_Inline(slot, keyNumber, in, inLen, out, outLen, true); });
}

KAVRA_EXPORT KAVRA_RV KavraT_EccDecrypt(uint32_t slot, uint32_t keyNumber, const uint8_t* in, uint32_t inLen,
                                        uint8_t* out, uint32_t* outLen) {
    return Guarded("KavraT_EccDecrypt",
                   [&] { return Decrypt_Inline(slot, keyNumber, in, inLen, out, outLen, true); });
}

KAVRA_EXPORT KAVRA_RV KavraT_RsaSign(uint32_t slot, uint32_t keyNumber, uint32_t flags, const uint8_t* in,
                                     uint32_t inLen, uint8_t* sig, uint32_t* sigLen) {
    return Guarded("KavraT_RsaSign", [&] { return RsaSign_Inline(slot, keyNumber, flags, in, inLen, sig, sigLen); });
}

KAVRA_EXPORT KAVRA_RV KavraT_RsaSign_Crucial(uint32_t slot, uint32_t keyNumber, uint32_t flags, const uint8_t* in,
                                             uint32_t inLen, uint8_t* sig, uint32_t* sigLen) {
    return Guarded("KavraT_RsaSign_Crucial",
                   [&] { return RsaSignCrucial_Inline(slot, keyNumber, flags, in, inLen, sig, sigLen); });
}

KAVRA_EXPORT KAVRA_RV KavraT_RsaVerify(uint32_t slot, uint32_t keyNumber, uint32_t flags, const uint8_t* sig,
                                       uint32_t sigLen, uint8_t* hash, uint32_t* hashLen) {
    return Guarded("KavraT_RsaVerify",
                   [&] { return Verify_Inline(slot, keyNumber, flags, sig, sigLen, hash, hashLen); });
}

// ECC verification runs the same code as RSA verification.
KAVRA_EXPORT KAVRA_RV KavraT_EccVerify(uint32_t slot, uint32_t keyNumber, uint32_t flags, const uint8_t* sig,
                                       uint32_t sigLen, uint8_t* hash, uint32_t* hashLen) {
    return Guarded("KavraT_EccVerify",
                   [&] { return Verify_Inline(slot, keyNumber, flags, sig, sigLen, hash, hashLen); });
}

KAVRA_EXPORT KAVRA_RV KavraT_EccSign(uint32_t slot, uint32_t keyNumber, uint32_t flags, const uint8_t* hash,
                                     uint32_t hashLen, uint8_t* sig, uint32_t* sigLen) {
    return Guarded("KavraT_EccSign",
                   [&] { return EccSign_Inline(slot, keyNumber, flags, hash, hashLen, sig, sigLen); });
}

KAVRA_EXPORT KAVRA_RV KavraT_DevAlgCalc(uint32_t slot, uint8_t algorithm, uint32_t mode, const uint8_t* key,
                                        const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
    return Guarded("KavraT_DevAlgCalc",
                   [&] { return DevAlgCalc_Inline(slot, algorithm, mode, key, in, inLen, out, outLen); });
}

KAVRA_EXPORT KAVRA_RV KavraT_ImportRSAPairKey(uint32_t slot, uint32_t wrapKey, uint32_t* keyNumber, uint32_t p2,
                                              const uint8_t* blockA, uint32_t lenA, const uint8_t* blockB,
                                              uint32_t lenB) {
    // RSA wrapped import sends two blocks with P1 81.
    return WrappedImport(slot, 0x81, wrapKey, keyNumber, p2, {{blockA, lenA}, {blockB, lenB}});
}

KAVRA_EXPORT KAVRA_RV KavraT_ImportECCPairKey(uint32_t slot, uint32_t wrapKey, uint32_t* keyNumber, uint32_t p2,
                                              const uint8_t* blockA, uint32_t lenA, const uint8_t* blockB,
                                              uint32_t lenB, const uint8_t* blockC, uint32_t lenC) {
    // ECC wrapped import sends three blocks with P1 01.
    return WrappedImport(slot, 0x01, wrapKey, keyNumber, p2, {{blockA, lenA}, {blockB, lenB}, {blockC, lenC}});
}

KAVRA_EXPORT KAVRA_RV KavraT_DevAlgCalcInit(uint32_t slot, uint32_t algorithm, uint32_t mode, const uint8_t* key,
                                            const uint8_t* data, uint32_t length) {
    if (!key) ThrowInvalid();
    // P2 starts as 2 or 3, mode bit 1 subtracts 80 within a byte, and algorithm 2 adds 10: 3
    // becomes 83 and then 93.
    uint8_t p2 = (mode & 0x20000) ? 2 : 3;
    if (mode & 1) p2 = static_cast<uint8_t>(p2 - 0x80);
    if (algorithm == 2) p2 = static_cast<uint8_t>(p2 + 0x10);
    // Exactly 16 key bytes are taken whatever the mode, followed by 16 zero bytes.
    kavra::SecureBytes body(key, key + 16);
    body.insert(body.end(), 16, 0x00);
    if (mode & 2) {
        // key and 16 zero bytes
    } else if (mode & 1) {
        if (!data || length != 16) ThrowInvalid();
        // Mode 1 adds 16 caller bytes for 48 bytes of data; mode 2 sends the 32 bytes as they are.
        body.insert(body.end(), data, data + 16);
    } else {
        return 0;   // other modes send nothing
    }
    const kavra::SecureBytes cmd = Command({0x00, 0x8A, 0x01, p2}, body.data(), body.size());
    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);
    if (session.ExecuteSecret(cmd) != kSwOk) return LastError(session);
    return 0;
}

}  // extern "C"
