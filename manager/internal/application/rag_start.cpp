// Starting the RAG service: the package checks, the knowledge base to serve, the detached launch and the
// wait until it answers.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "internal/application/app_log.h"
#include "internal/application/rag_common.h"
#include "internal/application/services.h"
#include "internal/config/config.h"
#include "pkg/cobra_util/exit.h"
#include "pkg/convert/convert.h"
#include "pkg/file_util/file_util.h"
#include "pkg/http_util/http_client.h"
#include "pkg/logger/logger.h"

namespace application {
namespace {

using namespace rag;
using std::chrono::seconds;

// waitForRagReady pauses two seconds before each probe, so 30 cycles allow about a minute of
// pauses, plus up to five seconds per probe, before the start is reported as timed out.
constexpr int kReadyCycles = 30;
// The probe reads at most 65536 bytes of the reply; only its status is looked at.
constexpr size_t kProbeBodyLimit = 1 << 16;

// Runs pip3 list and looks for the package name as a substring, so any listing line that contains
// the text counts as installed.
errs::Error checkZynRagInstalled() {
    auto listed = platform::ExecOutput("pip3", {"list"});
    if (!listed.Ok()) return errs::Error::Wrap("failed to execute pip3 list command", listed.Err());
    // What "grep zyn_rag" over that output decides: the name is a plain text, no pattern.
    if (listed->find("zyn_rag") == std::string::npos)
        return errs::Error("zyn_rag is not installed, please install it first");
    return {};
}

// The model list from the list file, and the choice last served, read from the default file.
struct RagConfig {
    std::vector<domain::RagModelInfo> list;
    domain::Rag last;  // rag.json
};

// Both files must read and decode. An empty list is rejected here because selectRagModel takes the
// list's front() as its fallback. A missing list file also prints a hint before the read error is
// returned.
errs::Result<RagConfig> loadRagConfig(const RagLocations& loc) {
    auto text = file_util::ReadFile(loc.ListFile());
    if (!text.Ok()) {
        fmt::print("No model can be used, please pull model first.\n");
        return text.Err();
    }
    auto list = convert::Decode<RagModelList>(*text);
    if (!list.Ok()) return list.Err();
    if (list->empty()) return errs::Error("no model can be used, please pull model first");
    auto lastText = file_util::ReadFile(loc.DefaultFile());
    if (!lastText.Ok()) return errs::Error::Wrap("failed to read rag default file", lastText.Err());
    auto last = convert::Decode<domain::Rag>(*lastText);
    if (!last.Ok()) return errs::Error::Wrap("failed to unmarshal rag default file", last.Err());
    return RagConfig{std::move(*list), std::move(*last)};
}

// The entry to serve: the named one, else the one rag.json names, else the first; its embedding model is
// reduced to the last element of its id.
errs::Result<domain::Rag> selectRagModel(const RagConfig& cfg, const std::string& wanted) {
    // Returns a pointer into cfg.list, valid while cfg lives; with duplicate names the first entry
    // wins.
    const auto find = [&](const std::string& name) -> const domain::RagModelInfo* {
        for (const auto& m : cfg.list)
            if (m.name == name) return &m;
        return nullptr;
    };
    const domain::RagModelInfo* chosen = &cfg.list.front();
    if (!wanted.empty()) {
        chosen = find(wanted);
        // A name the caller gave must exist, while a stale name in rag.json only warns and falls
        // back to the first entry.
        if (chosen == nullptr) return errs::Error("rag server has no rag named " + wanted);
    } else if (!cfg.last.name.empty()) {
        chosen = find(cfg.last.name);
        if (chosen == nullptr) {
            log().Warn("default RAG config not found in model list, falling back to first model");
            chosen = &cfg.list.front();
        }
    }
    // The reduced name is what launchRagProcess joins under the embedding directory.
    return domain::Rag{chosen->name, lastElement(chosen->embedding_model)};
}

// Starts the program detached with the embedding model's path, the rag's path under the model
// directory and the configured port, appending its output to the log file.
errs::Error launchRagProcess(const RagLocations& loc, const domain::Rag& rag) {
    std::vector<std::string> args = {loc.Program(),
                                     "--model_name",
                                     file_util::JoinPath(loc.EmbeddingDir(), rag.embedding_model),
                                     "--rag_path",
                                     file_util::JoinPath(loc.ModelDir(), rag.name),
                                     "--port",
                                     config::GlobalConf->rag.port};
    log().Info("launching RAG process", {logger::String("args", platform::MaskedArgs(args))});
    // O_APPEND keeps earlier runs' output in the log. The descriptor is closed right after the
    // launch, whether or not it succeeded.
    int fd = ::open(loc.LogFile().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return file_util::PathError("open", loc.LogFile(), errno);
    auto pid = platform::StartDetached("zyn-python3", args, fd);
    ::close(fd);
    if (!pid.Ok()) {
        log().Error("failed to launch RAG process", {logger::Err(pid.Err())});
        return pid.Err();
    }
    log().Info("RAG process started", {logger::Int("pid", *pid)});
    return {};
}

// An error unless /openapi.json answers with a 2xx status.
errs::Error checkRagRunningStatus() {
    const auto& rag = config::GlobalConf->rag;
    auto reply = http_util::PlainGet("http://" + rag.host + ":" + rag.port + "/openapi.json", seconds(5),
                                     kProbeBodyLimit);
    if (!reply.Ok()) {
        log().Error("RAG request failed",
                    {logger::Err(reply.Err()), logger::String("operation", "get_rag_status")});
        return reply.Err();
    }
    // Any status outside 200..299 is a failure: a 404, and also a redirect such as 302, is warned
    // about and returned.
    if (reply->Status < 200 || reply->Status > 299) {
        errs::Error err(fmt::format("RAG server returned HTTP status {}", reply->Status));
        log().Warn(err.Message());
        return err;
    }
    return {};
}

// The first pause comes before the first probe, because the process has only just been launched.
// Each failed probe prints a line and flushes it so the user sees progress.
errs::Error waitForRagReady(const Pause& pause) {
    for (int cycle = 0; cycle < kReadyCycles; ++cycle) {
        pause(seconds(2));
        if (!checkRagRunningStatus().Failed()) return {};
        fmt::print("Rag server starting...\n");
        std::fflush(stdout);
    }
    return errs::Error("failed to start rag server: timed out waiting for service to be ready");
}

// The choice is written to rag.json before the launch, so a later start without a name picks the
// same entry even when this launch fails.
errs::Error startRagService(const RagLocations& loc, const RagStartOptions& opts, const Pause& pause) {
    auto cfg = loadRagConfig(loc);
    if (!cfg.Ok()) return cfg.Err();
    auto rag = selectRagModel(*cfg, opts.RagName);
    if (!rag.Ok()) return rag.Err();
    if (auto err = platform::WriteToJsonFile(loc.DefaultFile(), *rag); err.Failed()) return err;
    fmt::print("Use rag:  {}\nUse model:  {}\n", rag->name, rag->embedding_model);
    std::fflush(stdout);
    if (auto err = launchRagProcess(loc, *rag); err.Failed()) return err;
    return waitForRagReady(pause);
}

}  // namespace

void RAGService::RagStart(const RagStartOptions& opts) {
    log().Info("starting RAG service");
    // The checks run in order: package, installation, then not already running. Each failure ends
    // the process with status 1.
    if (auto err = checkZynRagInstalled(); err.Failed()) cobra_util::ExitWithError(1, err);
    requireInstalled(loc_, kNotInstalledShort);
    if (ragRunning(loc_, "failed to get rag server status, please use 'tarnel install rag' first, err: "))
        cobra_util::ExitWithError(1,
                                  errs::Error("rag server is running, please use 'tarnel stop rag' first"));
    // The success message is printed only after waitForRagReady has seen the service answer.
    if (auto err = startRagService(loc_, opts, pause_); err.Failed()) {
        log().Error("failed to start RAG server", {logger::Err(err)});
        cobra_util::ExitWithError(1, err);
    }
    fmt::print("Rag server start successfully.\n");
}

}  // namespace application
