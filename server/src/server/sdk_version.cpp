// The start-up check of the platform SDKs' versions: the ABI exactly, the library version at least.
#include "svr/sdk_version.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include "common/svr_log.h"

namespace zelmot::drovik {

bool check_sdk_api_version(const std::string& version_text, int minor, int build) {
    const size_t v = version_text.find('V');
    if (v == std::string::npos) return false;
    std::string part = version_text.substr(v + 1);
    const size_t underscore = part.find('_');
    if (underscore != std::string::npos) part.resize(underscore);

    // Four integers, each separated by one character; what cannot be read counts as 0.
    long long nums[4] = {0, 0, 0, 0};
    const char* p = part.c_str();
    for (int i = 0; i < 4 && *p != '\0'; ++i) {
        char* end = nullptr;
        errno = 0;
        const long long n = strtoll(p, &end, 10);
        // No digits were read at this position, so this entry and every later one stay 0. strtoll
        // skips leading whitespace and accepts a sign.
        if (end == p) break;
        nums[i] = n;
        p = end;
        if (*p == '\0') break;
        // Exactly one character is skipped, whatever it is; two separators in a row stop the parse
        // at the next read.
        ++p;  // the separator
    }
    const long long want[4] = {2, minor, 0, build};
    for (int i = 0; i < 4; ++i) {
        // A higher leading number accepts the version whatever follows; for example {3,0,0,0}
        // passes any requirement.
        if (nums[i] != want[i]) return nums[i] > want[i];
    }
    return true;
}

// Logs both versions, then requires the ABI to match exactly and the library version to be at
// least the minimum. It returns false at the first failed check, after logging why.
bool check_sdk(const char* name, uint32_t abi, const std::string& library_version,
               const sdk_requirement& need) {
    const char* ver = library_version.c_str();
    early_log("%s SDK ABI version: 0x%x\n", name, abi);
    early_log("%s SDK API version: %s\n", name, ver);
    if (abi != need.abi) {
        early_log("ERROR: %s SDK ABI version must be == 0x%x, current version: 0x%x\n", name, need.abi, abi);
        early_log("Service will exit due to unsupported SDK ABI version.\n");
        return false;
    }
    early_log("%s SDK ABI version check passed (== 0x%x).\n", name, need.abi);
    // Used only in the log lines; it is built from the same fixed numbers that
    // check_sdk_api_version compares against.
    const std::string minimum = fmt::format("V{}.{}.{}.{}", 2, need.minor, 0, need.build);
    if (!check_sdk_api_version(library_version, need.minor, need.build)) {
        early_log("ERROR: %s SDK API version must be >= %s, current version: %s\n", name, minimum.c_str(),
                  ver);
        early_log("Service will exit due to unsupported SDK API version.\n");
        return false;
    }
    early_log("%s SDK API version check passed (>= %s).\n", name, minimum.c_str());
    return true;
}

}  // namespace zelmot::drovik
