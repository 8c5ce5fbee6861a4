// The new-PIN dialog of key initialisation and of replacing the factory PIN.
#pragma once

#include "pinentrydialogbase.h"

// objectNames: "SetPinDialog", fields "newPinLineEdit", "confirmPinLineEdit" (and the
// shared ones of PinEntryDialogBase). 402x300.
class SetPinDialog : public PinEntryDialogBase {
    Q_OBJECT
public:
    static constexpr int kHeight = 300;
    static constexpr int kKeyboardBelow = 327;

    explicit SetPinDialog(QWidget* parent = nullptr);
    ~SetPinDialog() override;

    const QString& newPin() const { return newPin_; }
    void wipe();

protected:
    void onOk() override;

private:
    PinLineEdit* new_ = nullptr;
    PinLineEdit* again_ = nullptr;
    QString newPin_;
};
