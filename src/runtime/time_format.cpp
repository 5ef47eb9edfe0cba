/*
 * Converts WallTime to and from fixed text forms. The split helper breaks a time into whole
 * seconds and milliseconds, and gmtime_r or localtime_r turns those seconds into calendar fields.
 * Both parsers read the shared date-time prefix through parseDateTime, which checks each character
 * and hands the fields to timegm.
 */
#include "runtime/time_format.h"

#include <cstdio>
#include <ctime>

namespace fl {

namespace {

struct Split {
    std::time_t secs;
    int millis;
};

// Milliseconds are floored rather than truncated toward zero: -1500 ms gives rem -500, which
// becomes 500 ms with secs -2, that is 1.5 s before the epoch.
Split split(WallTime t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    auto secs = ms / 1000;
    auto rem = ms % 1000;
    if (rem < 0) {
        rem += 1000;
        secs -= 1;
    }
    return {static_cast<std::time_t>(secs), static_cast<int>(rem)};
}

std::tm utc(std::time_t s) {
    std::tm tm{};
    gmtime_r(&s, &tm);
    return tm;
}

// Reads exactly n ASCII digits at pos; it fails when the text is too short or any character is not
// a digit, and then leaves out untouched.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Parses "YYYY-MM-DD?HH:MM:SS" where ? is sep; returns seconds since epoch (UTC).
std::optional<std::time_t> parseDateTime(std::string_view s, char sep) {
    int y, mo, d, h, mi, se;
    if (s.size() < 19 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) ||
        s[7] != '-' || !digits(s, 8, 2, d) || s[10] != sep || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
        return std::nullopt;
    }
    // A seconds value of 60 allows a leap second. The day is checked only against 31, and timegm
    // normalises any overflow into the next minute or month.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    // WallTime counts nanoseconds in 64 bits: it holds the years 1678 to 2261 and no others.
    if (y < 1678 || y > 2261) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    return timegm(&tm);
}

}  // namespace

std::string formatIso8601(WallTime t) {
    auto tm = utc(split(t).secs);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::optional<WallTime> parseIso8601(std::string_view text) {
    auto secs = parseDateTime(text, 'T');
    if (!secs) return std::nullopt;
    std::size_t pos = 19;
    int millis = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        // Fraction digits are weighted 100, 10, 1, then 0, so ".12" gives 120 ms and ".1234" gives
        // 123 ms; digits past the third are consumed but add nothing.
        int scale = 100;
        std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            millis += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    long offset = 0;
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int oh, om;
        bool neg = text[pos] == '-';
        if (!digits(text, pos + 1, 2, oh) || text.size() < pos + 6 || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, om)) {
            return std::nullopt;
        }
        // The offset is subtracted to reach UTC: 10:15:00+01:00 yields 09:15:00Z.
        offset = (oh * 3600L + om * 60L) * (neg ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    return WallTime{} + std::chrono::seconds(*secs - offset) + std::chrono::milliseconds(millis);
}

std::string formatUtcMillis(WallTime t) {
    auto s = split(t);
    auto tm = utc(s.secs);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, s.millis);
    return buf;
}

std::optional<WallTime> parseUtcMillis(std::string_view text) {
    // Exactly 23 characters with the dot at index 19 are allowed, so no zone or other fraction
    // length is accepted.
    if (text.size() != 23 || text[19] != '.') return std::nullopt;
    auto secs = parseDateTime(text, ' ');
    int ms;
    if (!secs || !digits(text, 20, 3, ms)) return std::nullopt;
    return WallTime{} + std::chrono::seconds(*secs) + std::chrono::milliseconds(ms);
}

std::string formatLocalMillisZone(WallTime t) {
    auto s = split(t);
    std::tm tm{};
    localtime_r(&s.secs, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    char zone[8];
    // %z gives the numeric offset such as +0100, which is appended after the milliseconds.
    std::strftime(zone, sizeof zone, "%z", &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s.%03d%s", date, s.millis, zone);
    return buf;
}

std::string formatFixed3(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", value);
    return buf;
}

}  // namespace fl
