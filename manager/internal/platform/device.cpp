// Platform type and SoC of the device, from system.yaml or the device description files.
#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/config/config.h"
#include "internal/platform/platform.h"
#include "pkg/convert/convert.h"
#include "pkg/encrypt/encrypt.h"
#include "pkg/file_util/file_util.h"
#include "pkg/logger/logger.h"
#include "pkg/strutil/strutil.h"
#include "platform/build_keys.h"

namespace platform {
namespace {

// The record of a description text; throws when it is not a JSON object of texts.
SocCfg decodeSocCfg(const std::string& text) {
    // Invalid JSON makes parse throw, and a member of the wrong kind makes Field throw; the
    // callers catch both as std::exception.
    auto j = nlohmann::ordered_json::parse(text);
    SocCfg cfg;
    convert::Field(j, "cpuHardware", cfg.cpuHardware);
    convert::Field(j, "platform", cfg.platform);
    convert::Field(j, "flavor", cfg.flavor);
    return cfg;
}

// The deciphered rarevi record, or an error when it is missing, unreadable or does not decode.
enum class RareviState { Missing, Unreadable, Undecodable, Ok };
// The checks run in this order and the first failure decides the state; getSocType turns each
// state into its own message.
RareviState readRarevi(const DeviceFiles& files, SocCfg& cfg) {
    if (!file_util::Exists(files.rarevi)) return RareviState::Missing;
    auto text = file_util::ReadFile(files.rarevi);
    if (!text.Ok()) return RareviState::Unreadable;
    // A decipher error is not reported on its own: the empty text then fails to decode.
    auto plain = encrypt::AesDecrypt(*text, CbcKey(), CbcIv());
    try {
        // Any decoding exception becomes Undecodable. cfg is assigned only on success, so a
        // failure leaves it unchanged.
        cfg = decodeSocCfg(plain.Ok() ? *plain : std::string());
    } catch (const std::exception&) {
        return RareviState::Undecodable;
    }
    return RareviState::Ok;
}

// Concatenates every run of digits in the text. Example: "SM8550-v2" gives "8550" followed by "2",
// so the result is "85502".
std::string joinedDigits(std::string_view text) {
    std::string out;
    for (const auto& run : getNumbersUsingRegex(text)) out += run;
    return out;
}

}  // namespace

// The view covers the array without its last byte.
std::string_view CbcKey() { return {TARNEL_CBC_KEY_BYTES, sizeof(TARNEL_CBC_KEY_BYTES) - 1}; }
std::string_view CbcIv() { return {TARNEL_CBC_IV_BYTES, sizeof(TARNEL_CBC_IV_BYTES) - 1}; }

// A non-empty configured type wins; otherwise the device files decide.
std::string GetQuorviType() {
    if (config::GlobalConf && !config::GlobalConf->system.quorviType.empty())
        return config::GlobalConf->system.quorviType;
    return getQuorviTypeByFile();
}

std::string getQuorviTypeByFile(const DeviceFiles& files) {
    SocCfg cfg;
    // Every failure collapses to "" here, with no error reported.
    if (readRarevi(files, cfg) != RareviState::Ok) return "";
    // Only the flavor "enterprise" maps to "linux"; any other decoded flavor, including an empty
    // one, maps to "android".
    return cfg.flavor == "enterprise" ? "linux" : "android";
}

errs::Result<std::string> getSocType(const std::string& confSocType, const DeviceFiles& files) {
    // A configured SoC type is returned without reading any file.
    if (!confSocType.empty()) return confSocType;
    SocCfg cfg;
    if (getQuorviTypeByFile(files) == "linux") {
        // The file is read again so that each kind of failure can be reported with its own
        // message.
        switch (readRarevi(files, cfg)) {
            case RareviState::Missing:
                return errs::Error("Soc not exists.");
            case RareviState::Unreadable:
                return errs::Error("Failed to read soc.");
            case RareviState::Undecodable:
                return errs::Error("Failed to unmarshal json");
            case RareviState::Ok:
                break;
        }
        std::printf("socfg:  {%s %s %s}\n", cfg.cpuHardware.c_str(), cfg.platform.c_str(),
                    cfg.flavor.c_str());
        std::fflush(stdout);
        // On "linux", the SoC comes from the digits of the platform field.
        return joinedDigits(cfg.platform);
    }
    // Otherwise the plain JSON file is used, and the SoC comes from the digits of cpuHardware.
    if (!file_util::Exists(files.ptfJson)) return errs::Error("Soc not exists.");
    auto text = file_util::ReadFile(files.ptfJson);
    if (!text.Ok()) return errs::Error("Failed to read SocPath.");
    try {
        cfg = decodeSocCfg(*text);
    } catch (const std::exception&) {
        return errs::Error("Failed to unmarshal json.");
    }
    return joinedDigits(cfg.cpuHardware);
}

std::string GetSocType() {
    // With no global config, an empty type is passed, so the device files are consulted.
    auto soc = getSocType(config::GlobalConf ? config::GlobalConf->system.socType : std::string());
    if (!soc.Ok()) {
        logger::GlobalLogger().Error("Failed to get soc type", {logger::Err(soc.Err())});
        // The error is logged and turned into "" for the caller.
        return "";
    }
    std::printf("Current Soc :  %s\n", soc->c_str());
    std::fflush(stdout);
    return *soc;
}

std::string GetSocMachine(const DeviceFiles& files) {
    auto text = file_util::ReadFile(files.machine);
    if (!text.Ok()) return "";
    // An unreadable file gives ""; otherwise the text is returned without surrounding whitespace.
    return strutil::TrimSpace(*text);
}

std::vector<std::string> getNumbersUsingRegex(std::string_view text) {
    // Function-local static: the pattern is compiled once, and C++ guarantees its initialization
    // is thread-safe.
    static const RE2 digits("(\\d+)");
    std::vector<std::string> out;
    re2::StringPiece input(text.data(), text.size());
    std::string run;
    while (RE2::FindAndConsume(&input, digits, &run)) out.push_back(run);
    return out;
}

}  // namespace platform
