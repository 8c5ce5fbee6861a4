#include "dialog.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>

#include "capslock.h"
#include "commontool.h"
#include "requester.h"
#include "securestring.h"
#include "softkeyboarddialog.h"

namespace {

// Character of a key with Shift held: lower case when Caps Lock is on, upper otherwise.
QString ShiftedCharacter(int key, bool capsOn) {
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return QString(QChar('0' + (key - Qt::Key_0)));
    const QChar upper('A' + (key - Qt::Key_A));
    return QString(capsOn ? upper.toLower() : upper);
}

bool IsCharacterKey(int key) { return (key >= Qt::Key_0 && key <= Qt::Key_9) || (key >= Qt::Key_A && key <= Qt::Key_Z); }

bool IsPinText(const QString& t) {
    if (t.size() != 1) return false;
    const ushort c = t.at(0).unicode();
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

const char* const kFont = "font-family:'微软雅黑';";

}  // namespace

Dialog::Dialog(QWidget* parent) : CustomBaseDialog(parent) {
    setObjectName(QStringLiteral("Dialog"));
    setFramelessOnTop();
    setDragMove(true);
    setFixedSize(kWidth, kHeight);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);

    auto* title = new QLabel(tr("验证UKey密码"), this);
    title->setObjectName(QStringLiteral("titleLabel"));
    QFont titleFont(QStringLiteral("微软雅黑"));
    titleFont.setPointSize(14);
    title->setFont(titleFont);
    title->setStyleSheet(QStringLiteral("color:#1f2937;"));
    title->setGeometry(20, 12, 260, 30);

    auto* close = new CloseBtn(this);
    close->setObjectName(QStringLiteral("closeBtn"));
    close->setGeometry(kWidth - 36, 12, 24, 24);
    connect(close, &CloseBtn::clicked, this, &QDialog::reject);

    auto* prompt = new QLabel(tr("请输入Pin码"), this);
    prompt->setObjectName(QStringLiteral("promptLabel"));
    prompt->setStyleSheet(QString::fromUtf8(kFont) + QStringLiteral("font-size:10pt;color:#4b5563;"));
    prompt->setGeometry(121, 58, 200, 24);

    star_ = loadImage(QStringLiteral("star.png"));
    if (!star_.isNull()) star_ = star_.scaled(20, 20, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    for (int i = 0; i < kPositions; ++i) {
        auto* pos = new QLabel(this);
        pos->setObjectName(QStringLiteral("pinPosLabel%1").arg(i));
        pos->setGeometry(121 + 40 * i, 89, 32, 32);
        pos->setAlignment(Qt::AlignCenter);
        pos->setStyleSheet(QStringLiteral("background:#ffffff;border:1px solid #000000;"));
        positions_[i] = pos;
    }

    auto* keyboardBtn = new QPushButton(this);
    keyboardBtn->setObjectName(QStringLiteral("keyboardBtn"));
    keyboardBtn->setGeometry(121 + 40 * kPositions + 2, 94, 32, 22);
    keyboardBtn->setFocusPolicy(Qt::NoFocus);
    keyboardBtn->setIcon(QIcon(loadImage(QStringLiteral("KeyBoard.png"))));
    keyboardBtn->setIconSize(QSize(32, 22));
    keyboardBtn->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;}"));
    keyboardBtn->setToolTip(QStringLiteral("软键盘"));
    connect(keyboardBtn, &QPushButton::clicked, this, &Dialog::ShowSoftKeyboard);

    auto* ok = new QPushButton(tr("确定"), this);
    ok->setObjectName(QStringLiteral("okBtn"));
    ok->setGeometry((kWidth - 160) / 2, 152, 160, 36);
    ok->setFocusPolicy(Qt::NoFocus);
    ok->setAutoDefault(false);
    ok->setStyleSheet(QString::fromUtf8("QPushButton{%1font-size:11pt;color:#ffffff;background:#3b82d6;"
                                        "border:none;border-radius:4px;}QPushButton:pressed{background:#2d6cb8;}")
                          .arg(QString::fromUtf8(kFont)));
    connect(ok, &QPushButton::clicked, this, &Dialog::SendReturnKeyEvent);

    // The program the PIN is asked for, under the button (only when the daemon named one).
    auto* requester = kavra::dialogs::MakeRequesterLabel(this, kWidth - 40);
    requester->setAlignment(Qt::AlignCenter);
    requester->move(20, 193);

    keyboard_ = new SoftKeyboardDialog(this);
    keyboard_->hide();
    connect(keyboard_, &SoftKeyboardDialog::NormalCharEvent, this, &Dialog::SendEnterKeyEvent);
    connect(keyboard_, &SoftKeyboardDialog::BackEvent, this, &Dialog::SendBackKeyEvent);
    connect(keyboard_, &SoftKeyboardDialog::ClearEvent, this, &Dialog::SendClearKeyEvent);
    connect(keyboard_, &SoftKeyboardDialog::EnterEvent, this, &Dialog::SendReturnKeyEvent);
    connect(keyboard_, &SoftKeyboardDialog::CloseEvent, this, &Dialog::SendCloseKeyEvent);

    connect(this, &Dialog::exitDialog, this, &QDialog::accept);
    CommonTool::getInstance()->setNoPaste(this);

    // Centred on the primary screen's available area.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(kWidth / 2, kHeight / 2));
    }
}

Dialog::~Dialog() { wipe(); }

void Dialog::wipe() {
    kavra::dialogs::WipeString(text_);
    for (int i = 0; i < kPositions; ++i) {
        filled_[i] = false;
        if (positions_[i]) positions_[i]->clear();
    }
}

int Dialog::GetCurrentPinPos() const {
    int n = 0;
    for (bool f : filled_) n += f ? 1 : 0;
    return n;
}

void Dialog::appendCharacter(const QString& c) {
    const int pos = GetCurrentPinPos();
    if (pos >= kPositions || !IsPinText(c)) return;
    filled_[pos] = true;
    if (!star_.isNull()) positions_[pos]->setPixmap(star_);
    // Reserve once: appending then never reallocates and leaves no unwiped copies behind.
    if (text_.capacity() < kPositions) text_.reserve(kPositions);
    text_.append(c);
}

void Dialog::removeLast() {
    const int pos = GetCurrentPinPos();
    if (pos == 0) return;
    filled_[pos - 1] = false;
    positions_[pos - 1]->clear();
    if (!text_.isEmpty()) {
        text_[text_.size() - 1] = QChar(0);
        text_.chop(1);
    }
}

void Dialog::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    switch (key) {
        case Qt::Key_Backspace:
            removeLast();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            SendReturnKeyEvent();
            return;
        case Qt::Key_CapsLock:
            TextChangedEvent(kavra::dialogs::CapsLockOn());
            return;
        default:
            break;
    }
    if (!IsCharacterKey(key)) return;  // Escape included: nothing happens
    if (event->modifiers() & Qt::ShiftModifier) {
        appendCharacter(ShiftedCharacter(key, kavra::dialogs::CapsLockOn()));
        return;
    }
    appendCharacter(event->text());
}

void Dialog::ShowSoftKeyboard() {
    if (keyboard_->isVisible()) {
        keyboard_->hide();
        return;
    }
    keyboard_->ChangeSoftKeyboardText(kavra::dialogs::CapsLockOn());
    placeKeyboard();
    keyboard_->show();
}

void Dialog::placeKeyboard() {
    const QRect frame = frameGeometry();
    keyboard_->move(frame.x() - 39, frame.y() + kKeyboardBelow);
}

void Dialog::SendEnterKeyEvent(QString text) {
    if (text.size() != 1) return;
    const QChar c = text.at(0);
    int key = 0;
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) key = Qt::Key_0 + (c.unicode() - '0');
    else if (c >= QLatin1Char('a') && c <= QLatin1Char('z')) key = Qt::Key_A + (c.unicode() - 'a');
    else if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) key = Qt::Key_A + (c.unicode() - 'A');
    else return;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(this, &press);
    QApplication::sendEvent(this, &release);
}

void Dialog::SendBackKeyEvent() {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Backspace, Qt::NoModifier);
    QApplication::sendEvent(this, &press);
    QApplication::sendEvent(this, &release);
}

void Dialog::SendClearKeyEvent() { wipe(); }

void Dialog::SendReturnKeyEvent() {
    if (GetCurrentPinPos() == kPositions) emit exitDialog();
}

void Dialog::SendCloseKeyEvent() { keyboard_->hide(); }

void Dialog::TextChangedEvent(bool capsOn) { keyboard_->ChangeSoftKeyboardText(capsOn); }

void Dialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    p.fillPath(path, QColor(0xf0, 0xf2, 0xf5));
    p.setPen(QColor(0xc9, 0xd0, 0xd9));
    p.drawPath(path);
}

void Dialog::resizeEvent(QResizeEvent* event) {
    CustomBaseDialog::resizeEvent(event);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 6, 6);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void Dialog::moveEvent(QMoveEvent* event) {
    CustomBaseDialog::moveEvent(event);
    if (keyboard_ && keyboard_->isVisible()) placeKeyboard();
}

void Dialog::showEvent(QShowEvent* event) {
    CustomBaseDialog::showEvent(event);
    activateWindow();
    setFocus(Qt::ActiveWindowFocusReason);
}
