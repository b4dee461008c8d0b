// The web chat UI package: install, start, stop and status through its script and the process list.
#include <fmt/format.h>

#include "internal/application/api_server.h"
#include "internal/application/app_log.h"
#include "internal/application/package_install.h"
#include "internal/application/services.h"
#include "internal/platform/platform.h"
#include "pkg/cobra_util/exit.h"
#include "pkg/file_util/file_util.h"
#include "pkg/http_util/http_client.h"
#include "pkg/logger/logger.h"

namespace application {
namespace {

// The existence of this script is the "installed" test used by start, stop and status.
constexpr const char* kUiScript = "/opt/quorvi/app/zyn-next-chat/next-server.sh";
// The name looked up in the process list for status and for the guard in Install.
constexpr const char* kUiProcess = "next-server";

void requireInstalled() {
    if (!file_util::Exists(kUiScript))
        cobra_util::ExitWithError(1, errs::Error("UI server is not installed, please install it first"));
}

// Runs the UI script with `verb` ("start" or "stop"); a failure ends the process.
void runScript(const std::string& verb) {
    // On failure the process exits with a summary error followed by the script's own error.
    if (auto err = platform::ExecScript(kUiScript, {verb}); err.Failed()) {
        log().Error("failed to " + verb + " UI server", {logger::Err(err)});
        cobra_util::ExitWithErrors(1, {errs::Error("failed to " + verb + " ui server"), err});
    }
}

// True when the UI runs; ends the process when the process list cannot be read.
bool uiRunning() {
    // Counts as running when at least one matching process is found; a failed lookup exits instead
    // of reporting "Stopped".
    auto found = platform::GetProcessStatus(kUiProcess);
    if (!found.Ok())
        cobra_util::ExitWithErrors(1, {errs::Error("failed to get ui server status"), found.Err()});
    return !found->empty();
}

void notifyAndroidWebUI() {
    log().Info("notifying Android API to open WebUI");
    std::string url = androidServiceUrl() + "/commom/webui/main";
    // POSTs an empty body with no timeout; a transport error or a non-success status exits with
    // code 1.
    auto resp = http_util::NewHTTPClient().NoTimeout().ContentType("application/json").Post(url, nullptr);
    if (resp.Error.Failed()) {
        log().Error("UI request failed",
                    {logger::Err(resp.Error), logger::String("operation", "start_ui_server")});
        cobra_util::ExitWithError(1, resp.Error);
    }
    if (!resp.IsSuccess()) {
        log().Error("UI server start failed",
                    {logger::Int("statusCode", resp.Code), logger::String("responseBody", resp.Msg)});
        cobra_util::ExitWithError(
            1, errs::Error(fmt::format("UI server returned error status {}: {}", resp.Code, resp.Msg)));
    }
    log().Info("UI server started on Android");
}

// Returns an empty error on success; the failed step only chooses which message is logged, and the
// step's error is passed back to Install.
errs::Error updateUi() {
    auto url = platform::GetPkgUrl("ui");
    if (!url.Ok()) {
        log().Error("failed to get UI package URL", {logger::Err(url.Err())});
        return url.Err();
    }
    log().Info("downloading UI package", {logger::String("url", *url)});
    auto failed = InstallPackage(*url, [](const std::string& path) {
        log().Info("installing UI package", {logger::String("path", path)});
    });
    if (!failed) return {};
    const char* what = failed->step == PackageStep::Install ? "failed to execute zyn-pkg install"
                                                            : "failed to download UI package";
    log().Error(what, {logger::Err(failed->err)});
    return failed->err;
}

}  // namespace

// The success line is printed only after the script has run and, off Linux, the Android service
// has accepted the request.
void UIService::Start() {
    log().Info("starting UI server");
    requireInstalled();
    runScript("start");
    if (!isLinuxPlatform()) notifyAndroidWebUI();
    fmt::print("UI server start successfully.\n");
}

void UIService::Stop() {
    log().Info("stopping UI server");
    requireInstalled();
    runScript("stop");
    fmt::print("UI server stop successfully.\n");
}

void UIService::Status() {
    log().Info("checking UI server status");
    requireInstalled();
    fmt::print("UI server status: {}\n", uiRunning() ? "Running" : "Stopped");
}

// Needs superuser rights and refuses while the UI runs, but it does not need the script to exist
// yet. Any install failure exits with code 1 after a plain failure line is printed.
void UIService::Install() {
    log().Info("installing UI server");
    RequireSuperUser();
    if (uiRunning())
        cobra_util::ExitWithError(1, errs::Error("ui server is running, please stop it before updating"));
    if (auto err = updateUi(); err.Failed()) {
        log().Error("failed to install UI server", {logger::Err(err)});
        fmt::print("Failed to install ui server.\n");
        cobra_util::ExitWithErrors(1, {errs::Error("failed to install ui server"), err});
    }
    fmt::print("UI server install successfully.\n");
}

}  // namespace application
