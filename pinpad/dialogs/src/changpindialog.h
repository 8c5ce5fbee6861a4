// The PIN change dialog: old PIN, new PIN twice.
#pragma once

#include "pinentrydialogbase.h"

// objectNames: "ChangPinDialog", fields "oldPinLineEdit", "newPinLineEdit",
// "confirmPinLineEdit" (and the shared ones of PinEntryDialogBase). 402x348.
class ChangPinDialog : public PinEntryDialogBase {
    Q_OBJECT
public:
    static constexpr int kHeight = 348;
    static constexpr int kKeyboardBelow = 368;

    explicit ChangPinDialog(QWidget* parent = nullptr);
    ~ChangPinDialog() override;

    // The accepted PINs (empty before acceptance).
    const QString& oldPin() const { return oldPin_; }
    const QString& newPin() const { return newPin_; }
    void wipe();

protected:
    void onOk() override;

private:
    PinLineEdit* old_ = nullptr;
    PinLineEdit* new_ = nullptr;
    PinLineEdit* again_ = nullptr;
    QString oldPin_;
    QString newPin_;
};
