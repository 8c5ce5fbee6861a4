// What the change dialog and the new-PIN dialog share: PIN fields with hints, the
// strength meter, the keyboard button beside the focused field (the on-screen keyboard
// types into that field), the result dialog for input errors, and the checks of a new PIN.
#pragma once

#include <QList>
#include <QString>

#include "pinkeyboarddialog.h"
#include "successdialog.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class PinLineEdit;

// objectNames: "titleLabel", "closeBtn", "keyboardBtn", "okBtn", "strengthTitleLabel",
// "PinStrengLowlabel", "PinStrengMidlabel", "PinStrengHIlabel", "PinStrengthTextLabel",
// "requesterLabel" (shown only with a requester line),
// the fields of the subclasses, the result dialog "SuccessDialog", the keyboard
// "SoftKeyboardDialog".
class PinEntryDialogBase : public PinKeyboardDialog {
    Q_OBJECT
public:
    ~PinEntryDialogBase() override;

    SuccessDialog* resultDialog() const { return result_; }
    // The strength shown by the meter (PinCheck value), for tests and screenshots.
    int shownStrength() const { return shownStrength_; }

public slots:
    void SetPINStrength();

public:
    // Switches `field` to password echo (hint false) or shows `text` as its hint.
    void SetPasswordMode(QLineEdit* field, const QString& text, bool hint);

protected:
    PinEntryDialogBase(const QString& title, int height, int keyboardBelow, SucDialog::ConfirmType errorType,
                       QWidget* parent);

    // Adds a labelled field at row y; `newPin` selects the new-PIN hint.
    PinLineEdit* addField(const QString& label, const char* name, int y, bool newPin);
    // Lays out the meter and the buttons below the last field.
    void finishLayout(int strengthY, int okY);
    // Shows an input error in the result dialog without waiting.
    void showError(const QString& text);
    // The checks shared by both dialogs (new PIN length, equality, rules); true = passed.
    bool checkNewPins(PinLineEdit* newPin, PinLineEdit* again);

    void typeCharacter(const QString& c) override;
    void removeLast() override;
    void clearPin() override;
    // Gives the field typed into last its focus back.
    void keyboardShown() override;

    void paintEvent(QPaintEvent* event) override;

    QList<PinLineEdit*> fields_;
    PinLineEdit* strengthField_ = nullptr;

private:
    void focusField(PinLineEdit* field);

    SucDialog::ConfirmType errorType_;
    PinLineEdit* lastFocused_ = nullptr;
    QPushButton* keyboardBtn_ = nullptr;
    QPushButton* ok_ = nullptr;
    QLabel* bars_[3] = {};
    QLabel* strengthText_ = nullptr;
    QTimer* strengthTimer_ = nullptr;
    SuccessDialog* result_ = nullptr;
    int shownStrength_ = -1;
};
