// Server start: option checks, the model, device and backend, then the package script, the launcher in
// the foreground, or the Android service's start request.
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <sstream>

#include "internal/application/api_server.h"
#include "internal/application/app_log.h"
#include "internal/application/services.h"
#include "internal/platform/platform.h"
#include "pkg/convert/convert.h"
#include "pkg/file_util/file_util.h"
#include "pkg/http_util/http_client.h"
#include "pkg/logger/logger.h"
#include "pkg/strutil/strutil.h"

namespace application {
namespace {

using Json = nlohmann::ordered_json;

// With the real two-second pause before each probe, 50 rounds give the server about 100 seconds to
// answer before the start reports a timeout.
constexpr int kReadyRounds = 50;
// Used only when the model folder holds a .gguf entry, the device is cpu or gpu, and no --llamacpp
// words were given; an explicit --llamacpp replaces this list entirely rather than adding to it.
const std::vector<std::string> kDefaultLlamacppArgs = {"-ngl", "0", "--no-mmproj-offload", "-c", "2048"};

// A decimal integer, optionally signed.
std::optional<int64_t> parseInt(const std::string& s) {
    // std::from_chars accepts a leading '-' but not '+', so a single '+' is skipped first; "+8080"
    // parses as 8080.
    size_t skip = (!s.empty() && s[0] == '+') ? 1 : 0;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data() + skip, s.data() + s.size(), v);
    // Rejects empty text, a lone "+", values outside int64, and trailing text: for "80x",
    // from_chars stops at 'x', so end is not the string's end and the result is nullopt.
    if (s.size() == skip || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The NPU binding options that are set, in the server's order, by their command-line name less "--"
// (also the Android request's key).
std::vector<std::pair<std::string, std::string>> bindingOptions(const ApiStartOptions& opts) {
    // The table points into opts, so nothing is copied until a value is kept; its order fixes the
    // order on the Linux command line.
    const std::pair<const char*, const std::string*> all[] = {
        {"bind_fennic_npu_id", &opts.BindFennicNpuId},
        {"bind_pyrrow_npu_id", &opts.BindPyrrowNpuId},
        {"bind_fennic_npu_core_ids", &opts.BindFennicNpuCoreIds},
        {"bind_pyrrow_npu_core_ids", &opts.BindPyrrowNpuCoreIds},
    };
    std::vector<std::pair<std::string, std::string>> set;
    // Only non-empty values are kept, so an empty result means no binding option was given;
    // validateApiStartFlags relies on that to skip the SoC check.
    for (const auto& [name, value] : all)
        if (!value->empty()) set.emplace_back(name, *value);
    return set;
}

errs::Error normalizeApiKeys(ApiStartOptions& opts) {
    // Each key is trimmed in place; for [" a ", "  "] the first becomes "a" and the second, empty
    // after trimming, fails the whole check.
    for (std::string& key : opts.ApiKey) {
        key = strutil::TrimSpace(key);
        if (key.empty()) return errs::Error("api_key must not contain empty values");
    }
    return {};
}

// Shared by the Linux and Android loaders for a file whose default_model_id is set but absent from
// model_cfg_list.
errs::Error unknownDefaultModel(const std::string& id) {
    return errs::Error(
        "default_model_id \"" + id +
        "\" of api_cfg.json names no model of its model_cfg_list, please choose one with --model");
}

// True when the default model's folder holds a *.gguf entry. The folder is listed, never used as a
// pattern, so its name cannot change what matches.
bool hasGgufFiles(const AipCfg& cfg) {
    // Callers fill defaultModelId before calling, so this names the folder of the model the start
    // will actually use.
    std::string dir = file_util::CleanPath(cfg.workFolder + "/res/models/" + cfg.defaultModelId);
    std::error_code ec;
    // The error_code form never throws: a missing or unreadable folder sets ec, the loop never
    // runs, and the answer is false, which leads to the dsp device and no backend.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Only the entry's file name is matched, with no fnmatch flags, so a directory or a hidden
        // file whose name ends in .gguf also counts.
        if (::fnmatch("*.gguf", it->path().filename().c_str(), 0) == 0) return true;
    }
    return false;
}

std::string chooseDevice(const ApiStartOptions& opts, bool gguf) {
    // An explicit --device always wins; otherwise a gguf model runs on cpu and any other model on
    // dsp.
    if (!opts.Device.empty()) return opts.Device;
    return gguf ? "cpu" : "dsp";
}

errs::Result<std::string> resolveBackend(const std::string& backend, bool gguf) {
    // The same names are accepted as in validateApiStartFlags. An empty backend becomes llamacpp
    // only for gguf models; otherwise it stays empty, so Linux omits --backend and Android sends
    // "".
    if (!backend.empty() && backend != "genie" && backend != "llamacpp")
        return errs::Error("reasoning framework only support genie or llamacpp presently");
    if (backend.empty() && gguf) return std::string("llamacpp");
    return backend;
}

// The extra llama.cpp arguments as compact JSON, or "" when there are none.
std::string llamacppExtra(const ApiStartOptions& opts, bool gguf, const std::string& device) {
    std::vector<std::string> list;
    if (!opts.Llamacpp.empty()) {
        // Split on whitespace only, with quotes kept as ordinary characters: "-c 4096" becomes
        // ["-c","4096"] and then {"extra_llamacpp_cmdlines":["-c","4096"]}.
        std::istringstream words(opts.Llamacpp);
        for (std::string w; words >> w;) list.push_back(w);
    } else if (gguf && (device == "cpu" || device == "gpu")) {
        list = kDefaultLlamacppArgs;
    } else {
        return "";
    }
    // Indent 0 keeps the JSON on one line, so it travels as a single command-line argument or as
    // one string in the Android request.
    return file_util::EncodeJson(Json{{"extra_llamacpp_cmdlines", list}},
                                 {.indent = 0, .escapeHtml = true, .trailingNewline = false});
}

errs::Error waitForLinuxApiReady(const Pause& pause) {
    for (int round = 0; round < kReadyRounds; ++round) {
        // The pause comes before the probe, so the first check happens 2 seconds after the script
        // returns, and any HTTP answer counts as ready.
        pause(std::chrono::seconds(2));
        if (!GetLinuxApiStatus().Failed()) {
            fmt::print("Api server start successfully.\n");
            return {};
        }
        fmt::print("Api server starting...\n");
        // Flushed so each progress line shows at once even when stdout is buffered, as it is when
        // redirected.
        std::fflush(stdout);
    }
    return errs::Error("failed to start api server: timed out waiting for service to be ready");
}

// Runs the launcher in the package folder in the foreground until the server ends.
errs::Error ExecApi(const ApiLocations& loc, std::vector<std::string> args) {
    // --config is added only when absent; "./api_cfg.json" resolves inside loc.linuxDir because
    // the launcher runs in that folder.
    if (std::find(args.begin(), args.end(), "--config") == args.end()) {
        args.push_back("--config");
        args.push_back("./api_cfg.json");
    }
    log().Info("Exec dir", {logger::String("dir", loc.linuxDir)});
    // Masked because the arguments can carry --api_key values.
    log().Info("Exec api", {logger::String("args", platform::MaskedArgs(args))});
    errs::Error err = platform::ExecAttached("./api", args, loc.linuxDir,
                                             {"LD_LIBRARY_PATH=./lib", "ADSP_LIBRARY_PATH=./lib/skel"});
    if (err.Failed()) {
        log().Error("Failed to exec api", {logger::Err(err)});
        log().Error("failed to start API in foreground");
    }
    return err;
}

// Waits until no other start of the Linux server is between its check for a running server and the
// server's answer, and holds that turn: a lock on the package script. A script that cannot be opened
// gives a turn that holds nothing (the start then fails on the script as it did).
file_util::FolderLock takeLinuxStartTurn(const ApiLocations& loc) {
    // Close-on-exec: neither the script nor the server it leaves running holds the turn.
    int fd = ::open(loc.Script().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // With no descriptor the start goes ahead without a turn, so concurrent starts are not held
    // apart.
    if (fd < 0) return {};
    // This is a blocking exclusive lock: O_NONBLOCK on open does not affect flock without LOCK_NB.
    // A signal (EINTR) retries, and any other error closes the descriptor and proceeds without a
    // turn.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return {};
        }
    }
    // The FolderLock keeps the descriptor and the lock; execLinuxApiStart gives the turn up by
    // assigning an empty one.
    return file_util::FolderLock(fd);
}

// The turn is passed by reference so the foreground path can release it before running. The script
// path keeps it until Start returns, after the wait.
errs::Error execLinuxApiStart(const ApiLocations& loc, const Pause& pause, const ApiStartOptions& opts,
                              const std::vector<std::string>& args, file_util::FolderLock& turn) {
    if (opts.ShowLog) {
        turn = {};  // a server in the foreground runs until it ends: later starts find it, not wait for it
        return ExecApi(loc, args);
    }
    // The script is called as "<script> start" followed by the launcher arguments.
    std::vector<std::string> scriptArgs = {"start"};
    scriptArgs.insert(scriptArgs.end(), args.begin(), args.end());
    if (auto err = platform::ExecScript(loc.Script(), scriptArgs); err.Failed()) {
        log().Error("failed to exec API script", {logger::Err(err)});
        return errs::Error::Wrap("failed to exec api script", err);
    }
    // The turn is still held during this wait, so a second start blocked in takeLinuxStartTurn
    // only probes after this server answers or the wait gives up.
    return waitForLinuxApiReady(pause);
}

errs::Error linuxApiStart(const ApiLocations& loc, const Pause& pause, const ApiStartOptions& opts,
                          file_util::FolderLock& turn) {
    log().Info("starting Linux API service");
    // Loading may rewrite api_cfg.json, and it prints the model before buildLinuxStartArgs prints
    // the processor.
    auto start = loadLinuxApiConfig(loc, opts);
    if (!start.Ok()) return start.Err();
    fmt::print("Use model: {}\n", start->cfg.defaultModelId);
    auto args = buildLinuxStartArgs(opts, *start);
    if (!args.Ok()) return args.Err();
    // Masked once and used for both the log and the console, so keys appear in neither.
    std::string shown = platform::MaskedArgs(*args);
    log().Info("linux API start args", {logger::String("args", shown)});
    fmt::print("args : {}\n", shown);
    return execLinuxApiStart(loc, pause, opts, *args, turn);
}

// Reads the Linux or Android file with the start's own log lines.
errs::Result<AipCfg> readStartConfig(const std::string& path) {
    // The failure kind only selects the log line; read and decode failures both return r.err.
    ApiCfgRead r = readApiCfg(path);
    if (r.failure == ApiCfgFailure::Read) log().Error("failed to read api_cfg.json", {logger::Err(r.err)});
    if (r.failure == ApiCfgFailure::Decode)
        log().Error("failed to unmarshal config JSON", {logger::Err(r.err)});
    if (r.failure != ApiCfgFailure::None) return r.err;
    return std::move(r.cfg);
}

errs::Result<AipCfg> loadAndroidApiConfig(const ApiLocations& loc, const ApiStartOptions& opts) {
    std::string path = loc.ApiCfgPath(false);
    // The folder lock spans the read and any rewrite, so the file cannot change between them.
    auto lock = file_util::LockFolderOf(path);  // the file may be rewritten below
    auto read = readStartConfig(path);
    if (!read.Ok()) return read.Err();
    AipCfg cfg = std::move(*read);
    if (cfg.Models().empty()) return errs::Error("no model found, please pull model first");
    // An empty default becomes the first model. It is written back only if --model is given or the
    // port differs; otherwise the file keeps its empty default.
    if (cfg.defaultModelId.empty()) cfg.defaultModelId = cfg.Models().front().modelId;
    // Parsed again to compare with the file's http_cfg; Start has already range-checked it.
    auto port = parseInt(opts.Port);
    if (!port) return errs::Error::Wrap("failed to convert port to int", errs::Error("invalid syntax"));
    if (!opts.ApiModel.empty()) {
        if (!cfg.HasModel(opts.ApiModel)) return errs::Error("model '" + opts.ApiModel + "' not exist");
        cfg.defaultModelId = opts.ApiModel;
    } else if (!cfg.HasModel(cfg.defaultModelId)) {
        // The service would start a server that has no such model to load.
        return unknownDefaultModel(cfg.defaultModelId);
    }
    if (!cfg.httpCfg || cfg.httpCfg->empty()) return errs::Error("api_cfg.json has empty http_cfg");
    // Only the second http_cfg entry carries the request port. With http_cfg ports [8000, 9000]
    // and --port 8080, entry 1 becomes 8080 and the file is rewritten; with a single entry the
    // port is never written.
    bool secondDiffers = cfg.httpCfg->size() > 1 && (*cfg.httpCfg)[1].port != *port;
    if (!opts.ApiModel.empty() || secondDiffers) {
        if (cfg.httpCfg->size() > 1) (*cfg.httpCfg)[1].port = *port;
        if (auto err = writeConfigJSON(path, cfg); err.Failed()) return err;
    }
    return cfg;
}

errs::Error sendAndroidStartRequest(const Json& req) {
    Json shown = req;
    // Only the logged copy has its keys replaced by kSecretMask; req itself is sent unchanged.
    if (shown.contains("api_key"))
        for (auto& key : shown["api_key"]) key = platform::kSecretMask;
    log().Info("sending Android API start request", {logger::String("request", convert::ValueText(shown))});
    std::string url = androidServiceUrl() + "/vendar/server/main";
    // NoTimeout lets the request wait as long as the service takes to bring the server up.
    auto resp = http_util::NewHTTPClient().NoTimeout().Post(url, req);
    if (resp.Error.Failed()) {
        log().Error("failed to start Android API server",
                    {logger::Err(resp.Error), logger::String("url", url)});
        // A transport failure reports the client's error message together with any message from
        // the response.
        return errs::Error(
            fmt::format("failed to start api server: {}, msg: {}", resp.Error.Message(), resp.Msg));
    }
    // Any status other than 200 fails, and the response's message and data are included in the
    // error.
    if (resp.Code != 200)
        return errs::Error(fmt::format("api server returned error status {}, msg: {}, data: {}", resp.Code,
                                       resp.Msg, convert::ValueText(resp.Data)));
    log().Info("API server start successfully.");
    fmt::print("API server start successfully.\n");
    return {};
}

errs::Error androidApiStart(const ApiLocations& loc, const ApiStartOptions& opts) {
    log().Info("starting Android API service");
    auto cfg = loadAndroidApiConfig(loc, opts);
    if (!cfg.Ok()) return cfg.Err();
    // Runs after loading so the gguf check sees the chosen model, whether it came from --model,
    // the file, or the first entry.
    bool gguf = hasGgufFiles(*cfg);
    std::string device = chooseDevice(opts, gguf);
    auto backend = resolveBackend(opts.Backend, gguf);
    if (!backend.Ok()) return backend.Err();
    std::string extra = llamacppExtra(opts, gguf, device);
    fmt::print("Use model: {}\nProcessor: {}\n", cfg->defaultModelId, device);
    return sendAndroidStartRequest(apiStartReq(opts, cfg->defaultModelId, device, *backend, extra));
}

}  // namespace

// Rules are checked in order and the first failure is returned. QnnVer is filled in before its own
// check, and key trimming comes last, so opts changes only if everything else passed.
errs::Error validateApiStartFlags(ApiStartOptions& opts) {
    if (opts.TimeOut < 1) return errs::Error("tarnel start api timeout has to be greater than zero");
    auto port = parseInt(opts.Port);
    // "0", "65536", "80a" and "" are rejected; "+8080" is accepted.
    if (!port || *port < 1 || *port > 65535)
        return errs::Error("port must be a valid integer between 1 and 65535");
    if (!opts.Backend.empty() && opts.Backend != "genie" && opts.Backend != "llamacpp")
        return errs::Error("backend should be genie or llamacpp");
    // An empty qnn_ver becomes "240", which then passes the check on the next line.
    if (opts.QnnVer.empty()) opts.QnnVer = "240";
    if (opts.QnnVer != "236" && opts.QnnVer != "240" && opts.QnnVer != "248")
        return errs::Error("qnn_ver must be 236, 240 or 248");
    if (!bindingOptions(opts).empty()) {
        std::string soc = platform::GetSocType();
        // An empty SoC type is not rejected; only a known type other than "9075" blocks the
        // binding options.
        if (!soc.empty() && soc != "9075")
            return errs::Error("npu id and npu core ids binding options only support qcs9075, current soc: " +
                               soc);
    }
    return normalizeApiKeys(opts);
}

errs::Result<LinuxStartConfig> loadLinuxApiConfig(const ApiLocations& loc, const ApiStartOptions& opts) {
    std::string path = loc.ApiCfgPath(true);
    auto lock = file_util::LockFolderOf(path);  // the file may be rewritten below
    auto read = readStartConfig(path);
    if (!read.Ok()) return read.Err();
    LinuxStartConfig start{std::move(*read), false};
    AipCfg& cfg = start.cfg;
    // A file with no models fails before any default is chosen.
    if (cfg.Models().empty()) return errs::Error("no model can be used, please pull model first");
    // The server loads the file's default model; an empty one would leave it to the command line.
    start.passDefault = cfg.defaultModelId.empty();
    // With an empty default in the file, the first model is used, and passDefault adds
    // --default_model_id so the server is told which model to load.
    if (start.passDefault) cfg.defaultModelId = cfg.Models().front().modelId;
    if (!opts.ApiModel.empty()) {
        if (!cfg.HasModel(opts.ApiModel)) return errs::Error("api model " + opts.ApiModel + " not exists");
        cfg.defaultModelId = opts.ApiModel;
        start.passDefault = false;
        // The file now names the model, so passDefault is cleared. For a file with default "" and
        // models [a, b], --model b writes default b and no --default_model_id is passed.
        if (auto err = writeConfigJSON(path, cfg); err.Failed()) return err;
    } else if (!cfg.HasModel(cfg.defaultModelId)) {
        return unknownDefaultModel(cfg.defaultModelId);
    }
    return start;
}

errs::Result<std::vector<std::string>> buildLinuxStartArgs(const ApiStartOptions& opts,
                                                           const LinuxStartConfig& start) {
    // Argument order: debug flag, default model, device, backend, dbg_opt, qnn_ver, bindings,
    // keys, llama.cpp extras. For a gguf model with no options and qnn_ver 240 this gives --device
    // cpu --backend llamacpp --qnn_ver 240 --llamacpp_extra_cmdlines followed by the default list
    // as JSON.
    std::vector<std::string> args;
    if (opts.ApiDebug) args.push_back("--enable_stdio2file");
    if (start.passDefault) args.insert(args.end(), {"--default_model_id", start.cfg.defaultModelId});
    bool gguf = hasGgufFiles(start.cfg);
    std::string device = chooseDevice(opts, gguf);
    args.insert(args.end(), {"--device", device});
    fmt::print("Processor: {}\n", device);
    auto backend = resolveBackend(opts.Backend, gguf);
    if (!backend.Ok()) return backend.Err();
    // A non-gguf model with no --backend gets no --backend argument.
    if (!backend->empty()) args.insert(args.end(), {"--backend", *backend});
    if (!opts.DbgOpt.empty()) args.insert(args.end(), {"--dbg_opt", opts.DbgOpt});
    args.insert(args.end(), {"--qnn_ver", opts.QnnVer});
    for (const auto& [name, value] : bindingOptions(opts)) args.insert(args.end(), {"--" + name, value});
    // Each key becomes its own --api_key pair, already trimmed by validateApiStartFlags.
    for (const std::string& key : opts.ApiKey) args.insert(args.end(), {"--api_key", key});
    std::string extra = llamacppExtra(opts, gguf, device);
    if (!extra.empty()) args.insert(args.end(), {"--llamacpp_extra_cmdlines", extra});
    return args;
}

Json apiStartReq(const ApiStartOptions& opts, const std::string& defaultModelId, const std::string& device,
                 const std::string& backend, const std::string& llamacppExtra) {
    // Every fixed key is always sent, even as "" (backend, llamacppExtraCmdlines); the port is
    // sent as the option's text, not as a number.
    Json req = {{"configPath", "/sdcard/oaiapisvr/api_cfg.json"},
                {"defaultModelId", defaultModelId},
                {"enableStdio2file", opts.ApiDebug},
                {"device", device},
                {"backend", backend},
                {"timeout", opts.TimeOut},
                {"httpCfgPort", opts.Port},
                {"llamacppExtraCmdlines", llamacppExtra},
                {"qnn_ver", opts.QnnVer}};
    // Binding keys are added only when set, under the same names as the command-line options
    // without "--".
    for (const auto& [name, value] : bindingOptions(opts)) req[name] = value;
    // api_key is a JSON array, present only when at least one key was given.
    if (!opts.ApiKey.empty()) req["api_key"] = opts.ApiKey;
    return req;
}

void APIService::Start(const ApiStartOptions& given) {
    // Copied so validation can fill QnnVer and trim keys without changing the caller's options.
    ApiStartOptions opts = given;
    log().Info("Start validate api service");
    if (auto err = validateApiStartFlags(opts); err.Failed()) {
        log().Error(err.Message());
        exitFailure("failed to validate arguments", err);
    }
    log().Info("Start check api installed");
    if (!CheckApiInstalled(loc_)) {
        log().Error("api service config is not installed");
        exitFailure("api service is not installed");
    }
    // exitFailure does not return, so calling this ends the command on either platform.
    auto running = [] {
        exitFailure("api service is already running", {}, "please use 'tarnel stop api' to stop api server");
    };
    if (isLinuxPlatform()) {
        // Held from the check until the server answers: a second start waits, then finds it running.
        file_util::FolderLock turn = takeLinuxStartTurn(loc_);
        if (!GetLinuxApiStatus().Failed()) running();
        if (auto err = linuxApiStart(loc_, pause_, opts, turn); err.Failed())
            exitFailure("failed to start Linux API service", err);
        return;
    }
    // An unreachable service or a failed status counts as not running; only a number above 0 stops
    // the start. Android has no start turn.
    auto status = getAndroidApiStatus();
    if (status.Ok() && *status > 0) running();
    if (auto err = androidApiStart(loc_, opts); err.Failed())
        exitFailure("failed to start Android API service", err);
}

}  // namespace application
