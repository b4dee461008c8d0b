// The manager's version, commit and build time, fixed when the program is built.
#pragma once

#include <string>

// Set by the build (manager/deps.cmake); these defaults keep other builds working.
#ifndef TARNEL_VERSION
#define TARNEL_VERSION "3.3.0"
#endif
#ifndef TARNEL_COMMIT
#define TARNEL_COMMIT "2e44b8e"
#endif
#ifndef TARNEL_BUILD_TIME
#define TARNEL_BUILD_TIME "2026-08-27T06:20:45Z"
#endif

namespace version {

inline constexpr const char* kVersion = TARNEL_VERSION;
inline constexpr const char* kCommit = TARNEL_COMMIT;
inline constexpr const char* kBuildTime = TARNEL_BUILD_TIME;

// "3.3.0 (commit 2e44b8e, built 2026-08-27T06:20:45Z)".
inline std::string Text() {
    return std::string(kVersion) + " (commit " + kCommit + ", built " + kBuildTime + ")";
}

}  // namespace version
