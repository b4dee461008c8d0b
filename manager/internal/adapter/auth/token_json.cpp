// The JSON form of a login token.
#include "internal/adapter/auth/token_json.h"

#include "pkg/convert/convert.h"

namespace auth {

// Always writes all three members, even when they are empty. The expiry is formatted together with
// its stored zone offset, so TokenInfoFromJson gets the same offset back.
nlohmann::ordered_json TokenInfoToJson(const domain::TokenInfo& token) {
    return {{"access_token", token.accessToken},
            {"refresh_token", token.refreshToken},
            {"expires_at", FormatRFC3339({token.expiresAt, token.utcOffsetSeconds})}};
}

// Exceptions thrown while reading the fields are caught below and returned as an error result.
// When expires_at is missing, the token keeps its default expiry and offset.
errs::Result<domain::TokenInfo> TokenInfoFromJson(const nlohmann::ordered_json& j) {
    domain::TokenInfo token;
    try {
        convert::Field(j, "access_token", token.accessToken);
        convert::Field(j, "refresh_token", token.refreshToken);
        if (const auto* expires = convert::Member(j, "expires_at")) {
            if (!expires->is_string()) convert::detail::mismatch(*expires, "expires_at", "RFC 3339 time");
            auto t = ParseRFC3339(expires->get<std::string>());
            if (!t.Ok()) return t.Err();
            token.expiresAt = t->when;
            token.utcOffsetSeconds = t->utcOffsetSeconds;
        }
    } catch (const std::exception& e) {
        return errs::Error(e.what());
    }
    return token;
}

}  // namespace auth
