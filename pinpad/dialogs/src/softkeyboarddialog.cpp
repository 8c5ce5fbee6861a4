/*
 * Lays out a fixed grid of character keys and a column of function keys on a frameless tool window
 * that never takes focus, then reports each press as a signal. Caps flips upper_ and relabels only
 * the letter keys, so the emitted text follows the case on screen while object names stay
 * lower-case.
 */
#include "softkeyboarddialog.h"

#include <QPainter>
#include <QPushButton>

#include "custombasedialog.h"

namespace {
constexpr int kMargin = 8;
// kGrid is the step between key origins and kKey the key size, leaving an 8-pixel gap; the first
// row of ten keys spans x 8 to 400.
constexpr int kGrid = 40;
constexpr int kKey = 32;
const char* const kRows[] = {"0123456789", "qwertyuiop", "asdfghjkl", "zxcvbnm"};

const char* const kKeyStyle =
    "QPushButton{background:#ffffff;border:1px solid #b8c2cf;border-radius:4px;color:#1f2937;"
    "font-family:'Microsoft YaHei';font-size:14px;}"
    "QPushButton:pressed{background:#dbe7f7;}";
const char* const kFunctionStyle =
    "QPushButton{background:#e9eef5;border:1px solid #b8c2cf;border-radius:4px;color:#1f2937;"
    "font-family:'微软雅黑';font-size:13px;}"
    "QPushButton:pressed{background:#dbe7f7;}";
}  // namespace

SoftKeyboardDialog::SoftKeyboardDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("SoftKeyboardDialog"));
    // A keyboard never takes the focus from the PIN dialog it types into.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(kWidth, kHeight);

    // Rows sit at y 8, 48, 88 and 128; the last ends at 160, leaving the 8-pixel margin of the
    // 168-pixel height.
    for (int row = 0; row < 4; ++row) {
        const char* keys = kRows[row];
        // Rows 3 and 4 are indented like a real keyboard; row 4 starts with Caps.
        int x = kMargin + (row == 2 ? kGrid / 2 : 0);
        const int y = kMargin + row * kGrid;
        // The fourth row puts Caps in its first slot at x 8, pushing "z" to x 48.
        if (row == 3) {
            caps_ = new QPushButton(this);
            caps_->setObjectName(QStringLiteral("softKeyCaps"));
            caps_->setGeometry(x, y, kKey, kKey);
            caps_->setFocusPolicy(Qt::NoFocus);
            caps_->setIconSize(QSize(kKey, kKey));
            caps_->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;}"));
            connect(caps_, &QPushButton::clicked, this, [this] { ChangeSoftKeyboardText(!upper_); });
            x += kGrid;
        }
        for (const char* k = keys; *k; ++k, x += kGrid) addCharKey(*k, x, y);
    }
    const int fx = kWidth - kMargin - 64;
    connect(addFunctionKey(QStringLiteral("关闭"), "softKeyClose", kMargin), &QPushButton::clicked, this,
            &SoftKeyboardDialog::CloseEvent);
    connect(addFunctionKey(QStringLiteral("清空"), "softKeyClear", kMargin + kGrid), &QPushButton::clicked, this,
            &SoftKeyboardDialog::ClearEvent);
    connect(addFunctionKey(QStringLiteral("删除"), "softKeyDelete", kMargin + 2 * kGrid), &QPushButton::clicked,
            this, &SoftKeyboardDialog::BackEvent);
    connect(addFunctionKey(QStringLiteral("确定"), "softKeyEnter", kMargin + 3 * kGrid), &QPushButton::clicked,
            this, &SoftKeyboardDialog::EnterEvent);
    Q_UNUSED(fx);
    updateCapsKey();
}

void SoftKeyboardDialog::addCharKey(char c, int x, int y) {
    auto* key = new QPushButton(QString(QChar::fromLatin1(c)), this);
    key->setObjectName(QStringLiteral("softKey_") + QChar::fromLatin1(c));
    key->setGeometry(x, y, kKey, kKey);
    key->setFocusPolicy(Qt::NoFocus);
    key->setStyleSheet(QString::fromLatin1(kKeyStyle));
    // The lambda reads the button's current text, so after Caps the same key emits "Q" instead of
    // "q".
    connect(key, &QPushButton::clicked, this, [this, key] { emit NormalCharEvent(key->text()); });
    // Only letters are collected; digit keys keep their text when the case changes.
    if (c >= 'a' && c <= 'z') letterKeys_.append(key);
}

QPushButton* SoftKeyboardDialog::addFunctionKey(const QString& text, const char* name, int y) {
    auto* key = new QPushButton(text, this);
    key->setObjectName(QString::fromLatin1(name));
    // Every function key is 64 pixels wide at x 408 (480 - 8 - 64), ending at the 8-pixel right
    // margin; `y` picks its row.
    key->setGeometry(kWidth - kMargin - 64, y, 64, kKey);
    key->setFocusPolicy(Qt::NoFocus);
    // The function style names its font in Chinese, so it is read as UTF-8; the character-key
    // style is plain ASCII.
    key->setStyleSheet(QString::fromUtf8(kFunctionStyle));
    return key;
}

void SoftKeyboardDialog::ChangeSoftKeyboardText(bool upper) {
    upper_ = upper;
    for (QPushButton* key : letterKeys_) key->setText(upper ? key->text().toUpper() : key->text().toLower());
    updateCapsKey();
}

void SoftKeyboardDialog::updateCapsKey() {
    const QPixmap image =
        CustomBaseDialog::loadImage(upper_ ? QStringLiteral("capsopen.png") : QStringLiteral("caps.png"));
    caps_->setIcon(QIcon(image));
    // When the picture cannot be loaded the key falls back to the text "Caps" so it stays visible.
    if (image.isNull()) caps_->setText(QStringLiteral("Caps"));
}

void SoftKeyboardDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0xd5, 0xdb, 0xe3));
    p.setPen(QColor(0xb8, 0xc2, 0xcf));
    // The rectangle is shrunk by one pixel on the right and bottom so the 1-pixel border lies
    // inside the widget.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}
