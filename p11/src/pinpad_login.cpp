#include "pinpad_login.h"

#include <kavra/p11_token.h>
#include <kavra/settings.h>
#include <kavra/user_dirs.h>
#include <kavra/token_pin.h>
#include <kavra/token_types.h>

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "auth_path.h"
#include "module.h"

#if __has_include(<kavra/pinpad_loader.h>)
#include <kavra/pinpad_loader.h>
#define KAVRA_P11_SHARED_LOADER 1
#endif

namespace kavra::p11 {

namespace {

constexpr const char* kDialogsLibrary = "libV8Pinpad_ORBA_XJ.so";

void Put32(unsigned char* record, size_t offset, uint32_t value) {
    std::memcpy(record + offset, &value, sizeof value);
}

#ifndef KAVRA_P11_SHARED_LOADER
constexpr size_t kPadParamSize = 248;

// Offsets of the 248-byte packed pinpad request record.
enum PadOffset : size_t {
    kStructSize = 0,
    kHint1 = 12,
    kHint2 = 13,
    kHint3 = 14,
    kHint4 = 15,
    kPadFlags = 28,
    kWaitLimit = 32,
    kUseType = 36,
    kOption = 40,
    kUserType = 41,
    kSlotId = 45,
    kPinLenLimit1 = 49,
    kPinLenLimit2 = 50,
    kPin = 53,
    kNewPin = 117,
    kRetryCount = 186,
    kPinFieldSize = 64,
};

using IndicatorFn = uint32_t (*)(void* reserved, void* callback, void* keyInfo, void* param);
using ParamFn = void (*)(uint32_t* languageId);

uint32_t Get32(const unsigned char* record, size_t offset) {
    uint32_t value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// Loader of the dialogs library (used where the pinpad client's loader is not part of the
// build): owns the handle and one request record.
class PinpadLoader {
public:
    explicit PinpadLoader(const char* library) : handle_(dlopen(library, RTLD_LAZY)) {
        if (handle_) {
            indicator_ = reinterpret_cast<IndicatorFn>(dlsym(handle_, "Pinpad_Indicator"));
            param_ = reinterpret_cast<ParamFn>(dlsym(handle_, "Pinpad_Param"));
        }
        Put32(record_, kStructSize, kPadParamSize);
        Put32(record_, kWaitLimit, 500);
        record_[kHint3] = 1;
        record_[kHint4] = 7;
    }
    ~PinpadLoader() {
        // The dialogs write the typed PIN back into the record.
        OPENSSL_cleanse(record_ + kPin, kPinFieldSize * 2);
        if (handle_) dlclose(handle_);
    }
    PinpadLoader(const PinpadLoader&) = delete;
    PinpadLoader& operator=(const PinpadLoader&) = delete;

    unsigned char* record() { return record_; }
    void setLangId(uint32_t languageId) {
        if (param_) param_(&languageId);
    }
    uint32_t indicator(void* callback, uint32_t padType) {
        if (!indicator_) return 0xE011FFFFu;
        if (record_[kHint1] == 0) record_[kHint1] = padType == 1 ? 64 : 32;
        if (record_[kHint2] == 0) record_[kHint2] = padType == 1 ? 64 : 28;
        return indicator_(nullptr, callback, nullptr, record_);
    }

private:
    void* handle_;
    IndicatorFn indicator_ = nullptr;
    ParamFn param_ = nullptr;
    alignas(8) unsigned char record_[kPadParamSize] = {};
};
#endif

// Tries left of the key's user PIN. The PIN dialog starts from this count: at zero it
// reports the PIN as locked without asking, and it counts wrong entries down from it.
unsigned long UserPinTriesLeft(CK_SLOT_ID slot, uint8_t* tries) {
    _S_DEV_CONFIG config{};
    const unsigned long r = P11_TOKEN_GetTokenInfo(slot, nullptr, &config);
    if (r == 0) *tries = config.userPinState[2];
    return r;
}

// Whether a pinpad daemon listens in the runtime directory: one connect, no retries.
// The daemon takes a connection closed before its request as nothing asked.
bool PinpadDaemonListens() {
    const std::string path = kavra::UserRuntimePath(".KavraPinPad_ORBA_XJ.sock");
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

CK_RV LoginResult(CK_SLOT_ID slot, uint32_t r) {
    switch (r) {
        case 0: return CKR_OK;
        case 0x8010002Eu: return CKR_DEVICE_REMOVED;
        case 0xFFFFFF9Cu: return CKR_CANCEL;
        case 0xE011000Fu: return CKR_DEVICE_ERROR;
        case 0xE0110010u:
        case 0xE0E06983u: {
            // Tell every process that the user PIN is locked.
            alignas(8) unsigned char event[332] = {};
            Put32(event, 0, 5);
            Put32(event, 12, static_cast<uint32_t>(slot));
            P11_TOKEN_AppendEvent(reinterpret_cast<_KAVRA_EVENT_INFO*>(event));
            return CKR_PIN_LOCKED;
        }
        default: return ConvertResult(r);
    }
}

}  // namespace

bool ProtectedAuthenticationPath() {
    return ProtectedPathFor(kavra::Setting("KAVRA_PROTECTED_AUTH_PATH", kDefaultProtectedAuthPath), ProgramNames());
}

CK_RV PinpadLogin(CK_SLOT_ID slot) {
    // The pinpad daemon shows the PIN dialog in its own process and verifies the PIN on
    // the key there; the login is the key's, so this process sees it, and the PIN never
    // enters this process. Only without a daemon (or when it cannot serve the request)
    // does the dialog run here.
    if (PinpadDaemonListens()) {
        // The object layer's kept record gives the tries the dialog shows, and the daemon's
        // login event tells the key's login state.
        const auto r = static_cast<uint32_t>(P11_TOKEN_PinpadLogin(slot));
        Trace(5, "P11_TOKEN_PinpadLogin rv=%08X", r);
        if (r != 0xE011FFFFu) return LoginResult(slot, r);
    }

    // The dialogs need the user's desktop; without one there is nobody to ask.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return CKR_FUNCTION_NOT_SUPPORTED;

    uint8_t tries = 0;
    if (const unsigned long r = UserPinTriesLeft(slot, &tries); r != 0) return ConvertResult(r);

#ifdef KAVRA_P11_SHARED_LOADER
    CKavraPinpad pinpad(kDialogsLibrary);
    tagPADPARAM* param = pinpad.GetParam();
    param->nSlotID = static_cast<uint32_t>(slot);
    param->nUserType = 2;
    param->nPinLenLimit1 = 6;
    param->nPinLenLimit2 = 6;
    param->nPadFlags |= 2;
    param->nUseType = 0x100001;
    param->bOption = 1;
    param->nRetryCount = tries;
    pinpad.SetLangID(0, 1);
    const uint32_t r = pinpad.Indicator(nullptr, reinterpret_cast<void*>(&P11_TOKEN_Login), 2, nullptr);
#else
    PinpadLoader pinpad(kDialogsLibrary);
    unsigned char* record = pinpad.record();
    Put32(record, kSlotId, static_cast<uint32_t>(slot));
    Put32(record, kUserType, 2);
    record[kPinLenLimit1] = 6;
    record[kPinLenLimit2] = 6;
    Put32(record, kPadFlags, Get32(record, kPadFlags) | 2);
    Put32(record, kUseType, 0x100001);
    record[kOption] = 1;
    record[kRetryCount] = tries;
    pinpad.setLangId(0);
    const uint32_t r = pinpad.indicator(reinterpret_cast<void*>(&P11_TOKEN_Login), 2);
#endif
    Trace(5, "X_verifyPin rv=%08X", r);
    return LoginResult(slot, r);
}

}  // namespace kavra::p11
