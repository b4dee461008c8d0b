// A login token of the maker's cloud services and its validity rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace domain {

struct TokenInfo {
    std::string accessToken;
    std::string refreshToken;
    std::chrono::system_clock::time_point expiresAt;
    int32_t utcOffsetSeconds = 0;  // the zone the expiry was stored with

    // True once `now` is past the expiry.
    bool IsExpired(std::chrono::system_clock::time_point now) const { return now > expiresAt; }
    // True when the token expires within five minutes of `now`.
    bool ShouldRefresh(std::chrono::system_clock::time_point now) const {
        return now + std::chrono::minutes(5) > expiresAt;
    }
};

}  // namespace domain
