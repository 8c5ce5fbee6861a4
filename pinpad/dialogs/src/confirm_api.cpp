// The confirmation calls: the key-button confirmation and the signature-information
// confirmation, run on the process's GUI thread (guiapp.h).
#include "confirm_api.h"

#include <exception>

#include "checksignainfodialog.h"
#include "confirmdialog.h"
#include "guiapp.h"

namespace {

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

PINPAD_EXPORT void getConfirmValue(uint32_t handle, void* poll, bool option, uint32_t extra, uint32_t waitCode,
                                   uint32_t dialogType, uint32_t* result) {
    uint32_t value = kavra::dialogs::kGeneralFailure;
    try {
        ConfirmDialog dialog;
        dialog.SetDialogType(LookOfDialogType(dialogType));
        dialog.InidParam(handle, poll, option, extra, waitCode);
        if (dialog.doModalAndExec() == QDialog::Accepted)
            dialog.GetReturnValue(&value);
        else
            value = kavra::dialogs::kConfirmRejected;
    } catch (...) {
        value = kavra::dialogs::kGeneralFailure;
    }
    if (result) *result = value;
}

PINPAD_EXPORT void getConfirmSignatureValue(uint32_t handle, void* poll, bool option, uint32_t extra,
                                            uint32_t waitCode, uint32_t* result, _S_KAVRA_PINPADDATA* data) {
    uint32_t value = kavra::dialogs::kGeneralFailure;
    try {
        CheckSignaInfoDialog dialog;
        dialog.inidParam(handle, poll, option, extra, waitCode, data);
        if (dialog.doModalAndExec() == QDialog::Accepted)
            dialog.GetReturnValue(&value);
        else
            value = kavra::dialogs::kSignatureRejected;
    } catch (...) {
        value = kavra::dialogs::kGeneralFailure;
    }
    if (result) *result = value;
}

PINPAD_EXPORT uint32_t Confirm(uint32_t /*languageId*/, uint32_t /*slot*/, uint32_t handle, void* poll,
                               uint32_t /*type*/, bool /*flag*/, uint8_t /*one*/, uint32_t waitCode,
                               uint32_t* result, bool option, uint32_t extra, uint32_t /*dialogParam*/,
                               uint32_t dialogType) {
    uint32_t value = kavra::dialogs::kGeneralFailure;
    try {
        value = kavra::dialogs::RunWithApplication([&]() -> uint32_t {
            uint32_t v = kavra::dialogs::kGeneralFailure;
            getConfirmValue(handle, poll, option, extra, waitCode, dialogType, &v);
            return v;
        });
    } catch (...) {
        value = kavra::dialogs::kGeneralFailure;
    }
    if (result) *result = value;
    return value;
}

PINPAD_EXPORT uint32_t ConfirmSignatureInfo(uint32_t /*languageId*/, uint32_t /*slot*/, uint32_t handle,
                                            void* poll, _S_KAVRA_PINPADDATA* data, uint8_t /*one*/,
                                            uint32_t waitCode, uint32_t* result, bool option, uint32_t extra,
                                            uint32_t /*dialogParam*/) {
    uint32_t value = kavra::dialogs::kGeneralFailure;
    try {
        value = kavra::dialogs::RunWithApplication([&]() -> uint32_t {
            uint32_t v = kavra::dialogs::kGeneralFailure;
            getConfirmSignatureValue(handle, poll, option, extra, waitCode, &v, data);
            return v;
        });
    } catch (...) {
        value = kavra::dialogs::kGeneralFailure;
    }
    if (result) *result = value;
    return value;
}
