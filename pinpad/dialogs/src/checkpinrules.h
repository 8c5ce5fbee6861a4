// The PIN rules: runs, constant steps and the strength of a new PIN.
#pragma once

#include <QString>

class PinCheck {
public:
    enum Strength { Empty = 0, Strong = 1, Medium = 2, Weak = 3, TooSimple = 4 };

    // True when `s` (n bytes) is part of a digit or letter run ("345678", "yzabcd"), or
    // shorter than 2.
    static bool IsSerialArray(int n, const char* s);
    // True when the digits of `s` (n bytes) follow a constant step, read in ascending
    // order ("135791", "357911"), when it is an entry of the fixed step table, or shorter
    // than 2.
    static bool IsSameStepNum(int n, const char* s);
    // 0 empty, 1 strong, 2 medium, 3 weak, 4 too simple.
    static int CheckPin(const QString& pin);
};
