// The confirmation calls: the key-button confirmation and the signature-information
// confirmation, run on the process's GUI thread (guiapp.h).
#include "confirmcalls.h"

#include "checksignainfodialog.h"
#include "confirmdialog.h"
#include "guiapp.h"
#include "resultcodes.h"

namespace kavra::dialogs {

namespace {

// Maps the caller's dialog number to a look; for example 10 gives PressKey, while 0 or any number
// not listed gives VerifyPin.
ConfirmDialogSize::ConfirmType LookOfDialogType(uint32_t dialogType) {
    switch (dialogType) {
    case 1: return ConfirmDialogSize::Transaction;
    case 5: return ConfirmDialogSize::ChangePin;
    case 10: return ConfirmDialogSize::PressKey;
    case 11: return ConfirmDialogSize::ResetKey;
    case 12: return ConfirmDialogSize::SetPin;
    default: return ConfirmDialogSize::VerifyPin;
    }
}

}  // namespace

uint32_t RunConfirmDialog(uint32_t handle, void* poll, bool option, uint32_t extra, uint32_t waitCode,
                          uint32_t dialogType) {
    ConfirmDialog dialog;
    dialog.SetDialogType(LookOfDialogType(dialogType));
    dialog.InitParam(handle, poll, option, extra, waitCode);
    // A rejected dialog answers kConfirmRejected without asking the dialog for a stored value.
    if (dialog.doModalAndExec() != QDialog::Accepted) return kConfirmRejected;
    // Starts as kGeneralFailure, so the call answers a failure if GetReturnValue leaves the value
    // unwritten.
    uint32_t value = kGeneralFailure;
    dialog.GetReturnValue(&value);
    return value;
}

uint32_t RunSignatureDialog(uint32_t handle, void* poll, bool option, uint32_t extra, uint32_t waitCode,
                            _S_KAVRA_PINPADDATA* data) {
    CheckSignaInfoDialog dialog;
    dialog.initParam(handle, poll, option, extra, waitCode, data);
    // Any way of closing other than acceptance answers kSignatureRejected.
    if (dialog.doModalAndExec() != QDialog::Accepted) return kSignatureRejected;
    uint32_t value = kGeneralFailure;
    dialog.GetReturnValue(&value);
    return value;
}

uint32_t Confirm(uint32_t handle, void* poll, bool option, uint32_t extra, uint32_t waitCode, uint32_t dialogType) {
    // The dialog is built and run inside the lambda, so all of its widget work happens wherever
    // RunWithApplication calls it.
    return RunWithApplication(
        [&] { return RunConfirmDialog(handle, poll, option, extra, waitCode, dialogType); });
}

uint32_t ConfirmSignatureInfo(uint32_t handle, void* poll, bool option, uint32_t extra, uint32_t waitCode,
                              _S_KAVRA_PINPADDATA* data) {
    // Same path as Confirm, but for the signature-information dialog.
    return RunWithApplication([&] { return RunSignatureDialog(handle, poll, option, extra, waitCode, data); });
}

}  // namespace kavra::dialogs
