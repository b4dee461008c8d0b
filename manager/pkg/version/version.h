// The manager's version, commit and build time, fixed when the program is built.
#pragma once

#include <string>

namespace version {

inline constexpr const char* kVersion = "3.3.0";
inline constexpr const char* kCommit = "2e44b8e";
inline constexpr const char* kBuildTime = "2026-08-27T06:20:45Z";

// "3.3.0 (commit 2e44b8e, built 2026-08-27T06:20:45Z)".
inline std::string Text() {
    return std::string(kVersion) + " (commit " + kCommit + ", built " + kBuildTime + ")";
}

}  // namespace version
