// The PIN dialog calls: run a PIN dialog modally and copy what was typed out.
#include <QMessageBox>
#include <QPushButton>

#include <openssl/crypto.h>

#include <cstring>

#include "changpindialog.h"
#include "dialog.h"
#include "guiapp.h"
#include "pinpad_api.h"
#include "securestring.h"
#include "setpindialog.h"

namespace {

using kavra::dialogs::kPinFieldSize;

// Writes `pin` as Latin-1 bytes into a 64-byte field and its length byte.
void CopyOut(const QString& pin, uint8_t* target, uint8_t* length) {
    if (!target || !length) return;
    QByteArray bytes = pin.toLatin1();
    const size_t n = std::min<size_t>(static_cast<size_t>(bytes.size()), kPinFieldSize);
    OPENSSL_cleanse(target, n);
    std::memcpy(target, bytes.constData(), n);
    *length = static_cast<uint8_t>(n);
    kavra::dialogs::WipeBytes(bytes);
}

bool ShowEmptyPinMessage() {
    QMessageBox box(QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("输入的密码为空"));
    box.setObjectName(QStringLiteral("emptyPinMessageBox"));
    QPushButton* ok = box.addButton(QStringLiteral("确 定"), QMessageBox::AcceptRole);
    ok->setObjectName(QStringLiteral("emptyPinOkButton"));
    box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
    box.exec();
    return true;
}

template <typename Body>
uint32_t Guarded(Body body) {
    return kavra::dialogs::RunWithApplication([&]() -> uint32_t { return body(); });
}

uint32_t RunSetPin(uint8_t* newPin, uint8_t* newLen) {
    return Guarded([&]() -> uint32_t {
        SetPinDialog dlg;
        if (dlg.doModalAndExec() != QDialog::Accepted) return 2;
        CopyOut(dlg.newPin(), newPin, newLen);
        dlg.wipe();
        return 1;
    });
}

}  // namespace

PINPAD_EXPORT uint32_t VerifyPin(uint32_t, uint32_t, uint8_t* pin, uint8_t* pinLen, uint8_t, uint8_t, bool, char*,
                                 uint32_t) {
    return Guarded([&]() -> uint32_t {
        for (;;) {
            Dialog dlg;
            if (dlg.doModalAndExec() != QDialog::Accepted) return 2;
            if (dlg.text().isEmpty()) {
                ShowEmptyPinMessage();
                continue;
            }
            CopyOut(dlg.text(), pin, pinLen);
            dlg.wipe();
            return 1;
        }
    });
}

PINPAD_EXPORT uint32_t ChangePin(uint32_t, uint32_t, uint8_t* oldPin, uint8_t* oldLen, uint8_t* newPin,
                                 uint8_t* newLen, uint8_t, uint8_t, bool, char*, uint32_t) {
    return Guarded([&]() -> uint32_t {
        ChangPinDialog dlg;
        if (dlg.doModalAndExec() != QDialog::Accepted) return 2;
        CopyOut(dlg.oldPin(), oldPin, oldLen);
        CopyOut(dlg.newPin(), newPin, newLen);
        dlg.wipe();
        return 1;
    });
}

PINPAD_EXPORT uint32_t InitDev(uint32_t, uint32_t, uint8_t* newPin, uint8_t* newLen, uint8_t, uint8_t, bool) {
    return RunSetPin(newPin, newLen);
}

PINPAD_EXPORT uint32_t SetPin(uint32_t, uint32_t, uint8_t* newPin, uint8_t* newLen, uint8_t, uint8_t, bool) {
    return RunSetPin(newPin, newLen);
}
