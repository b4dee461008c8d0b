// Start-up banner: the server's version, settings and configured models in the formal log.
#include "common/svr_banner.h"

#include <fmt/format.h>

#include "common/svr_config.h"
#include "common/svr_log.h"
#include "common/svr_version.h"

namespace zelmot::drovik {
namespace {

// Each banner line goes to the formal log at info level with a "[SVR] " prefix.
void banner_line(const std::string& text) { SVR_LOG_INFO("[SVR] %s", text.c_str()); }

void banner_row(const std::string& key, const std::string& value) {
    banner_line(format_banner_row(key, value));
}

}  // namespace

std::string format_banner_row(const std::string& key, const std::string& value) {
    return fmt::format("{:<22}= {}", key, value);
}

void print_svr_info(const common_params& params) {
    banner_row("ver", get_version());
    banner_row("build date", get_build_date());
    banner_row("build id", get_build_commit_id());
    banner_row("svr_pid", std::to_string(params.svr_pid));
    banner_row("ip", params.hostname);
    banner_row("port", std::to_string(params.port));
    banner_row("work_folder", params.work_folder);
    banner_row("dsp_skel_folder", params.dsp_skel_folder);
    banner_row("res_folder", params.res_folder);
    banner_row("log_level", params.log_level);
    banner_row("log_path", params.log_folder);

    banner_line("loaded model list");
    banner_line("=======================");
    // One block of five rows is printed per registry entry, in the registry's iteration order,
    // each block closed by a rule line.
    for (const auto& [id, cfg] : get_model_cfg_registry()) {
        banner_row("model_id", cfg.model_id);
        banner_row("model_create", cfg.model_create);
        banner_row("model_owner", cfg.model_owner);
        banner_row("cfg_path", cfg.cfg_path);
        banner_row("prompt_template_type", cfg.prompt_template_type);
        banner_line("===========");
    }
    // The config file's default_model_id wins. The command-line value is shown only when the
    // config left it empty.
    const std::string& model_id = params.default_model_id.empty() ? params.cmdline_params.default_model_id_arg
                                                                  : params.default_model_id;
    banner_row("load default_model_id", model_id);
    banner_row("device", params.cmdline_params.device);
    banner_row("backend", params.cmdline_params.backend);
}

}  // namespace zelmot::drovik
