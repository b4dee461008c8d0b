// Server package install, stop and status, and the probes that tell whether the server runs.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "internal/application/api_server.h"
#include "internal/application/app_log.h"
#include "internal/application/package_install.h"
#include "internal/application/services.h"
#include "internal/config/config.h"
#include "internal/platform/platform.h"
#include "pkg/cobra_util/exit.h"
#include "pkg/convert/convert.h"
#include "pkg/file_util/file_util.h"
#include "pkg/http_util/http_client.h"
#include "pkg/logger/logger.h"

namespace application {

// A default-built cause (one that is not Failed) adds no cause line, and an empty suggestion adds
// no hint.
void exitFailure(const std::string& message, const errs::Error& cause, const std::string& suggestion) {
    auto e = cobra_util::NewRichError(1, message);
    if (cause.Failed()) e.Cause(cause);
    if (!suggestion.empty()) e.Suggest(suggestion);
    e.Exit();
}

namespace {

using std::chrono::seconds;

// The loop pauses before every check and times out on probe 51. That makes 51 status checks and 52
// pauses of 2 s, about 104 s in all.
constexpr int kLinuxStopProbes = 51;
// 60 checks, each one second apart: about a minute before timing out.
constexpr int kAndroidStopRounds = 60;
constexpr size_t kHealthBodyLimit = 1 << 20;
// The server's port when api_cfg.json names none.
constexpr int64_t kDefaultServerPort = 8888;

// Present unless it plainly does not exist: a file that cannot be looked at still counts.
bool present(const std::string& path) {
    struct stat st {};
    // Any stat error other than ENOENT, such as EACCES, still counts as present.
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

void linuxInstall() {
    log().Info("installing Linux API service");
    RequireSuperUser();
    // A health probe that gets an answer means a server is listening, so the install is refused.
    if (!GetLinuxApiStatus().Failed())
        exitFailure("API server is running.", {}, "please use 'tarnel stop api' first");
    auto url = platform::GetPkgUrl("open");
    // The url line is printed even on failure, with an empty value.
    fmt::print("url: {}\n", url.Ok() ? *url : "");
    if (!url.Ok()) {
        log().Error("Failed to get API file.", {logger::Err(url.Err())});
        exitFailure("failed to get get API file.", url.Err());
    }
    auto printSavePath = [](const std::string& path) { fmt::print("save path: {}\n", path); };
    // An empty result means the download and the install both succeeded.
    auto failed = InstallPackage(*url, printSavePath);
    if (!failed) return;
    // The path is shown after the download whatever its outcome.
    if (failed->step == PackageStep::Download) printSavePath(failed->savePath);
    if (failed->step == PackageStep::Install) {
        log().Error("exec /usr/local/bin/zyn-pkg err", {logger::Err(failed->err)});
    } else {
        log().Error("Failed to download API file.", {logger::Err(failed->err), logger::String("url", *url),
                                                     logger::String("savePath", failed->savePath)});
    }
    exitFailure("failed to download API file", failed->err);
}

// Runs cp with `cpArgs` unless `to` is there already; `what` names it in the log.
void copyOnce(const std::vector<std::string>& cpArgs, const std::string& to, const std::string& what,
              const std::string& failure) {
    if (file_util::Exists(to)) {
        log().Info(what + " already exists, skipping copy operation");
        return;
    }
    if (auto err = platform::ExecScript("cp", cpArgs); err.Failed()) exitFailure(failure, err);
}

void androidInstall(const ApiLocations& loc) {
    log().Info("installing Android API service");
    const std::string cfg = loc.androidDir + "api_cfg.json", lib = loc.androidDir + "res/lib";
    // Returns only when both are present. Otherwise, copyOnce below copies whichever one is still
    // missing.
    if (present(cfg) && present(lib)) {
        fmt::print("Android API installation already completed. All required files are present.\n");
        return;
    }
    auto status = getAndroidApiStatus();
    if (!status.Ok()) exitFailure("Failed to get api server status.", status.Err());
    // A status above zero means running, the same reading Status uses.
    if (*status > 0) exitFailure("api server is running", {}, "please use 'tarnel stop api' first");
    if (auto err = file_util::MkdirAll(loc.androidDir, 0755); err.Failed())
        exitFailure("failed to create destination directory.", err);
    copyOnce({loc.resourceDir + "api_cfg.json", cfg}, cfg, "api_cfg.json", "failed to copy api_cfg.json");
    if (auto err = file_util::MkdirAll(loc.androidDir + "res", 0755); err.Failed())
        exitFailure("failed to create destination directory.", err);
    copyOnce({"-r", loc.resourceDir + "res/lib", lib}, lib, "lib directory", "failed to copy lib directory.");
}

// The ps lines of the launcher; the dot is literal, so the manager's own "... stop api" never matches.
errs::Result<std::string> getLinuxApiCmdStatus() { return platform::GetProcessStatus("\\./api"); }

errs::Error linuxApiStop(const ApiLocations& loc, const Pause& pause) {
    log().Info("stopping Linux API server");
    if (auto err = platform::ExecScript(loc.Script(), {"stop"}); err.Failed()) {
        log().Error("Failed to stop api server.", {logger::Err(err)});
        return errs::Error::Wrap("failed to stop api server", err);
    }
    for (int probes = 0;; ++probes) {
        pause(seconds(2));
        // The check comes after the pause, so the last wait still happens before the timeout is
        // reported.
        if (probes == kLinuxStopProbes) return errs::Error("timed out waiting for api server to stop");
        auto running = getLinuxApiCmdStatus();
        if (!running.Ok()) return errs::Error::Wrap("failed to get linux api server status", running.Err());
        // No matching ps line means the launcher has gone.
        if (running->empty()) {
            fmt::print("Api server stop successfully.\n");
            return {};
        }
        fmt::print("Api server stopping...\n");
        std::fflush(stdout);  // a piped reader sees each round as it happens
    }
}

errs::Error androidApiStop(const Pause& pause) {
    log().Info("stopping Android API server");
    std::string url = androidServiceUrl() + "/vendar/server/terminate";
    // No timeout, so a slow reply while the server shuts down is not cut short.
    auto resp = http_util::NewHTTPClient().NoTimeout().ContentType("application/json").Post(url, nullptr);
    if (resp.Error.Failed()) {
        log().Error("Failed to stop API server.",
                    {logger::Err(resp.Error), logger::String("operation", "stop_api_server"),
                     logger::String("url", url)});
        return errs::Error::Wrap("failed to stop API server ", resp.Error);
    }
    if (!resp.IsSuccess()) {
        errs::Error err(
            fmt::format("API server returned error status {}: {}", resp.Code, convert::ValueText(resp.Data)));
        log().Error("Failed to stop API server.", {logger::Err(err)});
        return err;
    }
    log().Info("Api server stopped.", {logger::String("response", convert::ValueText(resp.Data))});
    for (int round = 0; round < kAndroidStopRounds; ++round) {
        pause(seconds(1));
        auto status = getAndroidApiStatus();
        // A failed status request counts as stopped, as well as a status of zero or less.
        if (!status.Ok() || *status <= 0) {
            fmt::print("Api server stop successfully.\n");
            return {};
        }
        fmt::print("Api server stopping...\n");
        std::fflush(stdout);  // a piped reader sees each round as it happens
    }
    return errs::Error("timed out waiting for api server to stop");
}

// The port the server binds: the last http_cfg entry without an ip that names one, else 8888.
int64_t servedPort(const AipCfg& cfg) {
    int64_t port = kDefaultServerPort;
    if (cfg.httpCfg) {
        for (const HttpCfg& h : *cfg.httpCfg) {
            if (h.ip.empty() && h.port != 0) port = h.port;
        }
    }
    return port;
}

// The probe asks system.yaml's port while the server binds api_cfg.json's: say so when they differ.
void warnOnPortMismatch(const ApiLocations& loc) {
    const std::string& probed = config::GlobalConf->api.linuxServerPort;
    int64_t probePort = 0;
    // The whole string must parse as an integer. Values such as "" or "8888x" skip the warning.
    auto [end, ec] = std::from_chars(probed.data(), probed.data() + probed.size(), probePort);
    if (ec != std::errc() || end != probed.data() + probed.size()) return;
    ApiCfgRead r = readApiCfg(loc.ApiCfgPath(true));
    // When the file cannot be read or decoded, no warning is given.
    if (r.failure != ApiCfgFailure::None) return;
    const int64_t served = servedPort(r.cfg);
    if (served == probePort) return;
    log().Warn("server and status probe ports differ",
               {logger::Int("api_cfg_port", served), logger::Int("probe_port", probePort)});
    fmt::print(stderr,
               "Warning: the server listens on port {} (api_cfg.json) but the status probe asks port {} "
               "(api.linuxServerPort of system.yaml)\n",
               served, probePort);
}

void printLinuxApiStatus(const ApiLocations& loc) {
    // Any failure of the health probe, including a server that is simply unreachable, is shown as
    // Stopped.
    fmt::print("Api server status: {}\n", GetLinuxApiStatus().Failed() ? "Stopped" : "Running");
    warnOnPortMismatch(loc);
}

}  // namespace

void SleepPause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Any platform type other than "linux" takes the Android paths.
bool isLinuxPlatform() { return platform::GetQuorviType() == "linux"; }

bool CheckApiInstalled(const ApiLocations& loc) {
    // "Installed" means only that api_cfg.json exists at the platform's path.
    return file_util::Exists(loc.ApiCfgPath(isLinuxPlatform()));
}

std::string androidServiceUrl() {
    // Uses api.port, while the Linux probe uses api.linuxServerPort.
    return "http://" + config::GlobalConf->api.host + ":" + config::GlobalConf->api.port;
}

errs::Error GetLinuxApiStatus() {
    const auto& api = config::GlobalConf->api;
    std::string url = "http://" + api.host + ":" + api.linuxServerPort + "/health";
    // Waits at most 5 s and reads at most 1 MiB of body. The status code is only logged, so
    // whether an error status counts as a failure depends on PlainGet.
    auto reply = http_util::PlainGet(url, seconds(5), kHealthBodyLimit);
    if (!reply.Ok()) {
        log().Error("API status request failed", {logger::Err(reply.Err()), logger::String("url", url),
                                                  logger::String("operation", "get_linux_api_status")});
        return reply.Err();
    }
    log().Info("Api server status probe",
               {logger::String("url", url), logger::Int("status_code", reply->Status),
                logger::String("body", reply->Body)});
    return {};
}

errs::Result<double> getAndroidApiStatus() {
    std::string url = androidServiceUrl() + "/vendar/server/status";
    auto resp = http_util::NewHTTPClient().Get(url);
    if (resp.Error.Failed()) {
        log().Error("Failed to get Android API status",
                    {logger::Err(resp.Error), logger::String("operation", "get_android_api_status")});
        return resp.Error;
    }
    // Only 200 is accepted; any other code is an error even when a body came back.
    if (resp.Code != 200) return errs::Error(fmt::format("failed to get Android API status: {}", resp.Code));
    log().Info("Get Android API status successfully.",
               {logger::String("data", convert::ValueText(resp.Data))});
    // The body must be a bare JSON number. Callers read a value above zero as running.
    if (!resp.Data.is_number())
        return errs::Error("unexpected Android API status data type: " + convert::KindName(resp.Data));
    return resp.Data.get<double>();
}

void APIService::Install() {
    log().Info("installing API service");
    if (isLinuxPlatform()) {
        linuxInstall();
    } else {
        androidInstall(loc_);
    }
    fmt::print("Api server install successfully.\nremote model list:\n");
    // Flushed so the lines above appear before whatever RemoteList prints.
    std::fflush(stdout);
    RemoteList();
    fmt::print("\nPull model and run :\ntarnel pull <model>\ntarnel start api \n");
}

void APIService::Stop() {
    log().Info("stopping API service");
    // Both platforms refuse to stop when api_cfg.json is absent.
    if (!CheckApiInstalled(loc_))
        exitFailure("API server is not installed.", {}, "please use 'tarnel install api' to install it");
    if (isLinuxPlatform()) {
        if (auto err = linuxApiStop(loc_, pause_); err.Failed())
            exitFailure("failed to stop Linux API server.", err);
    } else if (auto err = androidApiStop(pause_); err.Failed()) {
        exitFailure("failed to stop Android API server.", err);
    }
}

void APIService::Status() {
    log().Info("checking API server status");
    if (!CheckApiInstalled(loc_)) {
        fmt::print("Api server is not installed, please install it first.\n");
        return;
    }
    if (isLinuxPlatform()) {
        printLinuxApiStatus(loc_);
        return;
    }
    auto status = getAndroidApiStatus();
    if (!status.Ok()) {
        // On Android, an error from the status request is reported as such, not as Stopped.
        fmt::print("Failed to get api server status.\n");
    } else {
        fmt::print("Api server status: {}\n", *status > 0 ? "Running" : "Stopped");
    }
}

}  // namespace application
