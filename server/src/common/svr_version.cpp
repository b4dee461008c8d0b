// Version texts of the server library; the build date and commit id come from the build.
#include "common/svr_version.h"

namespace zelmot::drovik {
namespace detail {

// Defined in the source the build writes just before the library is linked (server/cmake/build_stamp.cmake).
extern const char build_date_text[];
extern const char build_commit_text[];

}  // namespace detail

namespace {

// Static initialisation: ready before any entry point of the library can run.
const std::string version_major = "1";
const std::string version_minor = "5";
const std::string version_patch = "0";
const std::string build_date = detail::build_date_text;
const std::string build_commit_id = detail::build_commit_text;
constexpr uint64_t svr_abi_version = 0x1000000;

}  // namespace

std::string get_version_major() { return version_major; }
std::string get_version_minor() { return version_minor; }
std::string get_version_patch() { return version_patch; }

std::string get_version() { return "V" + version_major + "." + version_minor + "." + version_patch; }
std::string get_build_date() { return build_date; }
std::string get_build_commit_id() { return build_commit_id; }
uint64_t get_svr_abi_version() { return svr_abi_version; }

}  // namespace zelmot::drovik
