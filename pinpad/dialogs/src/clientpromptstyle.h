// The look shared by the banking-client prompts: a dark blue translucent panel with the
// bank logo, a white close button and white 11-point texts.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <string>

namespace clientprompt {

inline const QColor kPanelColour(29, 44, 78, 100);
inline constexpr int kWidth = 408;
inline constexpr int kHeight = 184;

inline QFont TextFont() { return QFont(QStringLiteral("Microsoft YaHei"), 11); }

inline QString ButtonStyle(const char* background) {
    return QStringLiteral("QPushButton{background-color:%1;color:white;border:1px solid white;border-radius:4px;"
                          "padding:4px 12px;}"
                          "QPushButton:hover{border-color:#00bfff;}")
        .arg(QString::fromLatin1(background));
}

// The seventh character of the key's serial: '0' personal, '8' corporate, 0 otherwise.
inline char KindOf(const std::string& serial) {
    if (serial.size() < 7) return 0;
    const char c = serial[6];
    return (c == '0' || c == '8') ? c : 0;
}

}  // namespace clientprompt
