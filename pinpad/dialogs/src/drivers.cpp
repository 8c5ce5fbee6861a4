// The drivers behind the entry points: one per request kind. Each shows its dialogs,
// calls back into the caller with what the user typed, and handles retries, locks and
// result prompts. The typed PINs in the request record are wiped on every outcome.
#include <openssl/crypto.h>

#include <QCoreApplication>
#include <QPointer>

#include <cstring>
#include <string>
#include <vector>

#include "arx/arxexcept.h"
#include "commontool.h"
#include "confirm_api.h"
#include "doingoperaiondialog.h"
#include "downclientdialog.h"
#include "guiapp.h"
#include "kavra/secrets.h"
#include "kavra/token_types.h"
#include "openwebdialog.h"
#include "pinpad_api.h"
#include "scriptlauncher.h"
#include "setupukeydialog.h"
#include "successdialog.h"

using namespace kavra::dialogs;

namespace {

// Language globals: the dialogs of this edition do not use the id, the drivers pass it.
uint32_t gLangType = 0;
uint32_t gToolLangId = 0x0804;
uint32_t gCSPLangId = 0x0804;
uint32_t LanguageId() { return gLangType == 1 ? gToolLangId : gCSPLangId; }

using VerifyFn = uint32_t (*)(uint32_t slot, uint32_t userType, uint8_t* pin, uint32_t pinLen);
using ChangeFn = uint32_t (*)(uint32_t slot, uint32_t userType, uint8_t* oldPin, uint32_t oldLen, uint8_t* newPin,
                              uint32_t newLen);
using InitFn = uint32_t (*)(uint32_t slot, void* initRecord);
using SetupFn = uint32_t (*)(uint32_t slot, uint32_t parameter, void* value);
using ConfigFn = uint32_t (*)(uint32_t slot, uint32_t flags, void* configuration, uint32_t reserved);

// A callback may throw the runtime's exception; its code is then the result.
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
        alignas(8) uint8_t config[396] = {};
        const uint32_t r = CallBack(
            [&] { return reinterpret_cast<ConfigFn>(callback)(param->nSlotID, 0xE0000, config, 0); });
        if (r != 0) return r;
        const std::string serial(reinterpret_cast<const char*>(config + 248), 16);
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

PINPAD_EXPORT uint32_t VerifyPinEnc(void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
    return Drive(callback, param, [&]() -> uint32_t {
        PinWiper wiper{param};
        CommonTool* tool = CommonTool::getInstacne();
        if (param->nRetryCount == 0) return tool->showLockKeyDialog(kPinLocked);
        for (;;) {
            char errorText[1024] = {};
            const uint32_t shown = VerifyPin(LanguageId(), param->nSlotID, param->abPin, &param->nPinLen,
                                             param->nPinLenLimit2, param->nPinLenLimit1, param->bOption != 0,
                                             errorText, param->nDialogParam);
            if (shown == 2) return kCancelled;
            if (shown != 1) return shown;
            const uint32_t r = CallBack([&] {
                return reinterpret_cast<VerifyFn>(callback)(param->nSlotID, param->nUserType, param->abPin,
                                                            param->nPinLen);
            });
            WipePins(param);
            if (tool->showRetryPasswordAndIsLockKeyDlg(r) == kPinLocked) return kPinLocked;
            if (r == 0) {
                if (param->bShowResult == 1) ShowResult(SucDialog::Verify, true);
                return 0;
            }
            if (!CommonTool::isWrongPin(r)) return r;
            if (--param->nRetryCount == 0) return tool->showLockKeyDialog(kPinLocked);
        }
    });
}

PINPAD_EXPORT uint32_t ChangePinEnc(void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
    return Drive(callback, param, [&]() -> uint32_t {
        PinWiper wiper{param};
        CommonTool* tool = CommonTool::getInstacne();
        if (param->nRetryCount == 0) return tool->showLockKeyDialog(kPinLocked);
        for (;;) {
            char errorText[1024] = {};
            const uint32_t shown = ChangePin(LanguageId(), param->nSlotID, param->abPin, &param->nPinLen,
                                             param->abNewPin, &param->nNewPinLen, param->nPinLenLimit2,
                                             param->nPinLenLimit1, param->bOption != 0, errorText,
                                             param->nDialogParam);
            if (shown == 2) return kCancelled;
            if (shown != 1) return shown;
            const uint32_t r = CallBack([&] {
                return reinterpret_cast<ChangeFn>(callback)(param->nSlotID, param->nUserType, param->abPin,
                                                            param->nPinLen, param->abNewPin, param->nNewPinLen);
            });
            WipePins(param);
            if (tool->showRetryPasswordAndIsLockKeyDlg(r) == kPinLocked) return kPinLocked;
            switch (r) {
                case 0:
                    ShowResult(SucDialog::Change, true);
                    return 0;
                case kTimedOut:
                    ShowResult(SucDialog::Change, false, QStringLiteral("操作超时，请重新操作"));
                    return r;
                case kCancelled:
                    ShowResult(SucDialog::Change, false, QStringLiteral("操作取消，请重新操作"));
                    return r;
                default:
                    break;
            }
            if (!CommonTool::isWrongPin(r)) return r;
            if (--param->nRetryCount == 0) return tool->showLockKeyDialog(kPinLocked);
        }
    });
}

PINPAD_EXPORT uint32_t SetPinEnc(void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
    return Drive(callback, param, [&]() -> uint32_t {
        PinWiper wiper{param};
        const uint32_t shown = SetPin(LanguageId(), param->nSlotID, param->abNewPin, &param->nNewPinLen,
                                      param->nPinLenLimit2, param->nPinLenLimit1, param->bOption != 0);
        if (shown == 2) return kCancelled;
        if (shown != 1) return shown;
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
        return CommonTool::getInstacne()->showRetryPasswordAndIsLockKeyDlg(r);
    });
}

PINPAD_EXPORT uint32_t InitDevEnc(void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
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
            const uint32_t shown = InitDev(LanguageId(), param->nSlotID, param->abNewPin, &param->nNewPinLen,
                                           param->nPinLenLimit2, param->nPinLenLimit1, param->bOption != 0);
            if (shown == 2) return kCancelled;
            if (shown != 1) return shown;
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
            switch (r) {
                case 0: {
                    DoingOperaionDialog progress;
                    progress.SetDialogType(DoingOperaionDialog::AutoClose);
                    progress.exec();
                    ShowResult(SucDialog::InitSetting, true);
                    return 0;
                }
                case kTimedOut:
                    ShowResult(SucDialog::InitSetting, false, QStringLiteral("操作超时，请重新操作"));
                    return r;
                case kCancelled:
                    ShowResult(SucDialog::InitSetting, false, QStringLiteral("操作取消，请重新操作"));
                    return r;
                default:
                    break;
            }
            if (r < kInitWrongFirst || r > kInitWrongLast) return r;
        }
    });
}

PINPAD_EXPORT uint32_t SetUpUKey(void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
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

PINPAD_EXPORT uint32_t DownClient(void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
    return ClientPrompt(callback, param, false);
}

PINPAD_EXPORT uint32_t OpenClient(void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
    return ClientPrompt(callback, param, true);
}

PINPAD_EXPORT uint32_t OKPrompt() { return Prompt(SucDialog::KeyName, true, {}); }
PINPAD_EXPORT uint32_t FAILPrompt() { return Prompt(SucDialog::KeyName, false, QStringLiteral("操作失败，请重新操作！")); }
PINPAD_EXPORT uint32_t RemoveCertOKPrompt() { return Prompt(SucDialog::CertCleanup, true, QStringLiteral("优化加速完成!")); }
PINPAD_EXPORT uint32_t RemoveCertFAILPrompt() {
    return Prompt(SucDialog::CertCleanup, false, QStringLiteral("优化加速失败！"));
}
PINPAD_EXPORT uint32_t RemoveCertCancelPrompt() {
    return Prompt(SucDialog::CertCleanup, false, QStringLiteral("优化加速取消！"));
}

PINPAD_EXPORT uint32_t ConfirmEnc(uint32_t handle, void* poll, tagPADKEYINFO*, tagPADPARAM* param) {
    if (!param) return kGeneralFailure;
    uint32_t result = kGeneralFailure;
    Confirm(LanguageId(), param->nSlotID, handle, poll, param->nUseType, param->bConfirmOption != 0, 1, kWaitCode,
            &result, param->bOption != 0, param->nRetryCount, param->nDialogParam, param->nUseType);
    return result;
}

PINPAD_EXPORT uint32_t ConfirmSignatureInfoEnc(uint32_t handle, void* poll, tagPADKEYINFO*, tagPADPARAM* param) {
    if (!param) return kGeneralFailure;
    uint32_t result = kGeneralFailure;
    Confirm(LanguageId(), param->nSlotID, handle, poll, param->nUseType, param->bConfirmOption != 0, 1, kWaitCode,
            &result, param->bOption != 0, param->nRetryCount, param->nDialogParam, 0);
    // 0 is the key's OK; a closed dialog (2) is a cancellation; every other answer (C on the
    // key, the countdown, a removed key, a failed poll) is a refusal passed on unchanged.
    if (result == 2) return kCancelled;
    return result;
}

PINPAD_EXPORT uint32_t VerifySignInfoEnc(uint32_t handle, void* poll, tagPADKEYINFO*, tagPADPARAM* param) {
    if (!param) return kGeneralFailure;
    uint32_t result = kGeneralFailure;
    ConfirmSignatureInfo(LanguageId(), param->nSlotID, handle, poll, param->pPinpadData, 1, kWaitCode, &result,
                         param->bOption != 0, param->nRetryCount, param->nDialogParam);
    return result;
}

PINPAD_EXPORT uint32_t OpenKeystead() {
    ScriptLauncher::startInstalledScript("openKeystead.sh");
    return 0;
}
