/*
 * Keeps one process-wide line naming the requesting program and turns it into a grey label for the
 * dialogs. Every line passes through SanitizedRequester before it is stored, storing and reading
 * share one mutex, and each label copies the line once when it is made, so a later SetRequester
 * changes only dialogs created afterwards.
 */
#include "requester.h"

#include <QFont>
#include <QFontMetrics>
#include <QLabel>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kavra::dialogs {

namespace {

std::mutex g_requesterMutex;
// The stored, already cleaned line; read or written only while g_requesterMutex is held.
QString g_requester_locked;

// Characters that could make the line lie about what it names: controls, format and
// direction-override characters, line and paragraph separators.
bool Hidden(QChar c) {
    const auto category = c.category();
    return category == QChar::Other_Control || category == QChar::Other_Format ||
           category == QChar::Separator_Line || category == QChar::Separator_Paragraph ||
           category == QChar::Other_NotAssigned;
}

}  // namespace

QString SanitizedRequester(const QString& line) {
    QString clean;
    clean.reserve(std::min<int>(line.size(), kRequesterMaxChars));
    const QVector<uint> codePoints = line.toUcs4();
    for (uint cp : codePoints) {
        // The limit is checked before appending, so the result never exceeds 120 UTF-16 units,
        // inserted spaces included.
        if (clean.size() >= kRequesterMaxChars) break;
        if (cp > 0xFFFF) continue;  // no emoji or other supplementary characters
        const QChar c(static_cast<ushort>(cp));
        if (c.isSurrogate()) continue;
        if (Hidden(c)) {
            if (!clean.isEmpty() && !clean.endsWith(QLatin1Char(' '))) clean += QLatin1Char(' ');
            continue;
        }
        clean += c;
    }
    return clean.trimmed();
}

void SetRequester(const QString& line) {
    const QString clean = SanitizedRequester(line);
    std::lock_guard lock(g_requesterMutex);
    g_requester_locked = clean;
}

QString Requester() {
    std::lock_guard lock(g_requesterMutex);
    return g_requester_locked;
}

QLabel* MakeRequesterLabel(QWidget* parent, int width) {
    const QString line = Requester();
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("requesterLabel"));
    label->setTextFormat(Qt::PlainText);
    label->setFont(QFont(QStringLiteral("微软雅黑"), 9));
    label->setStyleSheet(QStringLiteral("color:#6b7280;"));
    label->setFixedWidth(width);
    label->setFixedHeight(QFontMetrics(label->font()).height() + 2);
    label->setText(QFontMetrics(label->font()).elidedText(line, Qt::ElideMiddle, width));
    label->setToolTip(line);
    label->setVisible(!line.isEmpty());
    return label;
}

void SetRequesterUtf8(const char* utf8Line) {
    QString line;
    if (utf8Line) {
        // Bounded read: never more than a few times the longest line we keep.
        const size_t max = static_cast<size_t>(kRequesterMaxChars) * 4 + 4;
        // strnlen stops at the first NUL or at 484 bytes (120 * 4 + 4), whichever comes first; a
        // null pointer leaves the line empty, which clears it.
        line = QString::fromUtf8(utf8Line, static_cast<int>(::strnlen(utf8Line, max)));
    }
    SetRequester(line);
}

}  // namespace kavra::dialogs
