// The PIN dialog calls: run a PIN dialog modally and copy what was typed out.
#include "pindialogs.h"

#include <QMessageBox>
#include <QPushButton>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "changpindialog.h"
#include "dialog.h"
#include "guiapp.h"
#include "resultcodes.h"
#include "securestring.h"
#include "setpindialog.h"

namespace kavra::dialogs {

namespace {

// Writes `pin` as Latin-1 bytes into a 64-byte field and its length byte.
void CopyOut(const QString& pin, uint8_t* target, uint8_t* length) {
    // Null outputs make this a no-op, so nothing is written for them.
    if (!target || !length) return;
    QByteArray bytes = pin.toLatin1();
    // Longer PINs are cut to 64 bytes; a 70-character PIN writes 64 bytes and length 64, which
    // always fits the length byte.
    const size_t n = std::min<size_t>(static_cast<size_t>(bytes.size()), kPinFieldSize);
    // Only the n bytes about to be overwritten are cleared; the rest of the 64-byte field keeps
    // its earlier content.
    OPENSSL_cleanse(target, n);
    std::memcpy(target, bytes.constData(), n);
    *length = static_cast<uint8_t>(n);
    // The temporary Latin-1 copy is wiped before it goes out of scope.
    WipeBytes(bytes);
}

void ShowEmptyPinMessage() {
    QMessageBox box(QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("输入的密码为空"));
    box.setObjectName(QStringLiteral("emptyPinMessageBox"));
    QPushButton* ok = box.addButton(QStringLiteral("确 定"), QMessageBox::AcceptRole);
    ok->setObjectName(QStringLiteral("emptyPinOkButton"));
    box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
    box.exec();
}

}  // namespace

uint32_t RunVerifyPinDialog(uint8_t* pin, uint8_t* pinLen) {
    return RunWithApplication([&]() -> uint32_t {
        // An empty PIN shows the message and opens a fresh dialog, so the loop ends only on cancel
        // or a non-empty PIN.
        for (;;) {
            Dialog dlg;
            if (dlg.doModalAndExec() != QDialog::Accepted) return kPinDialogCancelled;
            if (dlg.text().isEmpty()) {
                ShowEmptyPinMessage();
                continue;
            }
            CopyOut(dlg.text(), pin, pinLen);
            // The dialog's copy is wiped right after copying out, before the dialog is destroyed
            // at the end of the scope.
            dlg.wipe();
            return kPinEntered;
        }
    });
}

uint32_t RunChangePinDialog(uint8_t* oldPin, uint8_t* oldLen, uint8_t* newPin, uint8_t* newLen) {
    return RunWithApplication([&]() -> uint32_t {
        ChangPinDialog dlg;
        // There is no retry loop here: one accepted dialog is copied out as it is, old PIN first.
        if (dlg.doModalAndExec() != QDialog::Accepted) return kPinDialogCancelled;
        CopyOut(dlg.oldPin(), oldPin, oldLen);
        CopyOut(dlg.newPin(), newPin, newLen);
        dlg.wipe();
        return kPinEntered;
    });
}

uint32_t RunSetPinDialog(uint8_t* newPin, uint8_t* newLen) {
    return RunWithApplication([&]() -> uint32_t {
        SetPinDialog dlg;
        if (dlg.doModalAndExec() != QDialog::Accepted) return kPinDialogCancelled;
        CopyOut(dlg.newPin(), newPin, newLen);
        dlg.wipe();
        return kPinEntered;
    });
}

}  // namespace kavra::dialogs
