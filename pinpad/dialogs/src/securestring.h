// Wiping typed PINs held in Qt strings. Qt gives no guarantee that a string was never
// copied (implicit sharing, reallocation while typing); these wipe what can be reached:
// the string's own buffer when no one else shares it.
#pragma once

#include <QByteArray>
#include <QString>

namespace kavra::dialogs {

inline void WipeString(QString& s) {
    if (!s.isDetached()) {  // shared: clearing our reference is all we may do
        s.clear();
        return;
    }
    QChar* p = s.data();
    for (int i = 0; i < s.size(); ++i) p[i] = QChar(0);
    s.clear();
}

inline void WipeBytes(QByteArray& b) {
    if (b.isDetached()) b.fill('\0');
    b.clear();
}

}  // namespace kavra::dialogs
