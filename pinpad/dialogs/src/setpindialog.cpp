/*
 * Collects a new PIN twice and keeps it in newPin_ only after both checks pass; the stored copy is
 * wiped before it is replaced and on destruction.
 */
#include "setpindialog.h"

#include "commontool.h"
#include "pinlineedit.h"
#include "securestring.h"

SetPinDialog::SetPinDialog(QWidget* parent)
    : PinEntryDialogBase(tr("设置UKey密码"), kHeight, kKeyboardBelow, SucDialog::Setting, parent) {
    setObjectName(QStringLiteral("SetPinDialog"));
    new_ = addField(tr("输入密码"), "newPinLineEdit", 76, true);
    again_ = addField(tr("再次输入"), "confirmPinLineEdit", 128, true);
    strengthField_ = new_;
    finishLayout(178, 226);
}

SetPinDialog::~SetPinDialog() { wipe(); }

void SetPinDialog::wipe() { kavra::dialogs::WipeString(newPin_); }

void SetPinDialog::onOk() {
    if (!checkNewPins(new_, again_)) return;
    // A PIN that breaks the rule empties both fields so the user starts over.
    if (CommonTool::getInstance()->judgePasswordNotMatchRule(SucDialog::Setting, {new_, again_}, resultDialog())) {
        new_->clearPin();
        again_->clearPin();
        return;
    }
    wipe();
    newPin_ = new_->pin();
    accept();
}
