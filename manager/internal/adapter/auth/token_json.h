// The JSON form of a login token: RFC 3339 expiry times with their zone offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/domain/token.h"
#include "pkg/errs/error.h"

namespace auth {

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

// {"access_token", "refresh_token", "expires_at"}.
nlohmann::ordered_json TokenInfoToJson(const domain::TokenInfo& token);
// The token in `j`; null gives an empty token, a value that does not fit gives an error.
errs::Result<domain::TokenInfo> TokenInfoFromJson(const nlohmann::ordered_json& j);

}  // namespace auth
