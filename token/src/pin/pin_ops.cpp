/*
 * Carries out PIN operations on a CKavraSocketIns session: verify, change, set and reload, device
 * initialisation, button confirmation through the pinpad daemon, and the PIN cache held by the
 * device service. X_VerifyPin drives logins. It compares the service's cache index with the
 * per-process PinIndexCache, chooses the caller's PIN or the cached one, runs Kavra_VerifyPin, and
 * then keeps, adopts, saves or clears the cache entry. User-PIN commands are RSA-encrypted under
 * the transport key; a kSwWaitButton answer leads to _PressKeyConfirm and then EvaluateTries.
 * Administrator commands instead use a fresh key challenge and the blocks from pinblocks. The
 * callers in pin_api.cpp call these while holding a CSlotAutoConnectAndLock.
 */
#include "pin/pin_ops.h"

#include <cstring>

#include "api/guard.h"
#include "common/token_trace.h"
#include "device/apdu.h"
#include "device/crv_exception.h"
#include "pin/pin_cipher.h"
#include "pin/pinpad_request.h"

namespace Kavra {

namespace {


// Reads the 4-byte user-PIN state (10 F6 00 10 04); tries left is byte 2.
long ReadUserPinTries(CKavraSocketIns& session, uint8_t* tries) {
    // On any failure *tries is left unchanged, so each caller's starting value stands.
    // EvaluateTries relies on this by setting after to before first.
    static const uint8_t kCmd[5] = {0x10, 0xF6, 0x00, 0x10, 0x04};
    const long sw = session.Execute(kCmd, sizeof kCmd);
    uint8_t state[4] = {};
    if (sw == kSwOk && session.GetData(state, 4)) *tries = state[2];
    return sw;
}

// The 8- (or 4-) byte challenge of the key.
long GetChallenge(CKavraSocketIns& session, uint8_t* out, uint8_t length) {
    const uint8_t cmd[5] = {0x00, 0x84, 0x00, 0x00, length};
    const long sw = session.Execute(cmd, sizeof cmd);
    if (sw != kSwOk) return sw;
    // A short reply records INVAILDDATA in the session and returns -1. Callers see that as not
    // kSwOk, and ChangeOrSet's set path then takes the session's error.
    if (!session.GetData(out, length)) {
        session.SetErrNo(static_cast<long>(KAVRA_ERR_INVAILDDATA));
        return -1;
    }
    return sw;
}

// Tries before and after a confirmed PIN command.
long EvaluateTries(CKavraSocketIns& session, uint8_t before) {
    // Example: before 5, after 4 gives KAVRA_ERR_SW_BASE + 0x63C4, which MapPinResult turns into
    // KAVRA_ERR_PIN_TRIES_BASE + 4. An after of 0 gives the 0x6983 code. No drop returns kSwOk.
    uint8_t after = before;
    const long sw = ReadUserPinTries(session, &after);
    if (sw != kSwOk) return sw;
    if (after == 0) return static_cast<long>(KAVRA_ERR_SW_BASE + 0x6983);
    if (after < before) return static_cast<long>(KAVRA_ERR_SW_BASE + 0x63C0 + after);
    return sw;
}

// Transport-key command: encrypts plain + challenge, sends header + ciphertext.
long SendUnderTransportKey(CKavraSocketIns& session, const uint8_t header[4], const kavra::SecureBytes& plain) {
    uint8_t cipher[512];
    uint32_t cipherLen = sizeof cipher;
    // cipherLen goes in as the 512-byte capacity and comes back as the ciphertext length, which is
    // used to build the command.
    const long enc = session.RSA_PubkeyEnc(kTransportKeyFile, plain.data(), static_cast<uint32_t>(plain.size()),
                                           true, cipher, &cipherLen);
    if (enc != kSwOk) return enc;
    const kavra::SecureBytes cmd = BuildCommand(header, cipher, cipherLen);
    return session.ExecuteSecret(cmd);
}

long PinChangeCommand(CKavraSocketIns& session, const _S_DEV_CONFIG& config, const uint8_t* oldPin,
                      uint32_t oldLength, const uint8_t* newPin, uint32_t newLength, bool set) {
    uint8_t before = 0;
    const long first = ReadUserPinTries(session, &before);
    if (first != kSwOk) return first;
    // plain is the old PIN, one 00 byte, then the new PIN. Old "123456" with new "654321" gives 13
    // bytes.
    kavra::SecureBytes plain = kavra::MakeSecure(oldPin, oldLength);
    plain.push_back(0x00);
    if (newPin && newLength) plain.insert(plain.end(), newPin, newPin + newLength);
    static const uint8_t kHeader[4] = {0x84, 0x24, 0x00, 0x00};
    const long sw = SendUnderTransportKey(session, kHeader, plain);
    // Any other answer, including kSwOk, is returned at once without a tries check.
    if (sw != kSwWaitButton) return sw;
    const KAVRA_RV c = _PressKeyConfirm(session, config, set ? kConfirmSetPin : kConfirmChangePin, 6);
    // Set accepts 0, kSwOk or kSwOkConfirmed from the confirmation; change accepts only 0.
    if (set) {
        if (c != 0 && c != static_cast<KAVRA_RV>(kSwOk) && c != static_cast<KAVRA_RV>(kSwOkConfirmed))
            return static_cast<long>(c);
    } else if (c != 0) {
        return static_cast<long>(c);
    }
    return EvaluateTries(session, before);
}

long InitDevCommand(CKavraSocketIns& session, const _S_DEV_CONFIG& config, const uint8_t* data, uint32_t length) {
    static const uint8_t kHeader[4] = {0xE0, 0xF0, 0x00, 0x00};
    const kavra::SecureBytes cmd = BuildCommand(kHeader, data, length);
    const long sw = session.ExecuteSecret(cmd);
    // A key that needs no button answers 90 00 at once: that is success too.
    if (sw == kSwOk) return 0;
    // Any status other than kSwOk or kSwWaitButton is returned as is, with no confirmation.
    if (sw != kSwWaitButton) return sw;
    const KAVRA_RV c = _PressKeyConfirm(session, config, kConfirmInitPin, 6);
    if (c == 0 || c == static_cast<KAVRA_RV>(kSwOk) || c == static_cast<KAVRA_RV>(kSwOkConfirmed)) return 0;
    return static_cast<long>(c);
}

}  // namespace

std::map<uint32_t, uint32_t>& PinIndexCache() {
    // One map per process, built on first use. It maps a slot to the service cache index this
    // process last saw, and a missing entry is read as 0.
    static std::map<uint32_t, uint32_t> slotPasswdIndexCacheMap;
    return slotPasswdIndexCacheMap;
}

bool IsModel(const _S_DEV_CONFIG& config, const char* model) {
    // Only 4 bytes are compared, so the model argument needs at least 4 characters.
    return std::memcmp(config.a310.model, model, 4) == 0;
}

kavra::SecureBytes ApplyDigestMode(const _S_DEV_CONFIG& config, uint32_t userType, const uint8_t* pin, uint32_t length) {
    // The administrator PIN uses caps bit 0x40 and every other type uses 0x20. When the bit is
    // set, the PIN is replaced by its 16-byte MD5, so a 6-digit PIN reaches the key as 16 bytes.
    const uint8_t bit = (userType & 0xFFFF) == KAVRA_USER_SO ? 0x40 : 0x20;
    if (config.a310.caps & bit) return pincrypto::Md5(pin, length);
    return kavra::MakeSecure(pin, length);
}

// ---- confirmation ---------------------------------------------------------------------

KAVRA_RV MapConfirmResult(CKavraSocketIns& session, uint32_t r) {
    // The give-up command is sent for every nonzero r except 0xA0120008, and any CArxException or
    // other exception from it is swallowed. The mapping then follows, for example r = 0xA0126983
    // gives KAVRA_ERR_SW_BASE + 0x6983.
    if (r == 0) return 0;
    if (r == 0xA0120008u) return KAVRA_ERR_PINPAD_NO_DEVICE;
    // Tell the key the client gave up waiting; its answer does not matter.
    try {
        static const uint8_t kGiveUp[5] = {0xFD, 0x09, 0x1B, 0x00, 0x00};
        session.Execute(kGiveUp, sizeof kGiveUp);
    } catch (...) {
    }
    if (r == KAVRA_ERR_CONFIRM_F001) return KAVRA_ERR_USER_CANCEL;
    if (r == KAVRA_ERR_CONFIRM_F002) return KAVRA_ERR_CONFIRM_TIMEOUT;
    if ((r >> 16) == 0xA012) return KAVRA_ERR_SW_BASE + (r & 0xFFFF);
    return static_cast<uint32_t>(r + KAVRA_ERR_SW_BASE);
}

KAVRA_RV _PressKeyConfirm(CKavraSocketIns& session, const _S_DEV_CONFIG& config, uint32_t type, uint32_t extra) {
    CPinpadRequest req = CPinpadRequest::KeyConfirm(type);
    req.SetWaitLimit(50);
    req.SetSlotID(session.GetSlotID());
    req.SetPadFlags(0x200);
    req.SetRetryCount(static_cast<uint8_t>(extra));
    // Types 4 and 13 set option 1 and all others 0. extra is cut to 8 bits for the retry count;
    // VerifyUserPinRSA passes the tries left here.
    req.SetOption(type == 4 || type == 13 ? 1 : 0);
    uint32_t option = 0;
    // On "Q731" the confirm option follows the default-PIN flag, and on "Q732" or "Q733" it
    // follows userPinState[0] == 1. Any other model gets 0.
    if (IsModel(config, "Q731"))
        option = (config.a311.tokenInfo.flags & kDefaultPinFlag) ? 1 : 0;
    else if (IsModel(config, "Q732") || IsModel(config, "Q733"))
        option = config.userPinState[0] == 1 ? 1 : 0;
    req.SetConfirmOption(option);
    const uint32_t r = SendPinpadRequest(static_cast<int>(session.GetSocketID()), req);
    KAVRA_TRACE(3, "_PressKeyConfirm type:%u result:%08X\n", type, r);
    return MapConfirmResult(session, r);
}

// ---- PIN cache of the device service ----------------------------------------------------

bool PinCacheAllowed(const _S_DEV_CONFIG& config) {
    // Reads at raw byte offsets of _S_DEV_CONFIG, so any change to that struct's layout moves
    // these fields. Example: with settings bit 0x8 set, only cache bit 0 counts, so cache = 0x2
    // still allows caching. With bit 0x8 clear, any nonzero cache forbids it.
    const auto* raw = reinterpret_cast<const uint8_t*>(&config);
    uint32_t cache = 0, settings = 0;
    std::memcpy(&cache, raw + 332, 4);     // parameters 9 and 10
    std::memcpy(&settings, raw + 337, 4);  // parameters 305 and 306
    const bool askEverySignature = (settings & 0x8) ? (cache & 0x1) != 0 : cache != 0;
    return !askEverySignature;
}

// Bit 0x20000 is the one that Kavra_VerifyPin writes through SetPinFlags after a user login. A
// non-OK status, a short reply or a CArxException all give false.
bool UserVerifiedOnKey(CKavraSocketIns& session) {
    try {
        static const uint8_t kCmd[3] = {0x11, 0x11, 0x00};
        uint8_t flags[4] = {};
        return session.Execute(kCmd, sizeof kCmd) == kSwOk && session.GetData(flags, 4) &&
               (ReadBE32(flags) & 0x20000) != 0;
    } catch (const ARX::CArxException&) {
        return false;
    }
}

long SetPinFlags(CKavraSocketIns& session, uint32_t flags) {
    try {
        uint8_t cmd[7] = {0x11, 0x11, 0x01};
        // The flag word follows the 3-byte prefix in big-endian order. Errors come back as codes,
        // not exceptions.
        WriteBE32(cmd + 3, flags);
        return session.Execute(cmd, sizeof cmd) == kSwOk ? 0 : session.GetErrNo();
    } catch (const ARX::CArxException& e) {
        return static_cast<long>(e);
    }
}

long CleanCacheInServer(CKavraSocketIns& session) {
    try {
        static const uint8_t kCmd[4] = {0x11, 0x11, 0x04, 0x00};
        return session.Execute(kCmd, sizeof kCmd) == kSwOk ? 0 : session.GetErrNo();
    } catch (const ARX::CArxException& e) {
        return static_cast<long>(e);
    }
}

long Kavra_SavePinToServer(CKavraSocketIns& session, uint32_t index, uint32_t length,
                           const pinblocks::EncodedPin& encoded) {
    try {
        // Layout: 3-byte prefix, index and length as big-endian words, 32-byte block and 16-byte
        // masked key, 59 bytes in all. Kavra_GetPinFromServer reads the same fields back in this
        // order.
        uint8_t cmd[3 + 4 + 4 + 32 + 16] = {0x11, 0x11, 0x06};
        kavra::WipeOnExit wipe(cmd, sizeof cmd);
        WriteBE32(cmd + 3, index);
        WriteBE32(cmd + 7, length);
        std::memcpy(cmd + 11, encoded.block.data(), 32);
        std::memcpy(cmd + 43, encoded.maskedKey.data(), 16);
        return session.ExecuteSecret(cmd, sizeof cmd) == kSwOk ? 0 : session.GetErrNo();
    } catch (const ARX::CArxException& e) {
        return static_cast<long>(e);
    }
}

long Kavra_GetPinFromServer(CKavraSocketIns& session, uint32_t* index, uint32_t* length,
                            pinblocks::EncodedPin* encoded) {
    try {
        static const uint8_t kCmd[3] = {0x11, 0x11, 0x07};
        if (session.ExecuteSecret(kCmd, sizeof kCmd) != kSwOk) return session.GetErrNo();
        uint8_t reply[56] = {};
        kavra::WipeOnExit wipe(reply, sizeof reply);
        // The 56 bytes mirror the saved fields without the prefix: index, length, block and key.
        if (!session.GetData(reply, sizeof reply)) return static_cast<long>(KAVRA_ERR_INVAILDDATA);
        *index = ReadBE32(reply);
        *length = ReadBE32(reply + 4);
        std::memcpy(encoded->block.data(), reply + 8, 32);
        std::memcpy(encoded->maskedKey.data(), reply + 40, 16);
        return 0;
    } catch (const ARX::CArxException& e) {
        return static_cast<long>(e);
    }
}

long X_SavePinToService(CKavraSocketIns& session, uint32_t index, const uint8_t* pin, uint32_t length) {
    // Checked here so that an over-long PIN becomes a returned code instead of a CPinCryptoError
    // from EncodePin.
    if (length > pinblocks::kMaxPinLength) return static_cast<long>(KAVRA_ERR_INVAILDPARAM);
    // Each save draws a new random key, so saving the same PIN twice gives different records.
    pinblocks::EncodedPin encoded = pinblocks::EncodePin(pin, length, pinblocks::PinCacheMask());
    const long r = Kavra_SavePinToServer(session, index, length, encoded);
    OPENSSL_cleanse(&encoded, sizeof encoded);
    return r;
}

long X_UpdatePinToService(CKavraSocketIns& session, const uint8_t* pin, uint32_t length) {
    // Writes the next index after the service's current one; a failed read counts as index 0. For
    // example, service index 3 saves at index 4, and no record saves at index 1.
    uint32_t index = 0, cachedLength = 0;
    pinblocks::EncodedPin cached;
    const long r = Kavra_GetPinFromServer(session, &index, &cachedLength, &cached);
    OPENSSL_cleanse(&cached, sizeof cached);
    if (r != 0) index = 0;
    return X_SavePinToService(session, index + 1, pin, length);
}

void X_UpdateLocalPinIndexFromServer(CKavraSocketIns& session) {
    uint32_t index = 0, length = 0;
    pinblocks::EncodedPin cached;
    // The local entry changes only on a successful read; otherwise it keeps its old value.
    if (Kavra_GetPinFromServer(session, &index, &length, &cached) == 0) PinIndexCache()[session.GetSlotID()] = index;
    OPENSSL_cleanse(&cached, sizeof cached);
}

// ---- command builders --------------------------------------------------------------------

long VerifyUserPinRSA(CKavraSocketIns& session, const _S_DEV_CONFIG& config, const uint8_t* pin, uint32_t length,
                      bool triesInConfig) {
    // With triesInConfig the starting tries come from config.userPinState[2]; otherwise from a
    // fresh state read.
    uint8_t before = config.userPinState[2];
    if (!triesInConfig) {
        const long first = ReadUserPinTries(session, &before);
        if (first != kSwOk) return first;
    }
    static const uint8_t kHeader[4] = {0x84, 0x20, 0x00, 0x00};
    const long sw = SendUnderTransportKey(session, kHeader, kavra::MakeSecure(pin, length));
    if (sw != kSwWaitButton) return sw;
    // The tries left before the attempt go to the pinpad as its retry count.
    const KAVRA_RV c = _PressKeyConfirm(session, config, kConfirmVerifyPin, before);
    if (c != 0) return static_cast<long>(c);
    return EvaluateTries(session, before);
}

long ChangeUserPinRSA(CKavraSocketIns& session, const _S_DEV_CONFIG& config, const uint8_t* oldPin,
                      uint32_t oldLength, const uint8_t* newPin, uint32_t newLength) {
    return PinChangeCommand(session, config, oldPin, oldLength, newPin, newLength, false);
}

long SetUserPinRSA(CKavraSocketIns& session, const _S_DEV_CONFIG& config, const uint8_t* oldPin,
                   uint32_t oldLength, const uint8_t* newPin, uint32_t newLength) {
    return PinChangeCommand(session, config, oldPin, oldLength, newPin, newLength, true);
}

long VerifyKey(CKavraSocketIns& session, uint8_t reference, const uint8_t* pin, uint32_t length) {
    uint8_t challenge[8];
    const long sw = GetChallenge(session, challenge, 8);
    if (sw != kSwOk) return sw;
    const kavra::SecureBytes key = pinblocks::PadPin(pin, length);
    const auto crypt = pinblocks::VerifyKeyCryptogram(key, challenge);
    // reference fills the fourth header byte; VerifySoPin passes 0. Only the 4-byte cryptogram is
    // sent, never the PIN.
    uint8_t cmd[9] = {0x00, 0x82, 0x00, reference, 0x04};
    std::memcpy(cmd + 5, crypt.data(), 4);
    return session.ExecuteSecret(cmd, sizeof cmd);
}

long VerifySoPin(CKavraSocketIns& session, const uint8_t* pin, uint32_t length) {
    return VerifyKey(session, 0, pin, length);
}

long ChangeSoPin(CKavraSocketIns& session, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                 uint32_t newLength) {
    uint8_t challenge[4];
    // Four bytes, matching the challenge[4] that BuildChangeSoPin takes.
    const long sw = GetChallenge(session, challenge, 4);
    if (sw != kSwOk) return sw;
    const kavra::SecureBytes cmd =
        pinblocks::BuildChangeSoPin(pinblocks::PadPin(oldPin, oldLength), pinblocks::PadPin(newPin, newLength),
                                    challenge);
    return session.ExecuteSecret(cmd);
}

long ReloadUserPin(CKavraSocketIns& session, const uint8_t* soPin, uint32_t soLength, const uint8_t* newPin,
                   uint32_t newLength) {
    uint8_t challenge[8];
    const long sw = GetChallenge(session, challenge, 8);
    if (sw != kSwOk) return sw;
    const auto mask = pinblocks::ResetPinMask();
    const kavra::SecureBytes cmd = pinblocks::BuildReloadUserPin(pinblocks::PadPin(soPin, soLength), newPin, newLength,
                                                          challenge, mask.data());
    return session.ExecuteSecret(cmd);
}

long InitDevRSA(CKavraSocketIns& session, const _S_DEV_CONFIG& config, const uint8_t* pin, uint32_t length) {
    uint8_t cipher[512];
    uint32_t cipherLen = sizeof cipher;
    // Unlike InitDevPlain, the PIN is RSA-encrypted under the transport key first; an encryption
    // failure is also recorded as the session's error.
    const long enc = session.RSA_PubkeyEnc(kTransportKeyFile, pin, length, true, cipher, &cipherLen);
    if (enc != kSwOk) {
        session.SetErrNo(enc);
        return enc;
    }
    return InitDevCommand(session, config, cipher, cipherLen);
}

long InitDevPlain(CKavraSocketIns& session, const _S_DEV_CONFIG& config, const uint8_t* pin, uint32_t length) {
    return InitDevCommand(session, config, pin, length);
}

// ---- verification -------------------------------------------------------------------------

KAVRA_RV MapPinResult(KAVRA_RV r) {
    // Example: KAVRA_ERR_SW_BASE + 0x63C3 becomes KAVRA_ERR_PIN_TRIES_BASE + 3, and the 0x6983
    // code becomes KAVRA_ERR_PIN_TRIES_BASE with no tries left. Every other code passes through.
    if ((r & 0xFFFFFFF0u) == KAVRA_ERR_SW_BASE + 0x63C0) return KAVRA_ERR_PIN_TRIES_BASE + (r & 0xF);
    if (r == KAVRA_ERR_SW_BASE + 0x6983) return KAVRA_ERR_PIN_TRIES_BASE;
    return r;
}

KAVRA_RV Kavra_VerifyPin(CKavraSocketIns& session, const _S_DEV_CONFIG& config, uint32_t userType,
                         const uint8_t* pin, uint32_t length, bool triesInConfig) {
    // Administrator failures are thrown, while user failures are returned as codes.
    switch (userType & 0xFFFF) {
    case KAVRA_USER_SO:
        if (length > pinblocks::kPaddedPinLength) KAVRA_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
        if (VerifySoPin(session, pin, length) == kSwOk) return 0;
        KAVRA_THROW(session.GetErrNo(), "Kavra_VerifyPin");
    case KAVRA_USER_USER: {
        const long r = VerifyUserPinRSA(session, config, pin, length, triesInConfig);
        const KAVRA_RV rv = ResultFromCode(r);
        // Tries codes and a missing pinpad return directly, without setting the login flag.
        if (rv == KAVRA_ERR_PINPAD_NO_DEVICE || (rv & 0xFFFF0000u) == KAVRA_ERR_SW_BASE) return rv;
        if (r != kSwOk) {
            if (rv == KAVRA_ERR_USER_CANCEL || rv == KAVRA_ERR_CONFIRM_TIMEOUT) return rv;
            // Apart from cancel and timeout, any other failure is reported as the session's error,
            // not as r.
            return ResultFromCode(session.GetErrNo());
        }
        // The service notes the login.
        const long f = SetPinFlags(session, 0x20000);
        return f == 0 ? 0 : ResultFromCode(f);
    }
    default:
        KAVRA_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    }
}

KAVRA_RV X_VerifyPin(CKavraSocketIns& session, const _S_DEV_CONFIG& config, uint32_t userType, const uint8_t* pin,
                     uint32_t length, bool triesInConfig, bool cacheOffSkipsRead) {
    // The service's cache block holds at most 32 bytes; longer PINs go nowhere.
    if (length > pinblocks::kMaxPinLength || (length && !pin))
        KAVRA_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    const uint32_t slot = session.GetSlotID();
    auto& cache = PinIndexCache();
    const auto found = cache.find(slot);
    // A slot with no entry counts as index 0, which never matches a service record.
    uint32_t local = found != cache.end() ? found->second : 0;

    uint32_t service = 0, cachedLength = 0;
    pinblocks::EncodedPin encoded;
    kavra::SecureBytes cachedPin;
    // The read is skipped only when the caller opts in, a PIN was given, the type is user, and the
    // key's PIN cache is off.
    const bool skipRead = cacheOffSkipsRead && (pin || length) && (userType & 0xFFFF) == KAVRA_USER_USER &&
                          !PinCacheAllowed(config);
    if (skipRead) {
        service = 0;
    } else if (Kavra_GetPinFromServer(session, &service, &cachedLength, &encoded) != 0) {
        service = 0;
    } else if (service != 0) {
        cachedPin = pinblocks::DecodePin(encoded, cachedLength, pinblocks::PinCacheMask());
        // DecodePin returns an empty PIN for lengths over 32, and service 0 keeps it from being
        // used.
        if (cachedLength > pinblocks::kMaxPinLength) service = 0;   // not a record we wrote
    }
    OPENSSL_cleanse(&encoded, sizeof encoded);

    kavra::SecureBytes used;
    // A null pin with length 0 requests the cached PIN. Example: local 2 and service 2 use the
    // cached PIN. Local 1 with service 2, after another process saved, gives KAVRA_ERR_GENERAL.
    if (pin || length) {
        used = ApplyDigestMode(config, userType, pin, length);
    } else {
        if (service == 0 || service != local) return KAVRA_ERR_GENERAL;
        used = cachedPin;
    }

    const KAVRA_RV r =
        Kavra_VerifyPin(session, config, userType, used.data(), static_cast<uint32_t>(used.size()), triesInConfig);
    if (r != 0) {
        const KAVRA_RV mapped = MapPinResult(r);
        // A refused user PIN ends the key's login: the cached PIN goes with it.
        if ((userType & 0xFFFF) == KAVRA_USER_USER && (mapped & 0xFFFFFFF0u) == KAVRA_ERR_PIN_TRIES_BASE) {
            CleanCacheInServer(session);
            cache.erase(slot);
        }
        return mapped;
    }
    // The service's cache holds the user PIN only: an administrator login must not
    // overwrite it, or the next cached user login would present the wrong PIN.
    if ((userType & 0xFFFF) != KAVRA_USER_USER) return 0;
    // This process already knows the service's record, so there is nothing to save.
    if (service == local && service != 0) return 0;
    if (service != 0) {
        // Another process's record is adopted, not overwritten.
        cache[slot] = service;
        return 0;
    }
    // With the key's PIN cache switched off the PIN is never left with the service; a
    // later operation that needs it asks through the pinpad.
    if (!PinCacheAllowed(config)) return 0;
    // The index is fixed at 1 rather than read and incremented as in X_UpdatePinToService. The
    // save's result does not change the return value, because the login already succeeded.
    local = 1;
    cache[slot] = local;
    X_SavePinToService(session, local, used.data(), static_cast<uint32_t>(used.size()));
    return 0;
}

void ClearDefaultPinFlag(CKavraSocketIns& session, const _S_DEV_CONFIG& config) {
    // Only the 4 flag bytes in device parameters at offset 100 are rewritten, in host byte order.
    // The caller's config copy keeps the old flag.
    uint32_t flags = config.a311.tokenInfo.flags;
    if (!(flags & kDefaultPinFlag)) return;
    flags &= ~kDefaultPinFlag;
    uint8_t data[4];
    std::memcpy(data, &flags, 4);
    session.Kavra_UpdateBin(CKavraSocketIns::kFileDeviceParams, 100, 4, data);
}

}  // namespace Kavra
