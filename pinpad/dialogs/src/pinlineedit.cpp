/*
 * A password field that doubles as its own placeholder. On focus, an empty, never-typed field
 * shows its hint as plain text. The first key, a keyboard character, or focus loss returns it to
 * password echo. pin() returns an empty string while the hint shows, so callers never read the
 * hint as a PIN. Input is limited to ASCII letters and digits up to kPinLength, and copy, paste,
 * drag, middle-click and the context menu are turned off.
 */
#include "pinlineedit.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QRegularExpressionValidator>

#include "commontool.h"

namespace {
// U+273B as the password character, 15 points; hints in 10 points.
const char* const kPasswordStyle =
    "QLineEdit{lineedit-password-character:10043;font-family:'Microsoft YaHei';font-size:15pt;color:#1f2937;"
    "background:#ffffff;border:1px solid #b8c2cf;border-radius:3px;padding-left:6px;}"
    "QLineEdit:focus{border:1px solid #3b82d6;}";
const char* const kHintStyle =
    "QLineEdit{font-family:'微软雅黑';font-size:10pt;color:#9aa4b2;"
    "background:#ffffff;border:1px solid #3b82d6;border-radius:3px;padding-left:6px;}";
constexpr int kNewPinHintLength = 20;
}  // namespace

PinLineEdit::PinLineEdit(const QString& hint, bool newPin, QWidget* parent)
    : QLineEdit(parent), hint_(hint), newPin_(newPin) {
    // The validator refuses keystrokes outside letters and digits.
    setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[a-zA-Z0-9]+$")), this));
    setMaxLength(kPinLength);
    setEchoMode(QLineEdit::Password);
    setStyleSheet(QString::fromUtf8(kPasswordStyle));
    auto* style = new CustomLineEditProxyStyle;
    style->setParent(this);
    setStyle(style);
    setContextMenuPolicy(Qt::NoContextMenu);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setAcceptDrops(false);
    setDragEnabled(false);
    CommonTool::getInstance()->setNoCopyAndPaste({this});
}

PinLineEdit::~PinLineEdit() {
    // The line edit keeps its own copy of the text; releasing it is as far as Qt lets us go.
    QLineEdit::clear();
}

QString PinLineEdit::pin() const { return showingHint_ ? QString() : text(); }

void PinLineEdit::showHint() {
    showingHint_ = true;
    setEchoMode(QLineEdit::Normal);
    setStyleSheet(QString::fromUtf8(kHintStyle));
    // The new-PIN hint is longer than a PIN.
    setMaxLength(newPin_ ? kNewPinHintLength : kPinLength);
    setText(hint_);
}

void PinLineEdit::leaveHint() {
    if (showingHint_) {
        showingHint_ = false;
        // Clearing only when leaving the hint keeps a PIN already typed.
        QLineEdit::clear();
    }
    setEchoMode(QLineEdit::Password);
    setStyleSheet(QString::fromUtf8(kPasswordStyle));
    setMaxLength(kPinLength);
}

void PinLineEdit::typeCharacter(const QString& c) {
    leaveHint();
    // typed_ is set even if the character is then refused, so later focus never brings the hint
    // back.
    typed_ = true;
    // Refuses multi-character strings and anything past kPinLength.
    if (c.size() != 1 || text().size() >= kPinLength) return;
    const QChar ch = c.at(0);
    // Only ASCII letters and digits pass; 'é' fails the > 127 test.
    if (ch.unicode() > 127 || !ch.isLetterOrNumber()) return;
    insert(c);
}

void PinLineEdit::removeLast() {
    // While the hint shows there is nothing to delete, and backspace would only shorten the hint.
    if (showingHint_) return;
    backspace();
}

void PinLineEdit::clearPin() { leaveHint(); QLineEdit::clear(); }

void PinLineEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // The hint returns only for a field never typed in; once typed_ is set, an emptied field stays
    // blank.
    if (!typed_ && text().isEmpty() && !hint_.isEmpty()) showHint();
    emit focusReceived(this);
}

void PinLineEdit::focusOutEvent(QFocusEvent* event) {
    // An empty field leaves hint styling on focus loss, so it shows as an empty password box.
    if (showingHint_ || text().isEmpty()) leaveHint();
    QLineEdit::focusOutEvent(event);
}

void PinLineEdit::keyPressEvent(QKeyEvent* event) {
    if (showingHint_) {
        // The first key in a field that shows its hint starts the PIN.
        leaveHint();
    }
    // Only keys that produce text count as typing; Tab or arrow keys leave typed_ unchanged.
    if (!event->text().isEmpty()) typed_ = true;
    QLineEdit::keyPressEvent(event);
}

void PinLineEdit::mousePressEvent(QMouseEvent* event) {
    // Middle-click is dropped, since QLineEdit would paste the selection on it.
    if (event->button() == Qt::MiddleButton) return;
    QLineEdit::mousePressEvent(event);
}

void PinLineEdit::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton) return;
    QLineEdit::mouseReleaseEvent(event);
}
