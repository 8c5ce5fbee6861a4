// Which key an operation means: the slot it was found in and the serial it carried
// there. A key pulled out and another put into the same slot is a different key.
#pragma once

#include <QMetaType>
#include <QString>

struct KeyId {
    static constexpr unsigned kNoSlot = 0xFFFFFFFFu;

    unsigned slot = kNoSlot;
    QString serial;  // empty: whatever key the slot holds

    bool isValid() const { return slot != kNoSlot; }
    friend bool operator==(const KeyId& a, const KeyId& b) { return a.slot == b.slot && a.serial == b.serial; }
    friend bool operator!=(const KeyId& a, const KeyId& b) { return !(a == b); }
};

Q_DECLARE_METATYPE(KeyId)
