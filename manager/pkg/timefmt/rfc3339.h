// RFC 3339 texts of points in time, with the zone offset they are written in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errs/error.h"

namespace timefmt {

// A point in time with the zone offset it was written in.
struct ZonedTime {
    std::chrono::system_clock::time_point when;
    int32_t utcOffsetSeconds = 0;
};

// The local zone's offset from UTC at `when`, in seconds.
int32_t LocalOffsetSeconds(std::chrono::system_clock::time_point when);
// "2026-08-27T14:50:45.5+08:00": seconds' fraction only when not zero (no trailing zeros), "Z" for UTC.
std::string FormatRFC3339(const ZonedTime& t);
// Parses the form FormatRFC3339 writes (any fraction of 1 to 9 digits); times beyond the clock's range are
// clamped to it.
errs::Result<ZonedTime> ParseRFC3339(std::string_view text);

}  // namespace timefmt
