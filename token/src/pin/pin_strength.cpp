/*
 * Grades a candidate PIN. GetStrength first rejects predictable patterns through IsSerialArray,
 * IsSameStepNum and the local helpers for repeated characters and steps of one, returning kWeak on
 * any match. Only then does it count how many of digits, lowercase and uppercase letters appear.
 * CanBeTyped is an independent check on control bytes, and no function keeps state.
 */
#include "pin/pin_strength.h"

#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "kavra/secure_bytes.h"

namespace Kavra {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllEqual(std::string_view s) {
    for (char c : s)
        if (c != s[0]) return false;
    return true;
}

// Compares byte codes, so "abcd" has step 1 and "4321" step -1; a one-character string passes for
// any step.
bool EachStep(std::string_view s, int step) {
    for (size_t i = 1; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) - static_cast<unsigned char>(s[i - 1]) != step) return false;
    return true;
}

}  // namespace

bool CPinStrength::IsSerialArray(std::string_view pin) {
    // GetStrength reaches this with one character, so every one-character PIN grades as weak.
    if (pin.size() < 2) return true;
    // The runs wrap around, so "8901" or "yzab" still count as serial. The first character picks
    // digit runs or letter runs, so a mixed PIN such as "a1b2" never matches.
    static constexpr std::array<std::string_view, 2> kDigitRuns = {"12345678901234567890", "09876543210987654321"};
    static constexpr std::array<std::string_view, 4> kLetterRuns = {
        "abcdefghijklmnopqrstuvwxyzabcdefg", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFG",
        "gfedcbazyxwvutsrqponmlkjihgfedcba", "GFEDCBAZYXWVUTSRQPONMLKJIHGFEDCBA"};
    if (IsDigit(pin[0])) {
        for (auto run : kDigitRuns)
            if (run.find(pin) != std::string_view::npos) return true;
        return false;
    }
    for (auto run : kLetterRuns)
        if (run.find(pin) != std::string_view::npos) return true;
    return false;
}

bool CPinStrength::IsSameStepNum(std::string_view pinIn) {
    if (pinIn.size() <= 1) return true;
    static constexpr std::array<std::string_view, 7> kSteps = {"013579", "197531", "186420", "975310",
                                                               "135791", "024681", "246810"};
    for (auto s : kSteps)
        if (pinIn == s) return true;

    // Working copy (reversed for a descending run); wiped when it goes out of scope.
    std::vector<char, kavra::WipingAllocator<char>> s(pinIn.begin(), pinIn.end());
    // A descending run is reversed so the walk below checks a non-negative step: "9753" becomes
    // "3579" with step 2.
    int step = s[1] - s[0];
    if (step < 0) {
        s.assign(pinIn.rbegin(), pinIn.rend());
        step = s[1] - s[0];
    }
    const size_t n = s.size();
    size_t i = 0;
    int v = s[0] - '0';
    for (;;) {
        if (i + 1 >= n) return true;
        v += step;
        if (!IsDigit(s[i]) || !IsDigit(s[i + 1])) return false;
        if (v >= 0 && v <= 9 && s[i + 1] == '0' + v) {
            ++i;
            continue;
        }
        // The next value has two characters (a carry such as 8 -> 10, or a negative value).
        const std::string t = std::to_string(v);
        const bool nextTwo = t.size() >= 2 && i + 2 < n && s[i + 1] == t[0] && s[i + 2] == t[1];
        const bool lastOne = i + 1 == n - 1 && s[i + 1] == t[0];
        const bool reversed = t.size() >= 2 && i + 2 < n && s[i + 2] == t[0] && s[i + 1] == t[1];
        if (!(nextTwo || lastOne || reversed)) return false;
        if (i + 3 >= n) return true;
        i += 2;
    }
}

bool CPinStrength::CanBeTyped(uint32_t length, const uint8_t* pin) {
    if (length != 0 && pin == nullptr) return false;
    for (uint32_t i = 0; i < length; ++i)
        if (pin[i] < 0x20 || pin[i] == 0x7F) return false;
    return true;
}

int CPinStrength::GetStrength(uint32_t length, const uint8_t* pin) {
    if (length == 0 || pin == nullptr) return kEmpty;
    const std::string_view s(reinterpret_cast<const char*>(pin), length);
    if (IsSerialArray(s) || IsSameStepNum(s) || AllEqual(s) || EachStep(s, 1) || EachStep(s, -1)) return kWeak;
    bool digit = false, lower = false, upper = false;
    for (unsigned char c : s) {
        digit |= std::isdigit(c) != 0;
        lower |= (c >= 'a' && c <= 'z');
        upper |= (c >= 'A' && c <= 'Z');
    }
    const int classes = int(digit) + int(lower) + int(upper);
    // Symbols add no class: "ab!?" counts one class and grades kPlain, and a PIN of symbols only
    // counts none and is also kPlain.
    return classes == 3 ? kStrong : classes == 2 ? kMedium : kPlain;
}

}  // namespace Kavra
