/*
 * Implements the shared PIN-entry body. Subclasses call addField for each row, then finishLayout
 * once; that adds the strength meter, keyboard button and OK button, and gives the first field
 * focus. Fields report focus through focusField, which moves the keyboard button beside them and
 * records lastFocused_, the target of on-screen typing. A 200 ms timer re-rates strengthField_ and
 * restyles the meter only when the rating changes. checkNewPins and showError give subclasses
 * shared validation that reports through the non-modal result dialog.
 */
#include "pinentrydialogbase.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include "checkpinrules.h"
#include "pinlineedit.h"
#include "requester.h"
#include "securestring.h"

namespace {
// Fixed dialog width; the requester label is 40 pixels narrower and starts 20 pixels in.
constexpr int kWidth = 402;
constexpr int kStrengthIntervalMs = 200;
// Labels span x 30 to 110 (width kFieldX - 40) and are right-aligned, leaving a 10-pixel gap
// before the field at 120.
constexpr int kFieldX = 120;
constexpr int kFieldW = 190;
constexpr int kFieldH = 34;
const char* const kGrey = "#d9dee5";
}  // namespace

PinEntryDialogBase::PinEntryDialogBase(const QString& title, int height, int keyboardBelow,
                                       SucDialog::ConfirmType errorType, QWidget* parent)
    : PinKeyboardDialog(title, QSize(kWidth, height), keyboardBelow, parent), errorType_(errorType) {
    // The program the PIN is asked for, under the title (only when the daemon named one).
    kavra::dialogs::MakeRequesterLabel(this, kWidth - 40)->move(20, 46);

    // Created hidden once and reused; showError only refills, shows and raises it.
    result_ = new SuccessDialog(this);
    result_->hide();

    strengthTimer_ = new QTimer(this);
    strengthTimer_->setInterval(kStrengthIntervalMs);
    connect(strengthTimer_, &QTimer::timeout, this, &PinEntryDialogBase::SetPINStrength);
    // The timer runs before any strengthField_ is set; SetPINStrength returns early until a
    // subclass sets one.
    strengthTimer_->start();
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
    // Tab order follows the order in which fields are added.
    if (!fields_.isEmpty()) setTabOrder(fields_.last(), field);
    fields_.append(field);
    // The first field added is the keyboard's target until another field takes focus.
    if (!lastFocused_) lastFocused_ = field;
    return field;
}

void PinEntryDialogBase::finishLayout(int strengthY, int okY) {
    auto* strengthTitle = new QLabel(tr("密码强度"), this);
    strengthTitle->setObjectName(QStringLiteral("strengthTitleLabel"));
    strengthTitle->setStyleSheet(QStringLiteral("font-family:'微软雅黑';font-size:10pt;color:#374151;"));
    strengthTitle->setGeometry(30, strengthY, kFieldX - 40, 20);
    strengthTitle->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Three bars, each 48 wide, on a 52-pixel pitch sit at x 120, 172 and 224; the text follows at
    // 120 + 156 + 6 = 282.
    const char* names[3] = {"PinStrengLowlabel", "PinStrengMidlabel", "PinStrengHIlabel"};
    for (int i = 0; i < 3; ++i) {
        bars_[i] = new QLabel(this);
        bars_[i]->setObjectName(QString::fromLatin1(names[i]));
        bars_[i]->setGeometry(kFieldX + i * 52, strengthY + 6, 48, 8);
    }
    strengthText_ = new QLabel(this);
    strengthText_->setObjectName(QStringLiteral("PinStrengthTextLabel"));
    strengthText_->setGeometry(kFieldX + 3 * 52 + 6, strengthY, 40, 20);

    keyboardBtn_ = addKeyboardButton();

    ok_ = new QPushButton(tr("确定"), this);
    ok_->setObjectName(QStringLiteral("okBtn"));
    // Centred horizontally: with width 402 the button starts at (402 - 312) / 2 = 45.
    ok_->setGeometry((width() - 312) / 2, okY, 312, 36);
    // autoDefault off keeps the button from becoming the dialog's default; Enter is handled by
    // keyPressEvent, which calls onOk.
    ok_->setAutoDefault(false);
    ok_->setStyleSheet(QStringLiteral("QPushButton{font-family:'微软雅黑';font-size:11pt;color:#ffffff;"
                                      "background:#3b82d6;border:none;border-radius:4px;}"
                                      "QPushButton:pressed{background:#2d6cb8;}"));
    connect(ok_, &QPushButton::clicked, this, [this] { onOk(); });
    // Needs at least one field, since fields_.last() and first() are used without a check.
    setTabOrder(fields_.last(), keyboardBtn_);
    setTabOrder(keyboardBtn_, ok_);
    // Places the keyboard button beside the first field now, whether or not a focus event follows.
    focusField(fields_.first());
    fields_.first()->setFocus();
    // Rates once immediately so the meter does not wait for the first tick.
    SetPINStrength();
}

void PinEntryDialogBase::focusField(PinLineEdit* field) {
    lastFocused_ = field;
    // The keyboard button sits beside the field that has the focus.
    if (keyboardBtn_) keyboardBtn_->setGeometry(kFieldX + kFieldW + 8, field->y() + (kFieldH - 22) / 2, 32, 22);
}

void PinEntryDialogBase::SetPasswordMode(QLineEdit* field, const QString& text, bool hint) {
    auto* pin = qobject_cast<PinLineEdit*>(field);
    // Only PinLineEdit fields are handled; any other QLineEdit is ignored.
    if (!pin) return;
    if (hint) {
        pin->setEchoMode(QLineEdit::Normal);
        pin->setText(text);
    } else {
        // leaveHint clears the text only if the hint was showing, so a typed PIN survives.
        pin->leaveHint();
    }
}

void PinEntryDialogBase::SetPINStrength() {
    // Nothing is rated while the field shows its hint, so hint text never reaches CheckPin.
    if (!strengthField_ || strengthField_->showingHint()) return;
    QString pin = strengthField_->pin();
    const int s = PinCheck::CheckPin(pin);
    kavra::dialogs::WipeString(pin);
    // An unchanged rating skips all restyling, which keeps the 200 ms tick cheap; the initial -1
    // forces the first paint.
    if (s == shownStrength_) return;
    shownStrength_ = s;
    // All grey with empty text is what any rating outside the listed cases shows.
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
        // TooSimple looks the same as Weak: one red bar and 弱.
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

void PinEntryDialogBase::typeCharacter(const QString& c) {
    // Typing goes to the field focused last, which stays set after focus moves elsewhere.
    if (lastFocused_) lastFocused_->typeCharacter(c);
}

void PinEntryDialogBase::removeLast() {
    if (lastFocused_) lastFocused_->removeLast();
}

void PinEntryDialogBase::clearPin() {
    if (lastFocused_) lastFocused_->clearPin();
}

void PinEntryDialogBase::keyboardShown() {
    if (lastFocused_) lastFocused_->setFocus();
}

void PinEntryDialogBase::showError(const QString& text) {
    result_->SetMsg(errorType_, false, text);
    result_->show();
    result_->raise();
}

bool PinEntryDialogBase::checkNewPins(PinLineEdit* newPin, PinLineEdit* again) {
    QString a = newPin->pin(), b = again->pin();
    bool ok = false;
    // Either field shorter than kPinLength fails first; maxLength keeps them from being longer, so
    // this demands the exact length.
    if (a.size() < PinLineEdit::kPinLength || b.size() < PinLineEdit::kPinLength) {
        showError(QStringLiteral("输入新密码位数有误，请重新输入"));
    } else if (a != b) {
        showError(QStringLiteral("新密码不一致，请重新输入"));
        // On a mismatch only the repeat field is cleared; the first entry stays.
        again->clearPin();
    } else {
        ok = true;
    }
    // Both copies are wiped on every path.
    kavra::dialogs::WipeString(a);
    kavra::dialogs::WipeString(b);
    return ok;
}

void PinEntryDialogBase::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // White background, a one-pixel grey border, and a separator under the title at y 50.
    p.fillRect(rect(), QColor(0xff, 0xff, 0xff));
    p.setPen(QColor(0xc9, 0xd0, 0xd9));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    p.setPen(QColor(0xe5, 0xe8, 0xed));
    p.drawLine(1, 50, width() - 2, 50);
}
