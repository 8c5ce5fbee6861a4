// Validity times of certificates as seconds since 1970-01-01 UTC, computed arithmetically
// so that the whole range of UTCTime and GeneralizedTime converts, before 1970 included.
#include "openssltool.h"

#include <openssl/asn1.h>

#include <cstring>
#include <ctime>

namespace {

// Reads `width` decimal digits at text[pos] into *value when they lie in [low, high].
bool ReadField(const char* text, int length, int& pos, int width, int low, int high, int* value) {
    // On failure pos does not move. That happens when the digits run past the text, a character is
    // not a digit, or the value is outside [low, high]. pos advances and *value is set only on
    // success.
    if (pos + width > length) return false;
    int v = 0;
    for (int i = 0; i < width; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high) return false;
    pos += width;
    *value = v;
    return true;
}

// Gregorian rule: 2000 is a leap year, 1900 and 2100 are not.
bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Every failure returns 0 and stores the code only when the caller passed an error pointer.
int64_t Fail(int* error, int code) {
    if (error) *error = code;
    return 0;
}

}  // namespace

// Parses YYMMDD or YYYYMMDD, then hhmm, optional ss and a zone. *error is reset to TimeOk first,
// so it reports only this call.
int64_t OpensslTool::ASN1_TIME_get(const ASN1_TIME* time, int* error) {
    if (error) *error = TimeOk;
    if (time == nullptr) return Fail(error, TimeMalformed);
    const int type = ASN1_STRING_type(time);
    if (type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME) return Fail(error, TimeMalformed);
    const char* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
    const int length = ASN1_STRING_length(time);
    // The content must be followed by its NUL exactly at its length (no NUL inside).
    if (text == nullptr || length < 0 || text[length] != '\0' || std::strlen(text) != static_cast<size_t>(length))
        return Fail(error, TimeMalformed);

    int pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (type == V_ASN1_GENERALIZEDTIME) {
        if (!ReadField(text, length, pos, 4, 0, 9999, &year)) return Fail(error, TimeMalformed);
    } else {
        if (!ReadField(text, length, pos, 2, 0, 99, &year)) return Fail(error, TimeMalformed);
        // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950.
        year += year < 50 ? 2000 : 1900;
    }
    if (!ReadField(text, length, pos, 2, 1, 12, &month) || !ReadField(text, length, pos, 2, 1, 31, &day) ||
        !ReadField(text, length, pos, 2, 0, 23, &hour) || !ReadField(text, length, pos, 2, 0, 59, &minute))
        return Fail(error, TimeMalformed);
    // Seconds are optional; a digit after the minutes means they are present.
    if (pos < length && text[pos] >= '0' && text[pos] <= '9') {
        if (!ReadField(text, length, pos, 2, 0, 59, &second)) return Fail(error, TimeMalformed);
    }

    if (type == V_ASN1_GENERALIZEDTIME) {
        // Only GeneralizedTime may carry a fraction, which is skipped here. In UTCTime a '.'
        // reaches the zone check below and fails.
        while (pos < length && ((text[pos] >= '0' && text[pos] <= '9') || text[pos] == '.' || text[pos] == ','))
            ++pos;
        if (pos == length) {
            // No zone: the time is local.
            std::tm tm{};
            tm.tm_year = year - 1900;
            tm.tm_mon = month - 1;
            tm.tm_mday = day;
            tm.tm_hour = hour;
            tm.tm_min = minute;
            tm.tm_sec = second;
            tm.tm_isdst = -1;
            // mktime reads the fields as local time, and tm_isdst -1 lets it decide daylight
            // saving. Its -1 result is reported as out of range.
            const std::time_t t = std::mktime(&tm);
            if (t == static_cast<std::time_t>(-1)) return Fail(error, TimeOutOfRange);
            return static_cast<int64_t>(t);
        }
    }

    int offsetMinutes = 0;
    if (pos < length && text[pos] == 'Z') {
        ++pos;
    } else if (pos < length && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '+' ? 1 : -1;
        ++pos;
        int offHours = 0, offMinutes = 0;
        if (!ReadField(text, length, pos, 2, 0, 12, &offHours) || !ReadField(text, length, pos, 2, 0, 59, &offMinutes))
            return Fail(error, TimeMalformed);
        // The offset is subtracted below: "+0130" gives 90, so 12:00+0130 becomes 10:30 UTC.
        offsetMinutes = sign * (offHours * 60 + offMinutes);
    } else {
        return Fail(error, TimeMalformed);
    }
    // Any characters after the zone are rejected.
    if (pos != length) return Fail(error, TimeMalformed);

    static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int64_t total = static_cast<int64_t>(day - 1) * 86400 + static_cast<int64_t>(hour) * 3600 +
                    static_cast<int64_t>(minute - offsetMinutes) * 60 + second;
    for (int m = 1; m < month; ++m) {
        total += 86400LL * (kMonthDays[m - 1] + ((m == 2 && IsLeap(year)) ? 1 : 0));
    }
    // Whole years are counted as 365 days, and leap days are corrected next. For 2000-01-01
    // 00:00:00Z: 30 × 31536000 = 946080000, plus (2000−1969)/4 = 7 leap days (604800), gives
    // 946684800.
    total += static_cast<int64_t>(year - 1970) * 31536000LL;
    if (year >= 1970) {
        // (year − 1969)/4 counts the multiples of 4 from 1970 to year − 1. The loop then removes
        // century years from 2100 on that are not leap years.
        total += 86400LL * ((year - 1969) / 4);
        for (int century = 2100; century < year; century += 100) {
            if (century % 400 != 0) total -= 86400;
        }
        // Each branch must stay on its side of the epoch. A negative offset result such as
        // 1970-01-01 00:30+0100 (−1800) is refused, and so is a pre-1970 time that comes out
        // non-negative.
        if (total < 0) return Fail(error, TimeOutOfRange);
    } else {
        // (72 − (year − 1900))/4 counts the multiples of 4 from year to 1969. For 1968 it gives 1,
        // so 1968-01-01 is −2 × 31536000 − 86400 = −63158400. The loop adds back the non-leap
        // century years from 1900 down to year.
        total -= 86400LL * ((72 - (year - 1900)) / 4);
        for (int century = 1900; century >= year; century -= 100) {
            if (century % 400 != 0) total += 86400;
        }
        if (total >= 0) return Fail(error, TimeOutOfRange);
    }
    return total;
}
