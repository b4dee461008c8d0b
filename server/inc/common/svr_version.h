// Version texts of the server library: version, build date, build commit id and ABI version.
#pragma once

#include <cstdint>
#include <string>

namespace zelmot::drovik {

std::string get_version_major();  // "1"
std::string get_version_minor();  // "5"
std::string get_version_patch();  // "0"

// "V<major>.<minor>.<patch>", built anew on each call; exported.
std::string get_version();
// Output of `date` when the library was configured; exported.
std::string get_build_date();
// Commit id of the source revision the library was built from ("unknown" outside git); exported.
std::string get_build_commit_id();
// Library ABI version, 0x1000000; not exported.
uint64_t get_svr_abi_version();

}  // namespace zelmot::drovik
