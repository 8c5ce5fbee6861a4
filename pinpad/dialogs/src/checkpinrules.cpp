/*
 * Classifies a PIN by its Latin-1 bytes. It is too simple if it lies in a fixed digit or letter
 * run table or follows a constant digit step, or else if all its bytes are equal or each differs
 * from the previous by exactly +1 or -1 in code value. Otherwise its grade is the number of
 * classes present among digits, lowercase and uppercase. The byte copy is zeroed before the result
 * is returned.
 */
#include "checkpinrules.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

// Matched only as whole strings, not as substrings.
const char* const kSameStep[] = {"013579", "197531", "186420", "975310", "135791", "024681", "246810"};
// Each run is written out past its end so that runs which wrap are found: "8901" in the digits,
// "yzab" in the letters.
const char* const kDigitRuns[] = {"12345678901234567890", "09876543210987654321"};
const char* const kLetterRuns[] = {"abcdefghijklmnopqrstuvwxyzabcdefg", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFG",
                                   "gfedcbazyxwvutsrqponmlkjihgfedcba", "GFEDCBAZYXWVUTSRQPONMLKJIHGFEDCBA"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

template <size_t N>
bool OccursIn(const std::string& s, const char* const (&tables)[N]) {
    for (const char* t : tables)
        if (std::string(t).find(s) != std::string::npos) return true;
    return false;
}

}  // namespace

bool PinCheck::IsSerialArray(int n, const char* s) {
    // Fewer than 2 bytes, or no string, counts as a run, so CheckPin rates it too simple.
    if (n < 2 || !s) return true;
    const std::string text(s, static_cast<size_t>(n));
    // The first character picks the table, so "1a" is searched only among the digit runs and is
    // not found.
    return IsDigit(text[0]) ? OccursIn(text, kDigitRuns) : OccursIn(text, kLetterRuns);
}

bool PinCheck::IsSameStepNum(int n, const char* s) {
    if (n < 2 || !s) return true;
    std::string t(s, static_cast<size_t>(n));
    for (const char* e : kSameStep)
        if (t == e) return true;
    // A descending start is reversed so that the step d is taken over rising values.
    if (t[1] < t[0]) std::reverse(t.begin(), t.end());
    if (!IsDigit(t[0]) || !IsDigit(t[1])) return false;
    const int d = t[1] - t[0];
    int expected = (t[0] - '0') + d;
    const size_t last = t.size() - 1;
    size_t i = 1;
    for (;;) {
        size_t matched;  // index of the last character this step matched
        if (IsDigit(t[i]) && t[i] - '0' == expected) {
            matched = i;
        } else {
            // Terms above 9 take two characters. For "357911": d is 2, and 5, 7 and 9 match one
            // character each; then 11 matches t[4] and t[5], which reach the last index, so the
            // result is true.
            const std::string term = std::to_string(expected);  // a term of two digits
            if (i < last && term.size() >= 2 && t[i] == term[0] && t[i + 1] == term[1]) {
                matched = i + 1;
                if (matched == last) return true;
            } else if (i == last) {
                // The string ends inside a two-digit term.
                return t[i] == term[0];
            } else if (term.size() >= 2 && t[i + 1] == term[0] && t[i] == term[1]) {
                // Read backwards after the reversal: only valid with more to come.
                matched = i + 1;
                // Read backwards, a two-digit term counts only when more characters follow it.
                if (matched == last) return false;
            } else {
                return false;
            }
        }
        if (matched == last) return true;
        // Both characters before the next step must be digits; any other byte ends the match as
        // false.
        if (!IsDigit(t[matched + 1]) || !IsDigit(t[matched])) return false;
        expected += d;
        i = matched + 1;
    }
}

int PinCheck::CheckPin(const QString& pin) {
    if (pin.isEmpty()) return Empty;
    QByteArray bytes = pin.toLatin1();
    const int n = bytes.size();
    const char* s = bytes.constData();
    int result;
    if (IsSerialArray(n, s) || IsSameStepNum(n, s)) {
        result = TooSimple;
    } else {
        bool allEqual = true, allUp = true, allDown = true;
        for (int i = 1; i < n; ++i) {
            allEqual = allEqual && s[i] == s[0];
            // Rising by exactly one in code value catches strings that are not in the tables, such
            // as "XYZ[".
            allUp = allUp && s[i] == s[i - 1] + 1;
            allDown = allDown && s[i] == s[i - 1] - 1;
        }
        if (allEqual || allUp || allDown) {
            result = TooSimple;
        } else {
            bool digit = false, lower = false, upper = false;
            for (int i = 0; i < n; ++i) {
                const unsigned char c = static_cast<unsigned char>(s[i]);
                digit = digit || std::isdigit(c);
                lower = lower || std::islower(c);
                upper = upper || std::isupper(c);
            }
            const int classes = int(digit) + int(lower) + int(upper);
            // "a1b2c3X9" passes every earlier test and has all three classes, so it is Strong; two
            // classes give Medium and one gives Weak.
            result = classes == 3 ? Strong : classes == 2 ? Medium : Weak;
        }
    }
    // Zeroes the byte copy of the PIN before it is released.
    bytes.fill('\0');
    return result;
}
