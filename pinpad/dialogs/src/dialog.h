// The PIN verification dialog: six positions filled with stars, the physical keyboard or
// the on-screen keyboard, "确定" once all six are filled.
#pragma once

#include <QString>

#include "custombasedialog.h"

class QLabel;
class QPushButton;
class SoftKeyboardDialog;

// objectNames: "Dialog", "titleLabel", "promptLabel", "pinPosLabel0".."pinPosLabel5",
// "keyboardBtn", "closeBtn", "okBtn", "requesterLabel" (shown only with a requester line);
// the keyboard "SoftKeyboardDialog". 409x221.
class Dialog : public CustomBaseDialog {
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
    SoftKeyboardDialog* softKeyboard() const { return keyboard_; }

signals:
    void exitDialog();

public slots:
    void ShowSoftKeyboard();
    void SendEnterKeyEvent(QString text);
    void SendBackKeyEvent();
    void SendClearKeyEvent();
    void SendReturnKeyEvent();
    void SendCloseKeyEvent();
    // Caps Lock changed: true = on.
    void TextChangedEvent(bool capsOn);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void appendCharacter(const QString& c);
    void removeLast();
    void placeKeyboard();

    QString text_;
    bool filled_[kPositions] = {};
    QLabel* positions_[kPositions] = {};
    QPixmap star_;
    SoftKeyboardDialog* keyboard_ = nullptr;
};
