// Every exported function of the library. Each only guards and dispatches: its body runs
// inside the runtime's guard, which turns whatever is thrown into 0xE011FFFF, and calls
// the library's own classes and calls. Below this file nothing turns an exception into a
// result: the drivers read a callback's runtime exception as the callback's result, and a
// call handed to another thread carries its exception back (guiapp.cpp).
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTextStream>

#include "arx/arxguard.h"
#include "confirm_api.h"
#include "confirmcalls.h"
#include "confirmgui.h"
#include "drivers.h"
#include "guiapp.h"
#include "multilanguagetool.h"
#include "pindialogs.h"
#include "pinpad_api.h"
#include "requester.h"
#include "resultcodes.h"

using namespace kavra::dialogs;

namespace {

// The single failure value shared by every exported call in this file, so all entries report the
// same code when their body throws.
constexpr ARX::FixedFailure<uint32_t> kExportGuard{kGeneralFailure};

// Shows a save dialog starting in the current directory and writes the text, converted from the
// local 8-bit encoding, to the chosen file. Returns 1 once the file is open for writing. Returns 0
// both when the dialog is cancelled and when the file cannot be opened. The dialog runs through
// RunWithApplication, so it appears on the QApplication's thread or in one made for this call.
uint32_t SaveText(const char* text) {
    return RunWithApplication([&]() -> uint32_t {
        const QString name = QFileDialog::getSaveFileName(nullptr, QStringLiteral("保存文件"), QDir::currentPath());
        // An empty name means the dialog was cancelled; nothing is created.
        if (name.isEmpty()) return 0;
        QFile file(name);
        // WriteOnly truncates an existing file before anything is written.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return 0;
        QTextStream out(&file);
        // A null text leaves an empty file behind and still returns 1.
        if (text) out << QString::fromLocal8Bit(text);
        return 1;
    });
}

// Selects the driver by param->nUseType. The prompt kinds use neither callback nor param. An
// unknown use type returns kGeneralFailure without showing anything.
uint32_t Dispatch(uint32_t useType, void* callback, tagPADPARAM* param) {
    switch (useType) {
        case PAD_USE_TYPE_VERIFYPIN: return drivers::VerifyPinEnc(callback, param);
        case PAD_USE_TYPE_CHANGEPIN: return drivers::ChangePinEnc(callback, param);
        case PAD_USE_TYPE_INITDEV: return drivers::InitDevEnc(callback, param);
        case PAD_USE_TYPE_SETPIN: return drivers::SetPinEnc(callback, param);
        case PAD_USE_TYPE_SETUPUKEY: return drivers::SetUpUKey(callback, param);
        case PAD_USE_TYPE_DOWNCLIENT: return drivers::DownClient(callback, param);
        case PAD_USE_TYPE_OPENCLIENT: return drivers::OpenClient(callback, param);
        case PAD_USE_TYPE_OKPROMPT: return drivers::OKPrompt();
        case PAD_USE_TYPE_FAILPROMPT: return drivers::FAILPrompt();
        case PAD_USE_TYPE_REMOVECERTOK: return drivers::RemoveCertOKPrompt();
        case PAD_USE_TYPE_REMOVECERTFAIL: return drivers::RemoveCertFAILPrompt();
        case PAD_USE_TYPE_REMOVECERTCANCEL: return drivers::RemoveCertCancelPrompt();
        default: return kGeneralFailure;
    }
}

}  // namespace

// ---- entry points --------------------------------------------------------------------

PINPAD_EXPORT uint32_t Run() {
    // Returns 0 as soon as any application instance exists, without looking at the display.
    // Otherwise returns 0 only when an X server answers on DISPLAY.
    return ARX::GuardedCall(kExportGuard, "Run", [] {
        if (QCoreApplication::instance()) return 0u;
        return DisplayUsable() ? 0u : kGeneralFailure;
    });
}

PINPAD_EXPORT uint32_t Pinpad_Indicator(void* /*reserved*/, void* callback, tagPADKEYINFO* /*keyInfo*/,
                                        tagPADPARAM* param) {
    // The reserved pointer and key info are ignored. A null callback or param is refused before
    // any use type is looked at.
    return ARX::GuardedCall(kExportGuard, "Pinpad_Indicator", [&] {
        if (!callback || !param) return kGeneralFailure;
        return Dispatch(param->nUseType, callback, param);
    });
}

PINPAD_EXPORT uint32_t Pinpad_CreateKeyEx(uint32_t handle, void* callback, tagPADKEYINFO* /*keyInfo*/,
                                          tagPADPARAM* param, uint32_t kind) {
    // The signature-info range is tested first, then the two single kinds. The callback reaches
    // the confirmation drivers as their poll function.
    return ARX::GuardedCall(kExportGuard, "Pinpad_CreateKeyEx", [&] {
        // This check also applies to OpenKeystead, which uses neither pointer.
        if (!callback || !param) return kGeneralFailure;
        if (kind >= CONFIRM_SIGN_INFO_FIRST && kind <= CONFIRM_SIGN_INFO_LAST)
            return drivers::VerifySignInfoEnc(handle, callback, param);
        if (kind == CONFIRM_OPEN_KEYSTEAD) return drivers::OpenKeystead();
        if (kind == CONFIRM_BUTTON) return drivers::ConfirmEnc(handle, callback, param);
        return kGeneralFailure;  // 101 to 199 and everything else
    });
}

// The pointer goes to MultiLanguageTool unchanged. Because the function returns void, the guard's
// failure value is discarded and a throw just ends the call.
PINPAD_EXPORT void Pinpad_Param(uint32_t* languageId) {
    ARX::GuardedCall(kExportGuard, "Pinpad_Param", [&] {
        MultiLanguageTool::setPinPadLanguageParam(languageId);
        return 0u;
    });
}

// As with Pinpad_Param, a throw ends the call silently because nothing is returned.
PINPAD_EXPORT void Pinpad_SetRequester(const char* utf8Line) {
    ARX::GuardedCall(kExportGuard, "Pinpad_SetRequester", [&] {
        SetRequesterUtf8(utf8Line);
        return 0u;
    });
}

// Pinpad_SaveFile and SaveLog both end in SaveText; SaveLog only casts its untyped pointer.
PINPAD_EXPORT uint32_t Pinpad_SaveFile(char* text) {
    return ARX::GuardedCall(kExportGuard, "Pinpad_SaveFile", [&] { return SaveText(text); });
}

PINPAD_EXPORT uint32_t SaveLog(void* text) {
    return ARX::GuardedCall(kExportGuard, "SaveLog", [&] { return SaveText(static_cast<const char*>(text)); });
}

// A null path returns 0 without opening a dialog. Otherwise the result is whatever
// ConfirmGui::OpenFileDialog returns, which fills the caller's buffer.
PINPAD_EXPORT uint32_t Pinpad_NSChooseFile(char* path) {
    return ARX::GuardedCall(kExportGuard, "Pinpad_NSChooseFile", [&] {
        if (!path) return 0u;
        return RunWithApplication([&] { return ConfirmGui::OpenFileDialog(path); });
    });
}

// These three return 0 for any arguments and have no guard, since their bodies cannot throw.
PINPAD_EXPORT uint32_t MessageEnc(uint32_t, _ST_MSGBOX*) { return 0; }
PINPAD_EXPORT uint32_t VerifySignInfo(uint32_t, uint8_t*, uint32_t) { return 0; }
PINPAD_EXPORT uint32_t SetLanguage(void*, uint32_t) { return 0; }

// ---- drivers -----------------------------------------------------------------------------

PINPAD_EXPORT uint32_t VerifyPinEnc(void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
    // Each driver export drops its key info and differs from the driver only by the guard. An
    // exception from a driver or from a callback ends here as the failure code.
    return ARX::GuardedCall(kExportGuard, "VerifyPinEnc", [&] { return drivers::VerifyPinEnc(callback, param); });
}

PINPAD_EXPORT uint32_t ChangePinEnc(void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
    return ARX::GuardedCall(kExportGuard, "ChangePinEnc", [&] { return drivers::ChangePinEnc(callback, param); });
}

PINPAD_EXPORT uint32_t InitDevEnc(void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
    return ARX::GuardedCall(kExportGuard, "InitDevEnc", [&] { return drivers::InitDevEnc(callback, param); });
}

PINPAD_EXPORT uint32_t SetPinEnc(void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
    return ARX::GuardedCall(kExportGuard, "SetPinEnc", [&] { return drivers::SetPinEnc(callback, param); });
}

PINPAD_EXPORT uint32_t SetUpUKey(void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
    return ARX::GuardedCall(kExportGuard, "SetUpUKey", [&] { return drivers::SetUpUKey(callback, param); });
}

PINPAD_EXPORT uint32_t DownClient(void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
    return ARX::GuardedCall(kExportGuard, "DownClient", [&] { return drivers::DownClient(callback, param); });
}

PINPAD_EXPORT uint32_t OpenClient(void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
    return ARX::GuardedCall(kExportGuard, "OpenClient", [&] { return drivers::OpenClient(callback, param); });
}

PINPAD_EXPORT uint32_t OKPrompt() {
    return ARX::GuardedCall(kExportGuard, "OKPrompt", [] { return drivers::OKPrompt(); });
}

PINPAD_EXPORT uint32_t FAILPrompt() {
    return ARX::GuardedCall(kExportGuard, "FAILPrompt", [] { return drivers::FAILPrompt(); });
}

PINPAD_EXPORT uint32_t RemoveCertOKPrompt() {
    return ARX::GuardedCall(kExportGuard, "RemoveCertOKPrompt", [] { return drivers::RemoveCertOKPrompt(); });
}

PINPAD_EXPORT uint32_t RemoveCertFAILPrompt() {
    return ARX::GuardedCall(kExportGuard, "RemoveCertFAILPrompt", [] { return drivers::RemoveCertFAILPrompt(); });
}

PINPAD_EXPORT uint32_t RemoveCertCancelPrompt() {
    return ARX::GuardedCall(kExportGuard, "RemoveCertCancelPrompt", [] { return drivers::RemoveCertCancelPrompt(); });
}

// The poll pointer is passed on unchecked; the driver rejects only a null record.
PINPAD_EXPORT uint32_t ConfirmEnc(uint32_t handle, void* poll, tagPADKEYINFO*, tagPADPARAM* param) {
    return ARX::GuardedCall(kExportGuard, "ConfirmEnc", [&] { return drivers::ConfirmEnc(handle, poll, param); });
}

PINPAD_EXPORT uint32_t ConfirmSignatureInfoEnc(uint32_t handle, void* poll, tagPADKEYINFO*, tagPADPARAM* param) {
    return ARX::GuardedCall(kExportGuard, "ConfirmSignatureInfoEnc",
                            [&] { return drivers::ConfirmSignatureInfoEnc(handle, poll, param); });
}

PINPAD_EXPORT uint32_t VerifySignInfoEnc(uint32_t handle, void* poll, tagPADKEYINFO*, tagPADPARAM* param) {
    return ARX::GuardedCall(kExportGuard, "VerifySignInfoEnc",
                            [&] { return drivers::VerifySignInfoEnc(handle, poll, param); });
}

PINPAD_EXPORT uint32_t OpenKeystead() {
    return ARX::GuardedCall(kExportGuard, "OpenKeystead", [] { return drivers::OpenKeystead(); });
}

// ---- the PIN dialogs ---------------------------------------------------------------------
// The language id, slot, limits, option, error text and dialog parameter are not used.

PINPAD_EXPORT uint32_t VerifyPin(uint32_t, uint32_t, uint8_t* pin, uint8_t* pinLen, uint8_t, uint8_t, bool, char*,
                                 uint32_t) {
    // Only the PIN buffer and its length pointer reach the dialog.
    return ARX::GuardedCall(kExportGuard, "VerifyPin", [&] { return RunVerifyPinDialog(pin, pinLen); });
}

PINPAD_EXPORT uint32_t ChangePin(uint32_t, uint32_t, uint8_t* oldPin, uint8_t* oldLen, uint8_t* newPin,
                                 uint8_t* newLen, uint8_t, uint8_t, bool, char*, uint32_t) {
    return ARX::GuardedCall(kExportGuard, "ChangePin",
                            [&] { return RunChangePinDialog(oldPin, oldLen, newPin, newLen); });
}

// InitDev and SetPin open the same set-PIN dialog; they differ only in the name given to the
// guard.
PINPAD_EXPORT uint32_t InitDev(uint32_t, uint32_t, uint8_t* newPin, uint8_t* newLen, uint8_t, uint8_t, bool) {
    return ARX::GuardedCall(kExportGuard, "InitDev", [&] { return RunSetPinDialog(newPin, newLen); });
}

PINPAD_EXPORT uint32_t SetPin(uint32_t, uint32_t, uint8_t* newPin, uint8_t* newLen, uint8_t, uint8_t, bool) {
    return ARX::GuardedCall(kExportGuard, "SetPin", [&] { return RunSetPinDialog(newPin, newLen); });
}

// ---- the confirmation calls --------------------------------------------------------------
// The language id, slot, type, flag, the constant 1 and the dialog parameter are not used.

PINPAD_EXPORT uint32_t Confirm(uint32_t, uint32_t, uint32_t handle, void* poll, uint32_t, bool, uint8_t,
                               uint32_t waitCode, uint32_t* result, bool option, uint32_t extra, uint32_t,
                               uint32_t dialogType) {
    // The arguments reach kavra::dialogs::Confirm in a different order: option and extra come
    // before waitCode, and dialogType comes last. The guard's value, including its failure code,
    // is both returned and stored, so the two always agree.
    const uint32_t value = ARX::GuardedCall(kExportGuard, "Confirm", [&] {
        return kavra::dialogs::Confirm(handle, poll, option, extra, waitCode, dialogType);
    });
    if (result) *result = value;
    return value;
}

// Opens the confirmation dialog directly rather than through kavra::dialogs::Confirm. The result
// travels only through the pointer, so a null result discards it.
PINPAD_EXPORT void getConfirmValue(uint32_t handle, void* poll, bool option, uint32_t extra, uint32_t waitCode,
                                   uint32_t dialogType, uint32_t* result) {
    const uint32_t value = ARX::GuardedCall(kExportGuard, "getConfirmValue", [&] {
        return RunConfirmDialog(handle, poll, option, extra, waitCode, dialogType);
    });
    if (result) *result = value;
}

// Only the handle, poll, data, waitCode, option and extra are used. The returned and stored values
// are the same, as in Confirm.
PINPAD_EXPORT uint32_t ConfirmSignatureInfo(uint32_t, uint32_t, uint32_t handle, void* poll,
                                            _S_KAVRA_PINPADDATA* data, uint8_t, uint32_t waitCode, uint32_t* result,
                                            bool option, uint32_t extra, uint32_t) {
    const uint32_t value = ARX::GuardedCall(kExportGuard, "ConfirmSignatureInfo", [&] {
        return kavra::dialogs::ConfirmSignatureInfo(handle, poll, option, extra, waitCode, data);
    });
    if (result) *result = value;
    return value;
}

PINPAD_EXPORT void getConfirmSignatureValue(uint32_t handle, void* poll, bool option, uint32_t extra,
                                            uint32_t waitCode, uint32_t* result, _S_KAVRA_PINPADDATA* data) {
    // As with getConfirmValue, the result travels only through the pointer and is lost when that
    // pointer is null.
    const uint32_t value = ARX::GuardedCall(kExportGuard, "getConfirmSignatureValue", [&] {
        return RunSignatureDialog(handle, poll, option, extra, waitCode, data);
    });
    if (result) *result = value;
}
