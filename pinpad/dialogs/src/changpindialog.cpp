/*
 * Builds the three-field PIN change dialog on PinEntryDialogBase and checks it on OK in this
 * order: the old PIN's length, the base's check of the new pair, new differing from old, then the
 * shared rule check. Only when all pass are both PINs copied into members and the dialog accepted.
 * Each local PIN copy is wiped on every way out of onOk.
 */
#include "changpindialog.h"

#include "commontool.h"
#include "pinlineedit.h"
#include "securestring.h"

ChangPinDialog::ChangPinDialog(QWidget* parent)
    : PinEntryDialogBase(tr("修改UKey密码"), kHeight, kKeyboardBelow, SucDialog::Change, parent) {
    setObjectName(QStringLiteral("ChangPinDialog"));
    old_ = addField(tr("原始密码"), "oldPinLineEdit", 76, false);
    new_ = addField(tr("新的密码"), "newPinLineEdit", 128, true);
    again_ = addField(tr("再次输入"), "confirmPinLineEdit", 180, true);
    strengthField_ = new_;
    finishLayout(228, 278);
}

ChangPinDialog::~ChangPinDialog() { wipe(); }

void ChangPinDialog::wipe() {
    kavra::dialogs::WipeString(oldPin_);
    kavra::dialogs::WipeString(newPin_);
}

void ChangPinDialog::onOk() {
    QString oldPin = old_->pin();
    // Every return below goes through done, so the local copy of the old PIN is wiped on each
    // path.
    const auto done = [&] { kavra::dialogs::WipeString(oldPin); };
    if (oldPin.size() < PinLineEdit::kPinLength) {
        showError(QStringLiteral("输入旧密码位数有误，请重新输入"));
        return done();
    }
    if (!checkNewPins(new_, again_)) return done();
    QString newPin = new_->pin();
    if (newPin == oldPin) {
        showError(QStringLiteral("新、旧密码一致，请重新输入"));
        // Both new fields are cleared so the user types the pair again; the old PIN stays.
        new_->clearPin();
        again_->clearPin();
        kavra::dialogs::WipeString(newPin);
        return done();
    }
    if (CommonTool::getInstance()->judgePasswordNotMatchRule(SucDialog::Change, {new_, again_}, resultDialog())) {
        new_->clearPin();
        again_->clearPin();
        kavra::dialogs::WipeString(newPin);
        return done();
    }
    // Wipes any PINs kept from an earlier acceptance before they are overwritten.
    wipe();
    oldPin_ = oldPin;
    newPin_ = newPin;
    kavra::dialogs::WipeString(newPin);
    done();
    accept();
}
