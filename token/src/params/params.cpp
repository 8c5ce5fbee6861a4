// Device parameters, the unlock-code commands, initialisation and clearing of a key.
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "api/guard.h"
#include "common/token_trace.h"
#include "device/apdu.h"
#include "device/crv_exception.h"
#include "kavra/secrets.h"
#include "kavra/token_params.h"
#include "params/unlock_code.h"
#include "pin/pin_cipher.h"
#include "pin/pin_ops.h"
#include "pin/pinpad_request.h"
#include "store/object_store.h"

namespace Kavra {
namespace {

// Protection-key choice is made in WriteUnlockKey; this alias only names the device-parameters
// file that the fixed-offset reads and writes below address.
constexpr uint16_t kA311 = CKavraSocketIns::kFileDeviceParams;
// Size of CertRead's data area. The caller's buffer is laid out as: byte 0 holds the certificate
// number, bytes 3 to 6 the length, and the data follows from byte 7.
constexpr uint32_t kCertReadCapacity = 4096;
// Caps the unlock-code length, so UnlockCode never reads more than 4 + 1024 bytes from the
// caller's buffer.
constexpr uint32_t kMaxUnlockCode = 1024;

[[noreturn]] void ThrowInvalid() { KAVRA_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM"); }

uint8_t* Bytes(void* data) { return static_cast<uint8_t*>(data); }

// Reads through memcpy, so the pointer need not be aligned; the value is taken in host byte order
// with no swap.
uint32_t Get32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void Put32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Sends a command; another status than 90 00 throws with the last error.
void Send(CKavraSocketIns& session, const uint8_t* cmd, size_t length) {
    if (session.Execute(cmd, static_cast<uint32_t>(length)) != kSwOk)
        KAVRA_THROW(session.GetErrNo(), "Kavra_DeviceParam");
}

// Returns the raw status word. When the status is OK but GetData cannot deliver the 8 bytes, it
// records invalid data as the session error and returns -1, so callers that compare with kSwOk
// throw with that error.
long GetChallenge8(CKavraSocketIns& session, uint8_t out[8]) {
    static const uint8_t kCmd[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
    const long sw = session.Execute(kCmd, sizeof kCmd);
    if (sw == kSwOk && !session.GetData(out, 8)) {
        session.SetErrNo(static_cast<long>(KAVRA_ERR_INVAILDDATA));
        return -1;
    }
    return sw;
}

// Codes that need the configuration record throw invalid-parameter when given null. ManTokenParam
// passes null only for code 100001, which never reaches this.
const _S_DEV_CONFIG& NeedConfig(const _S_DEV_CONFIG* config) {
    if (!config) ThrowInvalid();
    return *config;
}

// Unlock code: 32-bit length n, then n bytes.
kavra::SecureBytes UnlockCode(const void* data) {
    const uint32_t n = Get32(data);
    if (n > kMaxUnlockCode) ThrowInvalid();
    return kavra::MakeSecure(Bytes(const_cast<void*>(data)) + 4, n);
}

// Asks for the selector, then the challenge, then sends the built command through ExecuteSecret.
// The challenge read here is the one Protect mixes into both the data and the MAC.
void WriteUnlockKey(CKavraSocketIns& session, const _S_DEV_CONFIG& config, const void* data) {
    const kavra::SecureBytes code = UnlockCode(data);
    // Which protection key the key expects: byte 2 of its answer (1: the fixed key).
    static const uint8_t kSelector[5] = {0x10, 0xF6, 0x01, 0x11, 0x04};
    uint8_t reply[60] = {};
    uint32_t replyLen = sizeof reply;
    if (session.Execute(kSelector, sizeof kSelector, reply, &replyLen) != kSwOk)
        KAVRA_THROW(session.GetErrNo(), "Kavra_DeviceParam");
    // A reply of 2 bytes or fewer counts as not fixed, so reply[2] is read only when the key sent
    // it. When not fixed, the protection key is the MD5 of the code itself.
    const bool fixed = replyLen > 2 && reply[2] == 1;
    uint8_t challenge[8];
    if (GetChallenge8(session, challenge) != kSwOk) KAVRA_THROW(session.GetErrNo(), "Kavra_DeviceParam");
    const kavra::SecureBytes key = fixed ? unlock::FixedProtectKey() : pincrypto::Md5(code.data(), code.size());
    const kavra::SecureBytes cmd =
        unlock::BuildWriteUnlockKey(code.data(), code.size(), key.data(), challenge, config.a310.unlockMode);
    if (session.ExecuteSecret(cmd) != kSwOk) KAVRA_THROW(session.GetErrNo(), "Kavra_DeviceParam");
}

void UnlockKey(CKavraSocketIns& session, const _S_DEV_CONFIG& config, const void* data) {
    const kavra::SecureBytes code = UnlockCode(data);
    uint8_t challenge[8];
    if (GetChallenge8(session, challenge) != kSwOk) KAVRA_THROW(session.GetErrNo(), "Kavra_DeviceParam");
    // The default user PIN goes into a secure buffer, and the std::string copy is cleansed right
    // away. BuildUnlockKey then encrypts it under MD5(code).
    std::string def = kavra::secrets::DefaultUserPin();
    const kavra::SecureBytes pin(def.begin(), def.end());
    OPENSSL_cleanse(def.data(), def.size());
    const kavra::SecureBytes cmd = unlock::BuildUnlockKey(code.data(), code.size(), pin.data(), pin.size(), challenge,
                                                   config.a310.unlockMode);
    if (session.ExecuteSecret(cmd) != kSwOk) KAVRA_THROW(session.GetErrNo(), "Kavra_DeviceParam");
}

// Fills 52 bytes: 16 three-byte entries, then a 32-bit count at offset 48. Failures here are
// returned as results, not thrown.
KAVRA_RV CertList(CKavraSocketIns& session, const _S_DEV_CONFIG& config, void* data) {
    uint8_t* out = Bytes(data);
    std::memset(out, 0, 52);
    static const uint8_t kCmd[5] = {0xFC, 0xB8, 0x00, 0x00, 0x00};
    if (session.Execute(kCmd, sizeof kCmd) != kSwOk) return ResultFromCode(session.GetErrNo());
    const uint8_t* reply = session.GetData();
    const uint32_t n = session.GetLength();
    if (IsModel(config, "Q731")) {
        // The Q731 answers two-byte entries, and each goes into the first two bytes of a
        // three-byte slot with the third left zero. Example: n = 5 gives count 2, and the odd
        // trailing byte is dropped.
        const uint32_t count = std::min<uint32_t>(n / 2, 16);
        for (uint32_t i = 0; i < count; ++i) {
            out[3 * i] = reply[2 * i];
            out[3 * i + 1] = reply[2 * i + 1];
        }
        Put32(out + 48, count);
        return 0;
    }
    if (IsModel(config, "Q732") || IsModel(config, "Q733")) {
        // These models already answer three-byte entries. Example: n = 10 copies 10 bytes but
        // counts 3 entries, so the tenth byte lies beyond the counted ones.
        const uint32_t kept = std::min<uint32_t>(n, 48);
        if (kept) std::memcpy(out, reply, kept);
        Put32(out + 48, kept / 3);
        return 0;
    }
    return KAVRA_ERR_UNSUPPORTED;
}

KAVRA_RV CertRead(CKavraSocketIns& session, void* data) {
    uint8_t* out = Bytes(data);
    const uint8_t n = out[0];
    // Clears the length and the whole data area first, so a failed read leaves no stale bytes from
    // an earlier call.
    std::memset(out + 3, 0, 4 + kCertReadCapacity);
    uint32_t total = 0;
    uint8_t cmd[5] = {0xFC, 0xB8, 0x01, n, 0x00};
    for (;;) {
        const long sw = session.Execute(cmd, sizeof cmd);
        // A status of kSwMore means more parts follow. The first request uses P1 01, and every
        // later one uses 02.
        if (sw != kSwOk && sw != kSwMore) return ResultFromCode(session.GetErrNo());
        const uint32_t part = session.GetLength();
        // Written as a subtraction so the check cannot overflow; total never exceeds the capacity,
        // so the subtraction cannot wrap.
        if (part > kCertReadCapacity - total) KAVRA_THROW(KAVRA_ERR_P11_BUFFER_TOO_SMALL, "Kavra_DeviceParam");
        if (part) std::memcpy(out + 7 + total, session.GetData(), part);
        total += part;
        if (sw == kSwOk) break;
        cmd[2] = 0x02;
    }
    Put32(out + 3, total);
    return 0;
}

KAVRA_RV DeleteCOSPriKey(CKavraSocketIns& session, const _S_DEV_CONFIG& config, uint8_t key) {
    const uint8_t cmd[5] = {0xE0, 0x44, 0x00, key, 0x00};
    const long sw = session.Execute(cmd, sizeof cmd);
    if (sw == kSwOk) return 0;
    // Status 90 01 passes to _PressKeyConfirm with kConfirmDeleteKey, and its result is returned.
    // Any other non-OK status returns the session's last error as a result.
    if (sw != 0x9001) return ResultFromCode(session.GetErrNo());
    return _PressKeyConfirm(session, config, kConfirmDeleteKey, 0);
}

// The key's PIN-cache setting was written: switched off, the PIN the service keeps goes.
void ForgetCachedPinIfOff(CKavraSocketIns& session, const _S_DEV_CONFIG* config) {
    _S_DEV_CONFIG current{};
    if (config) {
        current = *config;
    } else {
        current.size = sizeof current;
        session.Kavra_LoadConfig(&current, 0);
    }
    if (!PinCacheAllowed(current)) CleanCacheInServer(session);
}

}  // namespace

// Only key numbers 1 to 255 fit the command's single byte. Zero is rejected as well.
KAVRA_RV DeleteDevicePrivateKey(CKavraSocketIns& session, const _S_DEV_CONFIG& config, uint32_t keyNumber) {
    if (keyNumber == 0 || keyNumber > 0xFF) ThrowInvalid();
    return DeleteCOSPriKey(session, config, static_cast<uint8_t>(keyNumber));
}

// Sets the user PIN of the given slot through the pinpad request path. Both PIN limits are 6, so
// the new PIN must be exactly 6 characters.
KAVRA_RV Kavra_ChangeDefaultPin(uint32_t slot) {
    CPinpadRequest req = CPinpadRequest::Pin(PAD_USE_TYPE_SETPIN);
    req.SetUserType(KAVRA_USER_USER);
    req.SetSlotID(slot);
    req.SetPinLimits(6, 6);
    req.SetPadFlags(2);
    return SendPinpadRequest(-1, req);
}

// What data holds depends on code. Any code not listed throws invalid-parameter. Most failures
// throw; codes 20, 27 and 28 can instead return an error result.
KAVRA_RV Kavra_DeviceParam(CKavraSocketIns& session, _S_DEV_CONFIG* config, uint32_t code, void* data) {
    if (!data) ThrowInvalid();
    KAVRA_FUNC_TRACE(trace, 3, "Kavra_DeviceParam Entry");
    uint8_t* d = Bytes(data);
    switch (code) {
    case 1:
        session.Kavra_UpdateBin(kA311, 4, 32, d);
        return 0;
    case 2:
        session.Kavra_UpdateBin(kA311, 164, 4, d);
        return 0;
    case 3:
        session.Kavra_UpdateBin(kA311, 169, 4, d);
        return 0;
    case 7:
        session.Kavra_UpdateBin(kA311, 100, 4, d);
        return 0;
    case 9:
        session.Kavra_UpdateBin(kA311, 168, 4, d);
        // Mirrors the written bytes into the record at byte 332, so that ForgetCachedPinIfOff
        // judges the new setting rather than the record's old one.
        if (config) std::memcpy(reinterpret_cast<uint8_t*>(config) + 332, d, 4);
        ForgetCachedPinIfOff(session, config);
        return 0;
    case 10:
        session.Kavra_ReadBin(kA311, 168, 4, d);
        return 0;
    case 4:
    case 8: {
        static const uint8_t kCmd[5] = {0x10, 0xF6, 0x00, 0x11, 0x04};
        Send(session, kCmd, sizeof kCmd);
        if (!session.GetData(d, 4)) KAVRA_THROW(KAVRA_ERR_INVAILDDATA, "Kavra_DeviceParam");
        return 0;
    }
    case 5: {
        static const uint8_t kCmd[5] = {0x10, 0xF6, 0x00, 0x10, 0x00};
        Send(session, kCmd, sizeof kCmd);
        // The key answers its 8-byte state record; anything far longer is not one.
        if (session.GetLength() > 16) KAVRA_THROW(KAVRA_ERR_INVAILDDATA, "Kavra_DeviceParam");
        if (session.GetLength()) std::memcpy(d, session.GetData(), session.GetLength());
        return 0;
    }
    case 16: {
        // Data is a 32-bit host-order length followed by the bytes. Lengths above 255 are rejected
        // before BuildCommand.
        const uint32_t n = Get32(d);
        if (n > 255) ThrowInvalid();
        const uint8_t header[4] = {0xE4, 0x26, 0x00, 0x00};
        const kavra::SecureBytes cmd = BuildCommand(header, d + 4, n);
        Send(session, cmd.data(), cmd.size());
        return 0;
    }
    case 20:
        return DeleteDevicePrivateKey(session, NeedConfig(config), d[0]);
    case 21:
    case 22: {
        // P2 is 1 for code 21 and 2 for code 22, and d[0] is the single data byte.
        const uint8_t cmd[6] = {0xF0, 0xFE, 0x00, static_cast<uint8_t>(code == 21 ? 1 : 2), 0x01, d[0]};
        Send(session, cmd, sizeof cmd);
        return 0;
    }
    case 23:
    case 24: {
        static const uint8_t kCmd[5] = {0xF0, 0xFD, 0x00, 0x00, 0x02};
        Send(session, kCmd, sizeof kCmd);
        // Codes 23 and 24 send the same command; 23 returns the first byte of the answer in d[0],
        // and 24 the second.
        uint8_t two[2] = {};
        if (!session.GetData(two, 2)) KAVRA_THROW(KAVRA_ERR_INVAILDDATA, "Kavra_DeviceParam");
        d[0] = code == 23 ? two[0] : two[1];
        return 0;
    }
    case 25:
    case 26: {
        const uint8_t cmd[5] = {0xF0, 0xFD, 0x01, static_cast<uint8_t>(code == 25 ? 1 : 2), 0x02};
        Send(session, cmd, sizeof cmd);
        if (!session.GetData(d, 2)) KAVRA_THROW(KAVRA_ERR_INVAILDDATA, "Kavra_DeviceParam");
        return 0;
    }
    case 27:
        return CertList(session, NeedConfig(config), data);
    case 28:
        return CertRead(session, data);
    case 121:
        WriteUnlockKey(session, NeedConfig(config), data);
        return 0;
    case 122:
        UnlockKey(session, NeedConfig(config), data);
        return 0;
    case 203: {
        const uint8_t header[4] = {0xF0, 0xF8, 0x00, 0x02};
        // d[0] is the length and d + 1 the data. The answer overwrites both in place, so the
        // buffer must hold 256 bytes. An answer above 255 bytes cannot be described by d[0] and is
        // rejected.
        const kavra::SecureBytes cmd = BuildCommand(header, d + 1, d[0]);
        Send(session, cmd.data(), cmd.size());
        const uint32_t n = session.GetLength();
        if (n > 255) KAVRA_THROW(KAVRA_ERR_INVAILDDATA, "Kavra_DeviceParam");
        d[0] = static_cast<uint8_t>(n);
        if (n) std::memcpy(d + 1, session.GetData(), n);
        return 0;
    }
    case 302: {
        uint8_t cmd[13] = {0xF0, 0xF2, 0x00, 0x05, 0x08};
        std::memcpy(cmd + 5, d, 8);
        // When the record asks for translation, the first data byte is mapped: 80 becomes 41, 00
        // becomes 42 and 40 becomes 43. Any other value is sent unchanged.
        if (NeedConfig(config).devInfo.param302Translate) {
            if (cmd[5] == 0x80)
                cmd[5] = 0x41;
            else if (cmd[5] == 0x00)
                cmd[5] = 0x42;
            else if (cmd[5] == 0x40)
                cmd[5] = 0x43;
        }
        if (session.Execute(cmd, sizeof cmd) != kSwOk) {
            // On failure the full 13-byte command is traced in hex before the throw.
            TokenTraceHex(3, "Execute ", cmd, sizeof cmd);
            KAVRA_THROW(session.GetErrNo(), "Execute");
        }
        return 0;
    }
    case 303:
        // Answered from the record alone, with no exchange with the key.
        Put32(d, NeedConfig(config).devInfo.param303);
        return 0;
    case 305: {
        session.Kavra_ReadBin(kA311, 173, 4, d);
        // Also mirrors the value read into the record at byte 337, so a later 306 in the same call
        // sequence starts from a record that matches the key.
        if (config) std::memcpy(reinterpret_cast<uint8_t*>(config) + 337, d, 4);
        return 0;
    }
    case 306:
        session.Kavra_UpdateBin(kA311, 173, 4, d);
        if (config) std::memcpy(reinterpret_cast<uint8_t*>(config) + 337, d, 4);
        ForgetCachedPinIfOff(session, config);
        return 0;
    case 411:
        return Kavra_ChangeDefaultPin(session.GetSlotID());
    case 100001: {
        static const uint8_t kCmd[3] = {0x11, 0x11, 0x00};
        Send(session, kCmd, sizeof kCmd);
        uint8_t flags[4] = {};
        if (!session.GetData(flags, 4)) KAVRA_THROW(KAVRA_ERR_INVAILDDATA, "Kavra_DeviceParam");
        // The flags are read big-endian. Example: 00 02 00 00 has bit 0x20000 set and gives 3; 00
        // 00 00 01 gives 2.
        Put32(d, (ReadBE32(flags) & 0x20000) ? 3 : 2);
        return 0;
    }
    default:
        ThrowInvalid();
    }
}

namespace {

// Code 100102 succeeds with no exchange. For code 411 the pinpad request is sent before any slot
// session is opened. Only when it succeeds is a locked session opened to take the PIN index from
// the service.
KAVRA_RV ManTokenParam_Inline(uint32_t slot, uint32_t code, void* data) {
    if (code == 100102) return 0;
    if (code == 411) {
        const KAVRA_RV r = Kavra_ChangeDefaultPin(slot);
        if (r != 0) return r;
        CKavraSocketIns session;
        CSlotAutoConnectAndLock lock(session, slot);
        X_UpdateLocalPinIndexFromServer(session);
        return 0;
    }
    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);
    // Code 100001 needs no record, so the record is not loaded for it.
    if (code == 100001) return Kavra_DeviceParam(session, nullptr, code, data);
    _S_DEV_CONFIG config{};
    config.size = sizeof config;
    session.Kavra_LoadConfig(&config, 0);
    return Kavra_DeviceParam(session, &config, code, data);
}

// An 8-byte temporary PIN: the key's challenge, or random characters from an alphabet
// that avoids look-alikes when the key gives none.
kavra::SecureBytes TemporaryPin(CKavraSocketIns& session) {
    kavra::SecureBytes pin(8);
    // The challenge becomes a PIN: keep its reply out of the trace.
    static const uint8_t kChallenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
    // When the key answers, its 8 raw challenge bytes become the PIN and are not limited to the
    // alphabet.
    if (session.ExecuteSecret(kChallenge, sizeof kChallenge) == kSwOk && session.GetData(pin.data(), 8)) return pin;
    static const char kAlphabet[] = "345679ADEFHJKLMNPQRSTWXY";
    constexpr size_t kSize = sizeof kAlphabet - 1;
    uint8_t random[8];
    // Each round draws 8 random bytes, and rounds repeat until 8 characters are accepted. With 24
    // characters the cut-off is 256 / 24 * 24 = 240, so bytes 240 to 255 are dropped. A byte of
    // 100 gives 100 % 24 = 4, which is '7'.
    for (size_t i = 0; i < 8;) {
        if (RAND_bytes(random, sizeof random) != 1) KAVRA_THROW(KAVRA_ERR_GENERAL, "RAND_bytes");
        // Rejection sampling keeps the characters uniform.
        for (size_t j = 0; j < 8 && i < 8; ++j)
            if (random[j] < 256 / kSize * kSize) pin[i++] = static_cast<uint8_t>(kAlphabet[random[j] % kSize]);
    }
    OPENSSL_cleanse(random, sizeof random);
    return pin;
}

KAVRA_RV Kavra_InitDevice(CKavraSocketIns& session, const _S_DEV_CONFIG& config, const _S_DEV_INITINFO& info) {
    const uint8_t caps = config.a310.caps;
    // When caps bit 08 is set, authentication comes first. A 16-byte admin key is preferred,
    // verified as key 1 if caps bit 10 is set and key 0 otherwise. Without one, the SO PIN of up
    // to 16 bytes is verified unless info flag 0x10000 is set.
    if (caps & 0x08) {
        if (info.adminKey) {
            if (VerifyKey(session, (caps & 0x10) ? 1 : 0, info.adminKey, 16) != kSwOk)
                KAVRA_THROW(session.GetErrNo(), "VerifyKey");
        } else if (!(info.flags & 0x10000)) {
            if (info.soPinLen > 16 || (info.soPinLen && !info.soPin)) ThrowInvalid();
            if (VerifySoPin(session, info.soPin, info.soPinLen) != kSwOk)
                KAVRA_THROW(session.GetErrNo(), "VerifySoPin");
        }
    }
    if (info.userPinLen && !info.userPin) ThrowInvalid();
    if (info.userPinLen > pinblocks::kMaxPinLength) ThrowInvalid();
    // With initPinFlags bit 0, the key is initialised directly with the user PIN. Otherwise a
    // temporary PIN is installed and then changed to the user PIN.
    if (config.devInfo.initPinFlags & 1) return ResultFromCode(InitDevRSA(session, config, info.userPin, info.userPinLen));

    const kavra::SecureBytes temp = TemporaryPin(session);
    const long installed = InitDevPlain(session, config, temp.data(), static_cast<uint32_t>(temp.size()));
    // From InitDevPlain, -1 means the session's error number holds the reason; any other non-zero
    // value is itself the error.
    if (installed != 0) KAVRA_THROW(installed == -1 ? session.GetErrNo() : installed, "InitDevPlain");
    if (ChangeUserPinRSA(session, config, temp.data(), static_cast<uint32_t>(temp.size()), info.userPin,
                         info.userPinLen) != kSwOk)
        KAVRA_THROW(session.GetErrNo(), "ChangeUserPinRSA");
    return 0;
}

KAVRA_RV InitToken_Inline(uint32_t slot, const _S_DEV_INITINFO* info) {
    if (!info) ThrowInvalid();
    if (info->labelLen && !info->label) ThrowInvalid();
    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);
    _S_DEV_CONFIG config{};
    config.size = sizeof config;
    session.Kavra_LoadConfig(&config, 0);
    if (const KAVRA_RV r = Kavra_InitDevice(session, config, *info); r != 0) return r;

    // Only the first failure from SetPinFlags or CleanCacheInServer is kept in result. The
    // Kavra_DeviceParam calls throw on failure instead.
    KAVRA_RV result = 0;
    uint32_t flags = config.a311.tokenInfo.flags;
    // Clears the default-PIN flag in the token flags and writes them back through code 7.
    if (flags & kDefaultPinFlag) {
        flags &= ~kDefaultPinFlag;
        Kavra_DeviceParam(session, &config, 7, &flags);
    }
    if (const long r = SetPinFlags(session, 0); r != 0 && result == 0) result = ResultFromCode(r);
    if (const long r = CleanCacheInServer(session); r != 0 && result == 0) result = ResultFromCode(r);
    // The label is written only if no failure came before. It is padded with spaces to 32 bytes
    // and cut at 32.
    if (result == 0 && info->labelLen != 0) {
        uint8_t label[32];
        std::memset(label, ' ', sizeof label);
        std::memcpy(label, info->label, std::min<uint32_t>(info->labelLen, 32));
        Kavra_DeviceParam(session, &config, 1, label);
    }
    uint8_t settings[4];
    Kavra_DeviceParam(session, &config, 305, settings);
    settings[0] &= 0xFE;   // bit 0 of the host-order word
    // Writing through code 306 also runs ForgetCachedPinIfOff against the updated record.
    Kavra_DeviceParam(session, &config, 306, settings);
    return result;
}

KAVRA_RV ClearToken_Inline(uint32_t slot, uint32_t clearLabel) {
    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);
    // Zeroes the whole object header in one write. The label is blanked with spaces only when
    // clearLabel is non-zero; code 1 needs no record, so null is passed.
    uint8_t zero[KAVRA_OBJECT_HEADER_SIZE] = {};
    session.Kavra_UpdateBin(CKavraSocketIns::kFileObjectHeader, 0, sizeof zero, zero);
    if (clearLabel) {
        uint8_t label[32];
        std::memset(label, ' ', sizeof label);
        Kavra_DeviceParam(session, nullptr, 1, label);
    }
    return 0;
}

}  // namespace
}  // namespace Kavra

using namespace Kavra;

extern "C" {

// Each export runs its inline counterpart through Guarded under the export's own name. The inline
// code reports most failures by throwing.
KAVRA_EXPORT KAVRA_RV KavraT_ManTokenParam(uint32_t slot, uint32_t code, void* data) {
    return Guarded("KavraT_ManTokenParam", [&] { return ManTokenParam_Inline(slot, code, data); });
}

KAVRA_EXPORT KAVRA_RV KavraT_InitToken(uint32_t slot, const _S_DEV_INITINFO* info) {
    return Guarded("KavraT_InitToken", [&] { return InitToken_Inline(slot, info); });
}

KAVRA_EXPORT KAVRA_RV KavraT_ClearToken(uint32_t slot, uint32_t clearLabel) {
    return Guarded("KavraT_ClearToken", [&] { return ClearToken_Inline(slot, clearLabel); });
}

}  // extern "C"
