// The PIN verification dialog: six positions filled with stars, the physical keyboard or
// the on-screen keyboard, "确定" once all six are filled.
#pragma once

#include <QPixmap>
#include <QString>

#include "pinkeyboarddialog.h"

class QLabel;

// objectNames: "Dialog", "titleLabel", "promptLabel", "pinPosLabel0".."pinPosLabel5",
// "keyboardBtn", "closeBtn", "okBtn", "requesterLabel" (shown only with a requester line);
// the keyboard "SoftKeyboardDialog". 409x221.
class Dialog : public PinKeyboardDialog {
    Q_OBJECT
public:
    static constexpr int kPositions = 6;
    static constexpr int kWidth = 409;
    static constexpr int kHeight = 221;
    static constexpr int kKeyboardBelow = 241;

    explicit Dialog(QWidget* parent = nullptr);
    ~Dialog() override;

    int GetCurrentPinPos() const;
    // The entered PIN (Latin-1 letters and digits).
    const QString& text() const { return text_; }
    // Wipes the entered PIN.
    void wipe();

signals:
    void exitDialog();

protected:
    // Backspace and the letter and digit keys (with Shift: upper case unless Caps Lock
    // is on) edit the PIN.
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    void typeCharacter(const QString& c) override;
    void removeLast() override;
    void clearPin() override { wipe(); }
    // Accepts once all six positions are filled.
    void onOk() override;

private:
    QString text_;
    bool filled_[kPositions] = {};
    QLabel* positions_[kPositions] = {};
    QPixmap star_;
};
