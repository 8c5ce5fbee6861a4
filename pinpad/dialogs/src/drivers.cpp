// The drivers behind the entry points: one per request kind. Each shows its dialogs,
// calls back into the caller with what the user typed, and handles retries, locks and
// result prompts. The typed PINs in the request record are wiped on every outcome.
#include "drivers.h"

#include <openssl/crypto.h>

#include <QCoreApplication>
#include <QPointer>

#include <cstring>
#include <string>
#include <vector>

#include "arx/arxexcept.h"
#include "commontool.h"
#include "confirmcalls.h"
#include "doingoperaiondialog.h"
#include "downclientdialog.h"
#include "guiapp.h"
#include "kavra/secrets.h"
#include "kavra/token_types.h"
#include "openwebdialog.h"
#include "pindialogs.h"
#include "resultcodes.h"
#include "scriptlauncher.h"
#include "setupukeydialog.h"
#include "successdialog.h"

namespace kavra::dialogs::drivers {

namespace {

using VerifyFn = uint32_t (*)(uint32_t slot, uint32_t userType, uint8_t* pin, uint32_t pinLen);
using ChangeFn = uint32_t (*)(uint32_t slot, uint32_t userType, uint8_t* oldPin, uint32_t oldLen, uint8_t* newPin,
                              uint32_t newLen);
using InitFn = uint32_t (*)(uint32_t slot, void* initRecord);
using SetupFn = uint32_t (*)(uint32_t slot, uint32_t parameter, void* value);
using ConfigFn = uint32_t (*)(uint32_t slot, uint32_t flags, void* configuration, uint32_t reserved);

// A callback may throw the runtime's exception; its code is then the result (any other
// exception goes on to the entry point's guard).
template <typename Call>
uint32_t CallBack(Call call) {
    try {
        return call();
    } catch (const ARX::CArxException& e) {
        return static_cast<uint32_t>(e.GetCode());
    }
}

void WipePins(tagPADPARAM* p) {
    OPENSSL_cleanse(p->abPin, sizeof p->abPin);
    OPENSSL_cleanse(p->abNewPin, sizeof p->abNewPin);
    p->nPinLen = 0;
    p->nNewPinLen = 0;
}

// Wipes the record's PINs when the scope ends, whatever the outcome.
struct PinWiper {
    tagPADPARAM* p;
    ~PinWiper() { WipePins(p); }
};

void ShowResult(SucDialog::ConfirmType type, bool success, const QString& text = {}) {
    SuccessDialog dlg;
    dlg.SetMsg(type, success, text);
    dlg.doModalAndExec();
}

// A timed-out or cancelled operation on the key gets its failure prompt; true when `r`
// was one of them.
bool ShowAbandoned(SucDialog::ConfirmType type, uint32_t r) {
    if (r == kTimedOut)
        ShowResult(type, false, QStringLiteral("操作超时，请重新操作"));
    else if (r == kCancelled)
        ShowResult(type, false, QStringLiteral("操作取消，请重新操作"));
    else
        return false;
    return true;
}

// What the verification and change loops differ in, besides their dialog and callback.
struct PinPrompts {
    SucDialog::ConfirmType type;  // of the result prompts
    bool success;                 // the success prompt is shown
    bool abandoned;               // a timed-out or cancelled operation gets its prompt
};

// Asks for the PIN(s) with `ask` and hands them to the caller with `call` until the key
// takes them, the tries in the record run out, the key is locked or the user gives up.
template <typename Ask, typename Call>
uint32_t PinRetryLoop(tagPADPARAM* param, PinPrompts prompts, Ask ask, Call call) {
    PinWiper wiper{param};
    CommonTool* tool = CommonTool::getInstance();
    if (param->nRetryCount == 0) return tool->showLockKeyDialog(kPinLocked);
    for (;;) {
        const uint32_t shown = ask();
        if (shown == kPinDialogCancelled) return kCancelled;
        if (shown != kPinEntered) return shown;
        const uint32_t r = CallBack(call);
        WipePins(param);
        if (tool->showRetryPasswordAndIsLockKeyDlg(r) == kPinLocked) return kPinLocked;
        if (r == 0) {
            if (prompts.success) ShowResult(prompts.type, true);
            return 0;
        }
        if (prompts.abandoned && ShowAbandoned(prompts.type, r)) return r;
        if (!IsWrongPin(r)) return r;
        if (--param->nRetryCount == 0) return tool->showLockKeyDialog(kPinLocked);
    }
}

// Runs `body` where widgets can be shown; 0xE011FFFF for a null callback or record.
template <typename Body>
uint32_t Drive(void* callback, tagPADPARAM* param, Body body) {
    if (!callback || !param) return kGeneralFailure;
    return RunWithApplication([&]() -> uint32_t { return body(); });
}

// The 16-byte initialisation key the key expects in the administrator-PIN field of the
// initialisation record (a setting shared with the token library and the key).
std::vector<uint8_t> InitialisationKey() {
    std::string hex = kavra::secrets::InitKeyHex();
    std::vector<uint8_t> key;
    if (hex.size() == 32) {
        for (size_t i = 0; i < 32; i += 2) {
            const std::string byte = hex.substr(i, 2);
            char* end = nullptr;
            const unsigned long v = std::strtoul(byte.c_str(), &end, 16);
            if (!end || *end) {
                key.clear();
                break;
            }
            key.push_back(static_cast<uint8_t>(v));
        }
    }
    OPENSSL_cleanse(hex.data(), hex.size());
    return key;
}

// The two banking-client prompts live for the rest of the process once created; they
// are deleted when the library is unloaded, while their code is still there.
struct Prompts {
    QPointer<DownClientDialog> down;
    QPointer<OpenWebDialog> open;
    ~Prompts() {
        if (!QCoreApplication::instance()) return;  // went with the application
        delete down.data();
        delete open.data();
    }
};
Prompts g_prompts;

template <typename PromptT>
void ShowPrompt(QPointer<PromptT>& slot, const std::string& serial) {
    if (RunningInOwnApplication()) {
        // The application made for this call ends with it: the prompt has to be run to
        // its end now (it closes itself after a few seconds).
        PromptT prompt(serial);
        prompt.doModalAndExec();
        return;
    }
    if (!slot) slot = new PromptT(serial);
    slot->setMsg(serial);
    slot->show();
    slot->raise();
}

uint32_t ClientPrompt(void* callback, tagPADPARAM* param, bool open) {
    return Drive(callback, param, [&]() -> uint32_t {
        _S_DEV_CONFIG config{};
        const uint32_t r = CallBack(
            [&] { return reinterpret_cast<ConfigFn>(callback)(param->nSlotID, 0xE0000, &config, 0); });
        if (r != 0) return r;
        const std::string serial(config.a311.tokenInfo.serial, sizeof config.a311.tokenInfo.serial);
        const char kind = serial[6];
        if (open && param->nPadFlags == 1 && (kind == '0' || kind == '8')) {
            ScriptLauncher::startInstalledScript("openClient.sh", std::string(1, kind));
            return 0;
        }
        if (open)
            ShowPrompt(g_prompts.open, serial);
        else
            ShowPrompt(g_prompts.down, serial);
        return 0;
    });
}

uint32_t Prompt(SucDialog::ConfirmType type, bool success, const QString& text) {
    return RunWithApplication([&]() -> uint32_t {
        ShowResult(type, success, text);
        return 0;
    });
}

}  // namespace

uint32_t VerifyPinEnc(void* callback, tagPADPARAM* param) {
    return Drive(callback, param, [&] {
        return PinRetryLoop(
            param, {SucDialog::Verify, param->bShowResult == 1, false},
            [&] { return RunVerifyPinDialog(param->abPin, &param->nPinLen); },
            [&] {
                return reinterpret_cast<VerifyFn>(callback)(param->nSlotID, param->nUserType, param->abPin,
                                                            param->nPinLen);
            });
    });
}

uint32_t ChangePinEnc(void* callback, tagPADPARAM* param) {
    return Drive(callback, param, [&] {
        return PinRetryLoop(
            param, {SucDialog::Change, true, true},
            [&] { return RunChangePinDialog(param->abPin, &param->nPinLen, param->abNewPin, &param->nNewPinLen); },
            [&] {
                return reinterpret_cast<ChangeFn>(callback)(param->nSlotID, param->nUserType, param->abPin,
                                                            param->nPinLen, param->abNewPin, param->nNewPinLen);
            });
    });
}

uint32_t SetPinEnc(void* callback, tagPADPARAM* param) {
    return Drive(callback, param, [&]() -> uint32_t {
        PinWiper wiper{param};
        const uint32_t shown = RunSetPinDialog(param->abNewPin, &param->nNewPinLen);
        if (shown == kPinDialogCancelled) return kCancelled;
        if (shown != kPinEntered) return shown;
        // The factory-default PIN is a setting shared with the token library and the key.
        std::string factory = kavra::secrets::DefaultUserPin();
        const uint32_t r = CallBack([&] {
            return reinterpret_cast<ChangeFn>(callback)(param->nSlotID, param->nUserType,
                                                        reinterpret_cast<uint8_t*>(factory.data()),
                                                        static_cast<uint32_t>(factory.size()), param->abNewPin,
                                                        param->nNewPinLen);
        });
        OPENSSL_cleanse(factory.data(), factory.size());
        WipePins(param);
        return CommonTool::getInstance()->showRetryPasswordAndIsLockKeyDlg(r);
    });
}

uint32_t InitDevEnc(void* callback, tagPADPARAM* param) {
    return Drive(callback, param, [&]() -> uint32_t {
        PinWiper wiper{param};
        std::vector<uint8_t> key = InitialisationKey();
        struct KeyWiper {
            std::vector<uint8_t>& k;
            ~KeyWiper() { OPENSSL_cleanse(k.data(), k.size()); }
        } keyWiper{key};
        if (key.size() != 16) return kGeneralFailure;
        static const uint8_t kLabel[] = "ORBA";
        for (;;) {
            const uint32_t shown = RunSetPinDialog(param->abNewPin, &param->nNewPinLen);
            if (shown == kPinDialogCancelled) return kCancelled;
            if (shown != kPinEntered) return shown;
            _S_DEV_INITINFO record{};
            record.size = sizeof record;
            record.reserved4 = 16;
            record.soPinLen = 16;  // the initialisation key in the administrator-PIN field
            record.soPin = key.data();
            record.reserved20 = 6;
            record.userPinLen = param->nNewPinLen;
            record.userPin = param->abNewPin;
            record.labelLen = 0;
            record.label = kLabel;
            const uint32_t r = CallBack([&] { return reinterpret_cast<InitFn>(callback)(param->nSlotID, &record); });
            OPENSSL_cleanse(&record, sizeof record);
            WipePins(param);
            if (r == 0) {
                DoingOperaionDialog progress;
                progress.SetDialogType(DoingOperaionDialog::AutoClose);
                progress.exec();
                ShowResult(SucDialog::InitSetting, true);
                return 0;
            }
            if (ShowAbandoned(SucDialog::InitSetting, r)) return r;
            if (r < kInitWrongFirst || r > kInitWrongLast) return r;
        }
    });
}

uint32_t SetUpUKey(void* callback, tagPADPARAM* param) {
    return Drive(callback, param, [&]() -> uint32_t {
        auto access = reinterpret_cast<SetupFn>(callback);
        uint32_t flags = 1, cache = 1;
        if (param->nSetupFlags & (0x2 | 0x8)) {
            CallBack([&] { return access(param->nSlotID, 305, &flags); });
            CallBack([&] { return access(param->nSlotID, 10, &cache); });
        }
        const bool askEverySignature = (flags & 0x8) ? (cache & 0x1) != 0 : cache != 0;
        SetUpUKeyDialog dlg;
        dlg.SetPINCacheFlag(askEverySignature);
        if (dlg.doModalAndExec() != QDialog::Accepted) return 0;
        cache = dlg.cacheValue();
        if (param->nSetupFlags & (0x1 | 0x8)) {
            flags |= 0x8;
            CallBack([&] { return access(param->nSlotID, 306, &flags); });
            const uint32_t r = CallBack([&] { return access(param->nSlotID, 9, &cache); });
            if (r != 0) return r;
        }
        ShowResult(SucDialog::General, true, QStringLiteral("设置成功"));
        return 0;
    });
}

uint32_t DownClient(void* callback, tagPADPARAM* param) { return ClientPrompt(callback, param, false); }

uint32_t OpenClient(void* callback, tagPADPARAM* param) { return ClientPrompt(callback, param, true); }

uint32_t OKPrompt() { return Prompt(SucDialog::KeyName, true, {}); }
uint32_t FAILPrompt() { return Prompt(SucDialog::KeyName, false, QStringLiteral("操作失败，请重新操作！")); }
uint32_t RemoveCertOKPrompt() { return Prompt(SucDialog::CertCleanup, true, QStringLiteral("优化加速完成!")); }
uint32_t RemoveCertFAILPrompt() { return Prompt(SucDialog::CertCleanup, false, QStringLiteral("优化加速失败！")); }
uint32_t RemoveCertCancelPrompt() { return Prompt(SucDialog::CertCleanup, false, QStringLiteral("优化加速取消！")); }

uint32_t ConfirmEnc(uint32_t handle, void* poll, tagPADPARAM* param) {
    if (!param) return kGeneralFailure;
    return Confirm(handle, poll, param->bOption != 0, param->nRetryCount, kWaitCode, param->nUseType);
}

uint32_t ConfirmSignatureInfoEnc(uint32_t handle, void* poll, tagPADPARAM* param) {
    if (!param) return kGeneralFailure;
    const uint32_t result = Confirm(handle, poll, param->bOption != 0, param->nRetryCount, kWaitCode, 0);
    // 0 is the key's OK; a closed dialog (2) is a cancellation; every other answer (C on the
    // key, the countdown, a removed key, a failed poll) is a refusal passed on unchanged.
    if (result == 2) return kCancelled;
    return result;
}

uint32_t VerifySignInfoEnc(uint32_t handle, void* poll, tagPADPARAM* param) {
    if (!param) return kGeneralFailure;
    return ConfirmSignatureInfo(handle, poll, param->bOption != 0, param->nRetryCount, kWaitCode, param->pPinpadData);
}

uint32_t OpenKeystead() {
    ScriptLauncher::startInstalledScript("openKeystead.sh");
    return 0;
}

}  // namespace kavra::dialogs::drivers
