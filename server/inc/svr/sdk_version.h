// The start-up check of the platform SDKs' versions (pyrrow and fennic).
#pragma once

#include <cstdint>
#include <string>

namespace zelmot::drovik {

// What the server requires of one SDK: exactly ABI `abi`, and a library version of at least
// V2.<minor>.0.<build>.
struct sdk_requirement {
    uint32_t abi = 0;
    int minor = 0;
    int build = 0;
};

// Library-version rule of both SDKs: the four numbers after the first 'V' (up to a '_') compared with
// (2, minor, 0, build), numerically and in order; true when at least that. No 'V': false.
bool check_sdk_api_version(const std::string& version_text, int minor, int build);

// Logs the SDK's ABI and library versions (as "<name> SDK ...") and checks them against `need`;
// true with a "check passed" line per version, false after the ERROR line and the exit notice.
bool check_sdk(const char* name, uint32_t abi, const std::string& library_version,
               const sdk_requirement& need);

}  // namespace zelmot::drovik
