// RFC 3339 texts of points in time, with the zone offset they are written in.
#include "pkg/timefmt/rfc3339.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <limits>

namespace timefmt {
namespace {

using std::chrono::system_clock;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of a year that starts on March 1: March 1 gives 0, so a leap day falls at the year's
    // end.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to 1970-01-01: for 1970-01-01, era 4 and doe 135080
    // give 584388+135080-719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t year;
    unsigned month, day;
};

Civil civilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next civil year in the March-based count, hence the +1.
    return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

unsigned daysInMonth(int64_t y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at `pos` into `out`.
bool digits(std::string_view s, size_t& pos, size_t n, int64_t& out) {
    // Exactly n digits with no sign are required; "2024" parses, "+202" and "20a4" do not.
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

errs::Error badTime(std::string_view text) {
    return errs::Error(fmt::format("parsing time \"{}\" as RFC 3339: invalid time", text));
}

// Seconds and nanoseconds since the epoch as a clock time, clamped to the clock's range.
system_clock::time_point clampedTime(int64_t secs, int64_t nanos) {
    using std::chrono::nanoseconds;
    // Keeps secs*1e9 plus up to 999999999 ns inside int64; anything beyond clamps to the clock's
    // limits.
    constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
    if (secs > kMaxSecs) return system_clock::time_point::max();
    if (secs < -kMaxSecs) return system_clock::time_point::min();
    return system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(nanoseconds(secs * 1000000000 + nanos)));
}

}  // namespace

int32_t LocalOffsetSeconds(system_clock::time_point when) {
    time_t secs = system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&secs, &tm);
    // tm_gmtoff is the local zone's offset east of UTC at that instant, daylight saving included.
    return static_cast<int32_t>(tm.tm_gmtoff);
}

std::string FormatRFC3339(const ZonedTime& t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.when.time_since_epoch()).count();
    int64_t secs = ns / 1000000000, frac = ns % 1000000000;
    // Moves a negative fraction into the seconds: -1 ns becomes -1 s plus 999999999 ns.
    if (frac < 0) frac += 1000000000, secs -= 1;
    // The offset is added before splitting into days, so the date and clock shown are the zone's
    // wall time.
    secs += t.utcOffsetSeconds;
    int64_t days = secs / 86400, rest = secs % 86400;
    if (rest < 0) rest += 86400, days -= 1;
    Civil c = civilFromDays(days);
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                  rest / 3600, rest % 3600 / 60, rest % 60);
    if (frac != 0) {
        std::string f = fmt::format("{:09d}", frac);
        // Trailing zeros are dropped: 500000000 ns is written as ".5".
        out += "." + f.substr(0, f.find_last_not_of('0') + 1);
    }
    // A zero offset is always written "Z", so a parsed "+00:00" is formatted back as "Z".
    if (t.utcOffsetSeconds == 0) return out + "Z";
    int32_t off = t.utcOffsetSeconds < 0 ? -t.utcOffsetSeconds : t.utcOffsetSeconds;
    // Any part of the offset below a whole minute is not written.
    return out +
           fmt::format("{}{:02d}:{:02d}", t.utcOffsetSeconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
}

errs::Result<ZonedTime> ParseRFC3339(std::string_view s) {
    size_t pos = 0;
    int64_t y, mo, d, h, mi, sec;
    if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
        !digits(s, pos, 2, d) || !expect(s, pos, 'T') || !digits(s, pos, 2, h) || !expect(s, pos, ':') ||
        !digits(s, pos, 2, mi) || !expect(s, pos, ':') || !digits(s, pos, 2, sec))
        return badTime(s);
    // Seconds above 59 are refused, so a leap second "60" fails; the day limit follows the
    // leap-year rule.
    if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 ||
        sec > 59)
        return badTime(s);
    int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        size_t start = ++pos;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
        size_t n = pos - start;
        if (n == 0 || n > 9) return badTime(s);
        // The fraction is padded to nine digits: ".5" gives 500000000 ns.
        for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
    }
    int32_t offset = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int sign = s[pos++] == '-' ? -1 : 1;
        int64_t oh, om;
        if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 || om > 59)
            return badTime(s);
        offset = static_cast<int32_t>(sign * (oh * 3600 + om * 60));
    } else {
        return badTime(s);
    }
    if (pos != s.size()) return badTime(s);
    int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                   mi * 60 + sec - offset;
    // The offset is kept beside the instant, so FormatRFC3339 writes the time back in the zone it
    // was read in.
    return ZonedTime{clampedTime(secs, nanos), offset};
}

}  // namespace timefmt
