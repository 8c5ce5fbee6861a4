/*
 * Builds the PIN entry dialog on PinKeyboardDialog: a prompt, six boxed positions that show a star
 * as characters arrive, a keyboard button, an OK button and a requester label. Physical keys come
 * through keyPressEvent. The on-screen keyboard reaches the typeCharacter, removeLast and clearPin
 * overrides. Both paths update text_ and filled_ in step. The OK button is connected to
 * SendReturnKeyEvent. onOk emits exitDialog only once all six positions are filled, and exitDialog
 * accepts the dialog. wipe clears the text and the positions, and the destructor calls it.
 */
#include "dialog.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include "capslock.h"
#include "requester.h"
#include "securestring.h"

namespace {

// Character of a key with Shift held: lower case when Caps Lock is on, upper otherwise.
QString ShiftedCharacter(int key, bool capsOn) {
    // Qt::Key_0 to Key_9 share the values of '0' to '9', so Key_5 gives "5".
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return QString(QChar('0' + (key - Qt::Key_0)));
    // Key_A to Key_Z are contiguous, so Key_C gives 'C', or 'c' when Caps Lock is on.
    const QChar upper('A' + (key - Qt::Key_A));
    return QString(capsOn ? upper.toLower() : upper);
}

bool IsCharacterKey(int key) { return (key >= Qt::Key_0 && key <= Qt::Key_9) || (key >= Qt::Key_A && key <= Qt::Key_Z); }

// Rejects an empty text and any text longer than one character, so only a single ASCII letter or
// digit becomes part of the PIN.
bool IsPinText(const QString& t) {
    if (t.size() != 1) return false;
    const ushort c = t.at(0).unicode();
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

const char* const kFont = "font-family:'微软雅黑';";

}  // namespace

Dialog::Dialog(QWidget* parent)
    : PinKeyboardDialog(tr("验证UKey密码"), QSize(kWidth, kHeight), kKeyboardBelow, parent) {
    setObjectName(QStringLiteral("Dialog"));
    setFocusPolicy(Qt::StrongFocus);

    auto* prompt = new QLabel(tr("请输入Pin码"), this);
    prompt->setObjectName(QStringLiteral("promptLabel"));
    prompt->setStyleSheet(QString::fromUtf8(kFont) + QStringLiteral("font-size:10pt;color:#4b5563;"));
    prompt->setGeometry(121, 58, 200, 24);

    star_ = loadImage(QStringLiteral("star.png"));
    // The 20x20 star sits centred in a 32x32 position; when the image is missing, positions still
    // count as filled but stay blank.
    if (!star_.isNull()) star_ = star_.scaled(20, 20, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    for (int i = 0; i < kPositions; ++i) {
        auto* pos = new QLabel(this);
        pos->setObjectName(QStringLiteral("pinPosLabel%1").arg(i));
        // Positions start at x 121 and step by 40, so position 5 starts at 321 and the keyboard
        // button lands at 121 + 240 + 2 = 363, ending at 395 inside the 409 width.
        pos->setGeometry(121 + 40 * i, 89, 32, 32);
        pos->setAlignment(Qt::AlignCenter);
        pos->setStyleSheet(QStringLiteral("background:#ffffff;border:1px solid #000000;"));
        positions_[i] = pos;
    }

    QPushButton* keyboardBtn = addKeyboardButton();
    keyboardBtn->setGeometry(121 + 40 * kPositions + 2, 94, 32, 22);
    keyboardBtn->setFocusPolicy(Qt::NoFocus);

    auto* ok = new QPushButton(tr("确定"), this);
    ok->setObjectName(QStringLiteral("okBtn"));
    // Centred: (409 - 160) / 2 = 124.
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

    connect(this, &Dialog::exitDialog, this, &QDialog::accept);
}

Dialog::~Dialog() { wipe(); }

void Dialog::wipe() {
    kavra::dialogs::WipeString(text_);
    for (int i = 0; i < kPositions; ++i) {
        filled_[i] = false;
        if (positions_[i]) positions_[i]->clear();
    }
}

// Positions are filled from index 0 upward and emptied from the last filled one, so the count is
// also the index of the next free position.
int Dialog::GetCurrentPinPos() const {
    int n = 0;
    for (bool f : filled_) n += f ? 1 : 0;
    return n;
}

void Dialog::typeCharacter(const QString& c) {
    const int pos = GetCurrentPinPos();
    // A seventh character is dropped, and text_ never grows past six.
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
        // Overwrites the removed character before chopping, so it does not stay behind in the
        // string's buffer.
        text_[text_.size() - 1] = QChar(0);
        text_.chop(1);
    }
}

void Dialog::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    // Backspace is handled here, before the base class sees it.
    if (key == Qt::Key_Backspace) return removeLast();
    // Other keys that are not letters or digits, such as Return or Escape, go to the base class.
    if (!IsCharacterKey(key)) return PinKeyboardDialog::keyPressEvent(event);
    if (event->modifiers() & Qt::ShiftModifier)
        return typeCharacter(ShiftedCharacter(key, kavra::dialogs::CapsLockOn()));
    typeCharacter(event->text());
}

void Dialog::onOk() {
    // With fewer than six characters, nothing happens and the dialog stays open.
    if (GetCurrentPinPos() == kPositions) emit exitDialog();
}

void Dialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset puts the 1-pixel outline on pixel centres, so antialiasing does not
    // blur it.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    p.fillPath(path, QColor(0xf0, 0xf2, 0xf5));
    p.setPen(QColor(0xc9, 0xd0, 0xd9));
    p.drawPath(path);
}

void Dialog::resizeEvent(QResizeEvent* event) {
    PinKeyboardDialog::resizeEvent(event);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 6, 6);
    // Cuts the window to the rounded shape, so the corners outside the painted path are not part
    // of the window.
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void Dialog::showEvent(QShowEvent* event) {
    PinKeyboardDialog::showEvent(event);
    // Activating the window and taking focus lets typing reach keyPressEvent without a click; the
    // buttons use NoFocus so they never take the keys away.
    activateWindow();
    setFocus(Qt::ActiveWindowFocusReason);
}
