// llama.cpp hand-over: builds the backend's argument vector from the model configuration and runs it.
#include "svr/llamacpp_handover.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/common_params.h"
#include "common/svr_config.h"
#include "common/svr_log.h"
#include "svr/svr_status.h"
#include "tessaro.h"

namespace zelmot::drovik {

namespace {

using json = nlohmann::ordered_json;

// Logs why the text is no JSON: the parser's message, or a fixed text for other failures.
void log_parse_error(const std::string& text) {
    // Parsing again with exceptions on exists only to get the parser's message. If the text parses
    // after all, the result is thrown away and the fixed text is logged.
    try {
        const json unexpected = json::parse(text, nullptr, true, true);
        SVR_LOGF_ERROR("Parse error info: {}", "Unknow parse error");
    } catch (const std::exception& e) {
        SVR_LOGF_ERROR("Parse error info: {}", e.what());
    } catch (...) {
        SVR_LOGF_ERROR("Parse error info: {}", "Unknow parse error");
    }
}

// The model file and optional projector of a llamacpp model configuration; false after logging.
bool read_model_paths(const std::string& cfg_path, std::string& model_path, std::string& mmproj) {
    const std::string text = read_file_to_string(cfg_path);
    // An empty result is refused before any parsing, so an empty text never reaches the JSON
    // checks.
    if (text.empty()) {
        SVR_LOGF_ERROR("cfg-file = {} is empty", cfg_path);
        return false;
    }
    // Comments are allowed here and in the parse below. Because the text has been accepted, the
    // non-throwing parse cannot return a discarded value.
    if (!json::accept(text, true)) {
        log_parse_error(text);
        SVR_LOGF_ERROR("Invalid config content for cfg-file = {}", cfg_path);
        return false;
    }
    const json cfg = json::parse(text, nullptr, false, true);
    // Only the exact string "llamacpp" passes. A missing key, a non-string value or any other
    // backend name all get the same message.
    if (!cfg.is_object() || !cfg.contains("backend_type") || !cfg["backend_type"].is_string() ||
        cfg["backend_type"].get<std::string>() != "llamacpp") {
        SVR_LOGF_ERROR(
            "cfg-file = {} must contain key 'backend_type',  must be json-string, must be \"llamacpp\"",
            cfg_path);
        return false;
    }
    if (!cfg.contains("model") || !cfg["model"].is_object()) {
        SVR_LOGF_ERROR("cfg-file = {} must contain key 'model',  must be json-object", cfg_path);
        return false;
    }
    const json& model = cfg["model"];
    if (!model.contains("path") || !model["path"].is_string()) {
        SVR_LOGF_ERROR("cfg-file = {} must contain key 'model.path',  must be json-string", cfg_path);
        return false;
    }
    model_path = model["path"].get<std::string>();
    // The projector is optional. A non-string "mmproj" is ignored without a log, and the caller's
    // empty string then means no `--mmproj` flag.
    if (model.contains("mmproj") && model["mmproj"].is_string()) mmproj = model["mmproj"].get<std::string>();
    return true;
}

}  // namespace

// The option is either a path to a regular file or inline JSON text. For example,
// `{"extra_llamacpp_cmdlines":["-c","4096"]}` yields {"-c","4096"}. The error-code overload keeps
// a bad path from throwing, so the option is then read as text.
std::vector<std::string> read_extra_llamacpp_args(const std::string& option) {
    std::string text = option;
    std::error_code ec;
    if (std::filesystem::is_regular_file(option, ec)) text = read_file_to_string(option);
    std::vector<std::string> out;
    // Invalid JSON, or a document without the array, gives an empty list with no log. The caller
    // then adds nothing.
    if (!json::accept(text, true)) return out;
    const json doc = json::parse(text, nullptr, false, true);
    if (!doc.is_object() || !doc.contains("extra_llamacpp_cmdlines") ||
        !doc["extra_llamacpp_cmdlines"].is_array()) {
        return out;
    }
    for (const auto& item : doc["extra_llamacpp_cmdlines"]) {
        // Non-string entries are skipped, so ["-c", 4096] yields only "-c".
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

// Replaces the whole of `args` with the llama-server command line. Returns -1 only when the model
// configuration cannot be read; malformed extra-argument options just add nothing.
int build_llamacpp_args(const common_params& params, const std::string& model_id,
                        std::vector<std::string>& args) {
    const std::string port = std::to_string(params.http_port);
    const std::string host = params.http_ip;
    SVR_LOGF_INFO("llamacpp-mode default model_id = {}", model_id);
    const std::string cfg_path = get_model_cfg_path(model_id);
    SVR_LOGF_INFO("llamacpp-mode parsing cfg({}) ... ...", cfg_path);

    std::string model_path, mmproj;
    if (!read_model_paths(cfg_path, model_path, mmproj)) return -1;

    const auto& cmd = params.cmdline_params;
    // The first element takes the program-name slot of argv. `--alias` makes the backend serve the
    // model under the server's model id.
    args = {"llama-server", "--host", host, "--port", port, "--model", model_path, "--alias", model_id};
    if (!mmproj.empty()) args.insert(args.end(), {"--mmproj", mmproj});
    // These fixed accelerator flags are added only when both the device is "dsp" and the backend
    // is "llamacpp".
    if (cmd.device == "dsp" && cmd.backend == "llamacpp") {
        args.insert(args.end(), {"--device", "HTP0", "-ngl", "99", "--swa-full", "--poll", "1000",
                                 "--threads", "6", "--cpu-strict", "1", "--cpu-mask", "0xfc"});
    }
    // The server's keys go on to the backend, which otherwise would serve without any.
    for (const auto& key : params.api_key) args.insert(args.end(), {"--api-key", key});

    // The debug option's arguments come before the extra command lines. Both come after the fixed
    // flags, so the backend sees them last.
    if (!cmd.dbg_opt.empty()) {
        SVR_LOGF_INFO("llamacpp-mode parsing dbg_opt({})", cmd.dbg_opt);
        const auto extra = read_extra_llamacpp_args(cmd.dbg_opt);
        args.insert(args.end(), extra.begin(), extra.end());
    }
    if (!cmd.llamacpp_extra_cmdlines.empty()) {
        SVR_LOGF_INFO("llamacpp-mode parsing llamacpp_extra_cmdlines({})", cmd.llamacpp_extra_cmdlines);
        const auto extra = read_extra_llamacpp_args(cmd.llamacpp_extra_cmdlines);
        args.insert(args.end(), extra.begin(), extra.end());
    }
    return 0;
}

int llamacpp_compat_main(const common_params& params) {
    std::vector<std::string> args;
    if (build_llamacpp_args(params, get_loaded_model_id(), args) != 0) return -1;
    std::vector<char*> argv;
    argv.reserve(args.size());
    // The pointers point into the strings held by `args`, so `args` must stay alive and unchanged
    // until the call returns. The count is passed explicitly and no terminating null pointer is
    // added.
    for (auto& arg : args) argv.push_back(arg.data());
    SVR_LOGF_INFO("llamacpp-mode run ... ...");
    // This blocks for the whole life of the backend and shares the server's status object with it.
    const int rc = zelmot::vendarapi::llama_server_api_main(static_cast<int>(argv.size()), argv.data(),
                                                            *zelmot::vendarapi::get_svr_status_ptr());
    // A backend that refused to start (missing model, port in use) must not look like a normal stop.
    if (rc != 0) {
        SVR_LOGF_ERROR("llamacpp-mode backend ended with {}", rc);
        return -1;
    }
    return 0;
}

}  // namespace zelmot::drovik
