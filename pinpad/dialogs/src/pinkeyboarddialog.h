// What every PIN dialog shares: a frameless window centred on the screen with its title
// and close button, the on-screen keyboard under it, and the keys that mean the same in
// each of them. The subclasses say where typing goes and what their button does.
#pragma once

#include <QSize>
#include <QString>

#include "custombasedialog.h"

class QPushButton;
class SoftKeyboardDialog;

// objectNames: "titleLabel", "closeBtn", "keyboardBtn" (addKeyboardButton), the keyboard
// "SoftKeyboardDialog".
class PinKeyboardDialog : public CustomBaseDialog {
    Q_OBJECT
public:
    ~PinKeyboardDialog() override;

    SoftKeyboardDialog* softKeyboard() const { return keyboard_; }

public slots:
    // Shows the keyboard `keyboardBelow` pixels below the dialog's top, or hides it.
    void ShowSoftKeyboard();
    // The keyboard's keys: a character, "删除", "清空", "确定", "关闭".
    void SendNormalKeyEvent(QString text);
    void SendBackKeyEvent();
    void SendClearKeyEvent();
    void SendReturnKeyEvent();
    void SendCloseKeyEvent();
    // Caps Lock changed: true = on.
    void TextChangedEvent(bool capsOn);

protected:
    // `title`: the subclass's translated title; `keyboardBelow`: where the keyboard's
    // frame starts below the dialog's frame (it starts 39 pixels further left).
    PinKeyboardDialog(const QString& title, QSize size, int keyboardBelow, QWidget* parent);

    // The keyboard button (image, tooltip), showing and hiding the keyboard; the caller
    // places it.
    QPushButton* addKeyboardButton();

    // Where typing goes: a character (letters and digits only), the last one removed,
    // everything removed.
    virtual void typeCharacter(const QString& c) = 0;
    virtual void removeLast() = 0;
    virtual void clearPin() = 0;
    // The dialog's button: also Enter and the keyboard's "确定".
    virtual void onOk() = 0;
    // Called after the keyboard was shown.
    virtual void keyboardShown() {}

    // Enter is the button, Caps Lock turns the keyboard's letters, Escape does nothing
    // (only the close button closes); the rest goes to the base dialog.
    void keyPressEvent(QKeyEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void placeKeyboard();

    int keyboardBelow_;
    SoftKeyboardDialog* keyboard_ = nullptr;
};
