// The line that names the program a dialog is shown for ("请求程序：firefox-esr (进程 12345)").
// The pinpad daemon sets it with Pinpad_SetRequester around each request it serves; the
// PIN and confirmation dialogs show it in a small grey label ("requesterLabel"). Calls
// made in the caller's own process never set it, and then nothing is shown.
#pragma once

#include <QString>

#include "pinpad_export.h"

class QLabel;
class QWidget;

// Sets the line (UTF-8) for the dialogs created from now on; null or "" clears it. The
// text comes from another process: it is reduced to one line of printable characters
// (no control or direction-override characters) of at most kRequesterMaxChars.
PINPAD_EXPORT void Pinpad_SetRequester(const char* utf8Line);

namespace kavra::dialogs {

inline constexpr int kRequesterMaxChars = 120;

// The cleaned-up form of a line as Pinpad_SetRequester stores it.
QString SanitizedRequester(const QString& line);
// Stores SanitizedRequester(line) as the current line.
void SetRequester(const QString& line);
// The same from a caller's UTF-8 line (null: none), read no further than a line can be.
void SetRequesterUtf8(const char* utf8Line);
// The line set at the moment (empty: none).
QString Requester();

// A plain-text label "requesterLabel" in `parent` showing the current line, elided in the
// middle to `width` pixels (the full line is its tool tip); hidden when there is none.
QLabel* MakeRequesterLabel(QWidget* parent, int width);

}  // namespace kavra::dialogs
