// The JSON form of a login token: RFC 3339 expiry times with their zone offset.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "internal/domain/token.h"
#include "pkg/errs/error.h"
#include "pkg/timefmt/rfc3339.h"

namespace auth {

// The token file writes and reads its expiry times with these.
using timefmt::FormatRFC3339;
using timefmt::LocalOffsetSeconds;
using timefmt::ParseRFC3339;
using timefmt::ZonedTime;

// {"access_token", "refresh_token", "expires_at"}.
nlohmann::ordered_json TokenInfoToJson(const domain::TokenInfo& token);
// The token in `j`; null gives an empty token, a value that does not fit gives an error.
errs::Result<domain::TokenInfo> TokenInfoFromJson(const nlohmann::ordered_json& j);

}  // namespace auth
