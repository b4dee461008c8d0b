// The platform type and SoC kept in system.yaml: show, set or clear them.
#include <fmt/format.h>

#include <algorithm>

#include "internal/application/services.h"
#include "internal/config/config.h"
#include "pkg/cobra_util/exit.h"
#include "pkg/logger/logger.h"
#include "pkg/strutil/strutil.h"

namespace application {
namespace {

// The SoC codes named in messages; "test" is accepted too.
constexpr const char* kSocList = "8550/8650/7675/6490/8750/8625/9075";

// Shows "<empty>" for an unset value, so a blank field stays visible in the listing.
std::string orEmpty(const std::string& s) { return s.empty() ? "<empty>" : s; }

// Reads config::GlobalConf without checking it, so the config must already be loaded; only
// aiotSocType is trimmed before printing, while the other two print as stored.
void printSystemList() {
    const config::SystemConf& sys = config::GlobalConf->system;
    fmt::print("system: {}\n", orEmpty(sys.quorviType));
    fmt::print("soc: {}\n", orEmpty(sys.socType));
    fmt::print("aiotSocType: {}\n", orEmpty(strutil::TrimSpace(sys.aiotSocType)));
}

// True for an accepted SoC code, after surrounding blanks are removed and letters lowered.
bool SocTypeIsAllowed(const std::string& soc) {
    // Holds the codes of kSocList plus "test"; a new code has to be added to both so that the
    // error message matches what is accepted.
    static const char* const allowed[] = {"8550", "8650", "8750", "8625", "9075", "6490", "7675", "test"};
    std::string s = strutil::ToLower(strutil::TrimSpace(soc));
    return std::any_of(std::begin(allowed), std::end(allowed), [&](const char* a) { return s == a; });
}

// Persists the whole config; on failure it logs `failure` and exits with code 1, so code after a
// call runs only once the save succeeded.
void save(const char* failure) {
    if (errs::Error err = config::SaveConfig(); err.Failed()) {
        logger::GlobalLogger().Error(failure, {logger::Err(err)});
        cobra_util::ExitWithError(1, err);
    }
}

}  // namespace

// List wins over Clear and Clear over setting values; clearing leaves aiotSocType untouched. --sys
// and --soc may be given together and are written with one save, but an invalid --soc exits after
// quorviType was changed in memory, so nothing is saved.
void SystemService::Check(const SystemCheckOptions& opts) {
    auto& log = logger::GlobalLogger();
    config::SystemConf& sys = config::GlobalConf->system;
    if (opts.List) {
        log.Info("listing current system configuration");
        printSystemList();
        return;
    }
    if (opts.Clear) {
        log.Info("clearing system configuration");
        sys.quorviType.clear();
        sys.socType.clear();
        save("failed to save config after clearing");
        fmt::print("system and soc configuration cleared.\n");
        return;
    }
    if (opts.Sys.empty() && opts.Soc.empty())
        cobra_util::ExitWithError(1, errs::Error("you must specify --sys, --soc, --list, or --clear"));
    if (!opts.Sys.empty()) {
        // Lowered but not trimmed, so " linux" is rejected while "Linux" is stored as "linux".
        std::string type = strutil::ToLower(opts.Sys);
        if (type != "linux" && type != "android")
            cobra_util::ExitWithError(1, errs::Error("--sys only supports: linux, android"));
        sys.quorviType = type;
        log.Info("setting system type", {logger::String("system", type)});
    }
    if (!opts.Soc.empty()) {
        if (!SocTypeIsAllowed(opts.Soc)) {
            std::string names = kSocList;
            std::string shown;
            // Turns each "/" into ", ", e.g. "8550/8650" becomes "8550, 8650".
            for (char c : names) shown += c == '/' ? std::string(", ") : std::string(1, c);
            cobra_util::ExitWithError(1, errs::Error("--soc only supports: " + shown));
        }
        // Stored the same way it was checked, e.g. " TEST " is saved as "test".
        sys.socType = strutil::ToLower(strutil::TrimSpace(opts.Soc));
        log.Info("setting soc type", {logger::String("soc", sys.socType)});
    }
    save("failed to save config");
    fmt::print("configuration updated: system={} soc={}\n", sys.quorviType, sys.socType);
}

}  // namespace application
