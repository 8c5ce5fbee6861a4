/*
 * Sets up the frame every PIN dialog shares and routes input to the subclass. The on-screen
 * keyboard's signals, Enter and Caps Lock all end in the pure virtual typeCharacter, removeLast,
 * clearPin and onOk, or in the keyboard itself. The keyboard is owned and created hidden. The
 * button from addKeyboardButton toggles it, and it follows the dialog when the dialog moves.
 */
#include "pinkeyboarddialog.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "capslock.h"
#include "commontool.h"
#include "softkeyboarddialog.h"

PinKeyboardDialog::PinKeyboardDialog(const QString& title, QSize size, int keyboardBelow, QWidget* parent)
    : CustomBaseDialog(parent), keyboardBelow_(keyboardBelow) {
    setFramelessOnTop();
    setDragMove(true);
    setFixedSize(size);
    // Input methods are off, so typing arrives as plain key events.
    setAttribute(Qt::WA_InputMethodEnabled, false);

    auto* titleLabel = new QLabel(title, this);
    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    QFont titleFont(QStringLiteral("微软雅黑"));
    titleFont.setPointSize(14);
    titleLabel->setFont(titleFont);
    titleLabel->setStyleSheet(QStringLiteral("color:#1f2937;"));
    titleLabel->setGeometry(20, 12, 260, 30);

    auto* close = new CloseBtn(this);
    close->setObjectName(QStringLiteral("closeBtn"));
    close->setGeometry(size.width() - 36, 12, 24, 24);
    connect(close, &CloseBtn::clicked, this, &QDialog::reject);

    keyboard_ = new SoftKeyboardDialog(this);
    keyboard_->hide();
    connect(keyboard_, &SoftKeyboardDialog::NormalCharEvent, this, &PinKeyboardDialog::SendNormalKeyEvent);
    connect(keyboard_, &SoftKeyboardDialog::BackEvent, this, &PinKeyboardDialog::SendBackKeyEvent);
    connect(keyboard_, &SoftKeyboardDialog::ClearEvent, this, &PinKeyboardDialog::SendClearKeyEvent);
    connect(keyboard_, &SoftKeyboardDialog::EnterEvent, this, &PinKeyboardDialog::SendReturnKeyEvent);
    connect(keyboard_, &SoftKeyboardDialog::CloseEvent, this, &PinKeyboardDialog::SendCloseKeyEvent);

    CommonTool::getInstance()->setNoPaste(this);
    // Centred on the primary screen's available area.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // For a 402x300 dialog on a 1920x1080 area at the origin, center() is (959, 539) and the
        // dialog goes to (758, 389).
        move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }
}

PinKeyboardDialog::~PinKeyboardDialog() = default;

QPushButton* PinKeyboardDialog::addKeyboardButton() {
    auto* button = new QPushButton(this);
    button->setObjectName(QStringLiteral("keyboardBtn"));
    button->setIcon(QIcon(loadImage(QStringLiteral("KeyBoard.png"))));
    button->setIconSize(QSize(32, 22));
    button->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;}"));
    button->setToolTip(QStringLiteral("软键盘"));
    connect(button, &QPushButton::clicked, this, &PinKeyboardDialog::ShowSoftKeyboard);
    return button;
}

void PinKeyboardDialog::ShowSoftKeyboard() {
    // The button toggles: a second click hides the keyboard.
    if (keyboard_->isVisible()) {
        keyboard_->hide();
        return;
    }
    // Letter case follows the current Caps Lock state each time the keyboard is shown.
    keyboard_->ChangeSoftKeyboardText(kavra::dialogs::CapsLockOn());
    placeKeyboard();
    keyboard_->show();
    // keyboardShown runs after show, so a subclass can give focus back to its field.
    keyboardShown();
}

void PinKeyboardDialog::placeKeyboard() {
    const QRect frame = frameGeometry();
    // A dialog frame at (700, 300) with keyboardBelow_ 250 puts the keyboard at (661, 550).
    keyboard_->move(frame.x() - 39, frame.y() + keyboardBelow_);
}

void PinKeyboardDialog::SendNormalKeyEvent(QString text) { typeCharacter(text); }

void PinKeyboardDialog::SendBackKeyEvent() { removeLast(); }

void PinKeyboardDialog::SendClearKeyEvent() { clearPin(); }

void PinKeyboardDialog::SendReturnKeyEvent() { onOk(); }

// Close only hides; the same keyboard is shown again on the next ShowSoftKeyboard.
void PinKeyboardDialog::SendCloseKeyEvent() { keyboard_->hide(); }

void PinKeyboardDialog::TextChangedEvent(bool capsOn) { keyboard_->ChangeSoftKeyboardText(capsOn); }

void PinKeyboardDialog::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Escape:
            // Escape is swallowed so it cannot reject the dialog.
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            onOk();
            return;
        case Qt::Key_CapsLock:
            // Caps Lock state is read back from the system rather than toggled, so the keyboard
            // matches the real state.
            TextChangedEvent(kavra::dialogs::CapsLockOn());
            return;
        default:
            CustomBaseDialog::keyPressEvent(event);
    }
}

void PinKeyboardDialog::moveEvent(QMoveEvent* event) {
    CustomBaseDialog::moveEvent(event);
    // The keyboard is moved along only while visible; a hidden one is placed on its next show.
    if (keyboard_ && keyboard_->isVisible()) placeKeyboard();
}
