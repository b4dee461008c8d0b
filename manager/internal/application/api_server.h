// What the server services share: the probes that tell whether the server runs, the failure exit, and the
// steps of its start that tests reach directly.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/application/api_cfg.h"
#include "internal/application/api_locations.h"
#include "internal/application/options.h"
#include "pkg/errs/error.h"

namespace application {

// Ends the command with the RichError `message` (status 1), with `cause` and `suggestion` when set.
[[noreturn]] void exitFailure(const std::string& message, const errs::Error& cause = {},
                              const std::string& suggestion = "");

// True when GetQuorviType() is exactly "linux".
bool isLinuxPlatform();
// True when the platform's api_cfg.json exists.
bool CheckApiInstalled(const ApiLocations& loc);
// No error when the Linux server answers GET /health at api.host:api.linuxServerPort, whatever the status.
errs::Error GetLinuxApiStatus();
// The Android service's status number, above 0 while the server runs.
errs::Result<double> getAndroidApiStatus();
// "http://<api.host>:<api.port>": the Android API service.
std::string androidServiceUrl();

// Checks the start options, the first broken rule winning; fills in QnnVer and trims ApiKey.
errs::Error validateApiStartFlags(ApiStartOptions& opts);

// The model and settings a Linux start runs with.
struct LinuxStartConfig {
    AipCfg cfg;                // default_model_id holds the model the start uses
    bool passDefault = false;  // the file names no default: the server is told with --default_model_id
};

// Reads the Linux api_cfg.json and chooses the model; with --model the file is rewritten to name it.
errs::Result<LinuxStartConfig> loadLinuxApiConfig(const ApiLocations& loc, const ApiStartOptions& opts);

// The server command line of a Linux start; prints the chosen processor.
errs::Result<std::vector<std::string>> buildLinuxStartArgs(const ApiStartOptions& opts,
                                                           const LinuxStartConfig& start);

// The body of the Android start request; empty binding options and keys are left out.
nlohmann::ordered_json apiStartReq(const ApiStartOptions& opts, const std::string& defaultModelId,
                                   const std::string& device, const std::string& backend,
                                   const std::string& llamacppExtra);

}  // namespace application
