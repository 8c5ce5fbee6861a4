#include "pinentrydialogbase.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "capslock.h"
#include "checkpinrules.h"
#include "commontool.h"
#include "pinlineedit.h"
#include "requester.h"
#include "securestring.h"
#include "softkeyboarddialog.h"

namespace {
constexpr int kWidth = 402;
constexpr int kStrengthIntervalMs = 200;
constexpr int kFieldX = 120;
constexpr int kFieldW = 190;
constexpr int kFieldH = 34;
const char* const kGrey = "#d9dee5";
}  // namespace

PinEntryDialogBase::PinEntryDialogBase(const QString& title, int height, int keyboardBelow,
                                       SucDialog::ConfirmType errorType, QWidget* parent)
    : CustomBaseDialog(parent), keyboardBelow_(keyboardBelow), errorType_(errorType) {
    setFramelessOnTop();
    setDragMove(true);
    setFixedSize(kWidth, height);
    setAttribute(Qt::WA_InputMethodEnabled, false);

    auto* titleLabel = new QLabel(title, this);
    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    QFont titleFont(QStringLiteral("微软雅黑"));
    titleFont.setPointSize(14);
    titleLabel->setFont(titleFont);
    titleLabel->setStyleSheet(QStringLiteral("color:#1f2937;"));
    titleLabel->setGeometry(20, 12, 260, 30);

    // The program the PIN is asked for, under the title (only when the daemon named one).
    kavra::dialogs::MakeRequesterLabel(this, kWidth - 40)->move(20, 46);

    auto* close = new CloseBtn(this);
    close->setObjectName(QStringLiteral("closeBtn"));
    close->setGeometry(kWidth - 36, 12, 24, 24);
    connect(close, &CloseBtn::clicked, this, &QDialog::reject);

    keyboard_ = new SoftKeyboardDialog(this);
    keyboard_->hide();
    connect(keyboard_, &SoftKeyboardDialog::NormalCharEvent, this, &PinEntryDialogBase::SendNormalKeyEvent);
    connect(keyboard_, &SoftKeyboardDialog::BackEvent, this, &PinEntryDialogBase::SendBackKeyEvent);
    connect(keyboard_, &SoftKeyboardDialog::ClearEvent, this, &PinEntryDialogBase::SendClearKeyEvent);
    connect(keyboard_, &SoftKeyboardDialog::EnterEvent, this, &PinEntryDialogBase::SendReturnKeyEvent);
    connect(keyboard_, &SoftKeyboardDialog::CloseEvent, this, &PinEntryDialogBase::SendCloseKeyEvent);

    result_ = new SuccessDialog(this);
    result_->hide();

    strengthTimer_ = new QTimer(this);
    strengthTimer_->setInterval(kStrengthIntervalMs);
    connect(strengthTimer_, &QTimer::timeout, this, &PinEntryDialogBase::SetPINStrength);
    strengthTimer_->start();

    CommonTool::getInstance()->setNoPaste(this);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(kWidth / 2, height / 2));
    }
}

PinEntryDialogBase::~PinEntryDialogBase() = default;

PinLineEdit* PinEntryDialogBase::addField(const QString& label, const char* name, int y, bool newPin) {
    auto* l = new QLabel(label, this);
    l->setObjectName(QString::fromLatin1(name) + QStringLiteral("Label"));
    l->setStyleSheet(QStringLiteral("font-family:'微软雅黑';font-size:11pt;color:#374151;"));
    l->setGeometry(30, y, kFieldX - 40, kFieldH);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* field = new PinLineEdit(newPin ? QStringLiteral("6位数字或大小写字母组成") : QStringLiteral("请输入原密码"),
                                  newPin, this);
    field->setObjectName(QString::fromLatin1(name));
    field->setGeometry(kFieldX, y, kFieldW, kFieldH);
    connect(field, &PinLineEdit::focusReceived, this, &PinEntryDialogBase::focusField);
    if (!fields_.isEmpty()) setTabOrder(fields_.last(), field);
    fields_.append(field);
    if (!lastFocused_) lastFocused_ = field;
    return field;
}

void PinEntryDialogBase::finishLayout(int strengthY, int okY) {
    auto* strengthTitle = new QLabel(tr("密码强度"), this);
    strengthTitle->setObjectName(QStringLiteral("strengthTitleLabel"));
    strengthTitle->setStyleSheet(QStringLiteral("font-family:'微软雅黑';font-size:10pt;color:#374151;"));
    strengthTitle->setGeometry(30, strengthY, kFieldX - 40, 20);
    strengthTitle->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    const char* names[3] = {"PinStrengLowlabel", "PinStrengMidlabel", "PinStrengHIlabel"};
    for (int i = 0; i < 3; ++i) {
        bars_[i] = new QLabel(this);
        bars_[i]->setObjectName(QString::fromLatin1(names[i]));
        bars_[i]->setGeometry(kFieldX + i * 52, strengthY + 6, 48, 8);
    }
    strengthText_ = new QLabel(this);
    strengthText_->setObjectName(QStringLiteral("PinStrengthTextLabel"));
    strengthText_->setGeometry(kFieldX + 3 * 52 + 6, strengthY, 40, 20);

    keyboardBtn_ = new QPushButton(this);
    keyboardBtn_->setObjectName(QStringLiteral("keyboardBtn"));
    keyboardBtn_->setIcon(QIcon(loadImage(QStringLiteral("KeyBoard.png"))));
    keyboardBtn_->setIconSize(QSize(32, 22));
    keyboardBtn_->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;}"));
    keyboardBtn_->setToolTip(QStringLiteral("软键盘"));
    connect(keyboardBtn_, &QPushButton::clicked, this, &PinEntryDialogBase::ShowSoftKeyboard);

    ok_ = new QPushButton(tr("确定"), this);
    ok_->setObjectName(QStringLiteral("okBtn"));
    ok_->setGeometry((width() - 312) / 2, okY, 312, 36);
    ok_->setAutoDefault(false);
    ok_->setStyleSheet(QStringLiteral("QPushButton{font-family:'微软雅黑';font-size:11pt;color:#ffffff;"
                                      "background:#3b82d6;border:none;border-radius:4px;}"
                                      "QPushButton:pressed{background:#2d6cb8;}"));
    connect(ok_, &QPushButton::clicked, this, [this] { onOk(); });
    setTabOrder(fields_.last(), keyboardBtn_);
    setTabOrder(keyboardBtn_, ok_);
    focusField(fields_.first());
    fields_.first()->setFocus();
    SetPINStrength();
}

void PinEntryDialogBase::focusField(PinLineEdit* field) {
    lastFocused_ = field;
    // The keyboard button sits beside the field that has the focus.
    if (keyboardBtn_) keyboardBtn_->setGeometry(kFieldX + kFieldW + 8, field->y() + (kFieldH - 22) / 2, 32, 22);
}

void PinEntryDialogBase::SetPasswordMode(QLineEdit* field, const QString& text, bool hint) {
    auto* pin = qobject_cast<PinLineEdit*>(field);
    if (!pin) return;
    if (hint) {
        pin->setEchoMode(QLineEdit::Normal);
        pin->setText(text);
    } else {
        pin->leaveHint();
    }
}

void PinEntryDialogBase::SetPINStrength() {
    if (!strengthField_ || strengthField_->showingHint()) return;
    QString pin = strengthField_->pin();
    const int s = PinCheck::CheckPin(pin);
    kavra::dialogs::WipeString(pin);
    if (s == shownStrength_) return;
    shownStrength_ = s;
    QString colours[3] = {QString::fromLatin1(kGrey), QString::fromLatin1(kGrey), QString::fromLatin1(kGrey)};
    QString text, colour;
    switch (s) {
        case PinCheck::Strong:
            colours[0] = colours[1] = colours[2] = QStringLiteral("#2fb36b");
            text = QStringLiteral("强");
            colour = QStringLiteral("#2fb36b");
            break;
        case PinCheck::Medium:
            colours[0] = colours[1] = QStringLiteral("#e8b21f");
            text = QStringLiteral("中");
            colour = QStringLiteral("#e8b21f");
            break;
        case PinCheck::Weak:
        case PinCheck::TooSimple:
            colours[0] = QStringLiteral("#e0533d");
            text = QStringLiteral("弱");
            colour = QStringLiteral("#e0533d");
            break;
        default:
            break;
    }
    for (int i = 0; i < 3; ++i) bars_[i]->setStyleSheet(QStringLiteral("background:%1;border-radius:2px;").arg(colours[i]));
    strengthText_->setText(text);
    strengthText_->setStyleSheet(QStringLiteral("font-family:'微软雅黑';font-size:10pt;color:%1;").arg(colour));
}

void PinEntryDialogBase::ShowSoftKeyboard() {
    if (keyboard_->isVisible()) {
        keyboard_->hide();
        return;
    }
    keyboard_->ChangeSoftKeyboardText(kavra::dialogs::CapsLockOn());
    placeKeyboard();
    keyboard_->show();
    if (lastFocused_) lastFocused_->setFocus();
}

void PinEntryDialogBase::placeKeyboard() {
    const QRect frame = frameGeometry();
    keyboard_->move(frame.x() - 39, frame.y() + keyboardBelow_);
}

void PinEntryDialogBase::SendNormalKeyEvent(QString text) {
    if (lastFocused_) lastFocused_->typeCharacter(text);
}

void PinEntryDialogBase::SendBackKeyEvent() {
    if (lastFocused_) lastFocused_->removeLast();
}

void PinEntryDialogBase::SendClearKeyEvent() {
    if (lastFocused_) lastFocused_->clearPin();
}

void PinEntryDialogBase::SendReturnKeyEvent() { onOk(); }

void PinEntryDialogBase::SendCloseKeyEvent() { keyboard_->hide(); }

void PinEntryDialogBase::TextChangedEvent(bool capsOn) { keyboard_->ChangeSoftKeyboardText(capsOn); }

void PinEntryDialogBase::showError(const QString& text) {
    result_->SetMsg(errorType_, false, text);
    result_->show();
    result_->raise();
}

bool PinEntryDialogBase::checkNewPins(PinLineEdit* newPin, PinLineEdit* again) {
    QString a = newPin->pin(), b = again->pin();
    bool ok = false;
    if (a.size() < PinLineEdit::kPinLength || b.size() < PinLineEdit::kPinLength) {
        showError(QStringLiteral("输入新密码位数有误，请重新输入"));
    } else if (a != b) {
        showError(QStringLiteral("新密码不一致，请重新输入"));
        again->clearPin();
    } else {
        ok = true;
    }
    kavra::dialogs::WipeString(a);
    kavra::dialogs::WipeString(b);
    return ok;
}

void PinEntryDialogBase::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Escape:
            return;  // only the close button rejects
        case Qt::Key_Return:
        case Qt::Key_Enter:
            onOk();
            return;
        case Qt::Key_CapsLock:
            TextChangedEvent(kavra::dialogs::CapsLockOn());
            return;
        default:
            CustomBaseDialog::keyPressEvent(event);
    }
}

void PinEntryDialogBase::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0xff, 0xff, 0xff));
    p.setPen(QColor(0xc9, 0xd0, 0xd9));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    p.setPen(QColor(0xe5, 0xe8, 0xed));
    p.drawLine(1, 50, width() - 2, 50);
}

void PinEntryDialogBase::moveEvent(QMoveEvent* event) {
    CustomBaseDialog::moveEvent(event);
    if (keyboard_ && keyboard_->isVisible()) placeKeyboard();
}
