// The server's option table and the command-line parse that fills common_params.
#include "common/svr_cmdline.h"

#include <cinttypes>
#include <cstdio>

#include "argument_parser.h"
#include "common/npu_binding.h"
#include "common/svr_version.h"

namespace zelmot::drovik {
namespace {

using my_utils::CMDLineOption;
using my_utils::CMDLineTarget;

// flag, text and integer each fill exactly one handler slot. text and integer also set the value
// hint that marks what kind of argument the option takes.
CMDLineOption flag(const char* name, const char* help, std::function<void(CMDLineTarget&)> fn) {
    CMDLineOption opt;
    opt.names = {name};
    opt.help = help;
    opt.handler_void = std::move(fn);
    return opt;
}

CMDLineOption text(const char* name, const char* help,
                   std::function<void(CMDLineTarget&, const std::string&)> fn) {
    CMDLineOption opt;
    opt.names = {name};
    opt.value_hint = "STRING";
    opt.help = help;
    opt.handler_string = std::move(fn);
    return opt;
}

CMDLineOption integer(const char* name, const char* help, std::function<void(CMDLineTarget&, int)> fn) {
    CMDLineOption opt;
    opt.names = {name};
    opt.value_hint = "INT";
    opt.help = help;
    opt.handler_int = std::move(fn);
    return opt;
}

}  // namespace

// Written to stderr. The ABI version is printed as 16 zero-padded hex digits.
void print_version_info() {
    std::fprintf(stderr, "version:    %s\n", get_version().c_str());
    std::fprintf(stderr, "built-date: %s\n", get_build_date().c_str());
    std::fprintf(stderr, "built-id:   %s\n", get_build_commit_id().c_str());
    std::fprintf(stderr, "abi-ver:    0x%016" PRIx64 "\n", get_svr_abi_version());
}

// The handlers capture c and params by reference, so params must outlive the parse that calls
// them. c is the cmdline_params member inside params.
void register_server_options(my_utils::CMDLineContext& ctx, common_params& params) {
    auto& o = ctx.options;
    cmdline_params_t& c = params.cmdline_params;
    // Setting halt_requested is what makes parse_cmdline report exit_requested after the version
    // is printed.
    o.push_back(flag("--version", "show version and build info", [](CMDLineTarget& t) {
        print_version_info();
        t.halt_requested = true;
    }));
    o.push_back(
        flag("--enable_stdio2file",
             "must be first position, redirect stdout/stderr to 'work-dir/logs/[stderr.log/stdout.log]'",
             [&c](CMDLineTarget&) { c.enable_stdio2file = true; }));
    o.push_back(text("--config", "api json config path",
                     [&c](CMDLineTarget&, const std::string& v) { c.config = v; }));
    o.push_back(text("--default_model_id", "defaultly load model-id, when start api.",
                     [&c](CMDLineTarget&, const std::string& v) { c.default_model_id_arg = v; }));
    o.push_back(text("--device", "api work on device, now support: cpu/gpu/dsp",
                     [&c](CMDLineTarget&, const std::string& v) { c.device = v; }));
    o.push_back(text("--backend", "api inference backend, now support: genie/llamacpp",
                     [&c](CMDLineTarget&, const std::string& v) { c.backend = v; }));
    o.push_back(text("--dbg_opt", "only used for debug, user shouldn't use it.",
                     [&c](CMDLineTarget&, const std::string& v) { c.dbg_opt = v; }));
    o.push_back(
        text("--llamacpp_extra_cmdlines",
             "only used for llamacpp backend. you can pass valid-json-file or valid-json-str. example: "
             "{\"extra_llamacpp_cmdlines\":[\"arg1\", \"arg1-val\", \"arg2\", \"arg2-val\" ... ...]}",
             [&c](CMDLineTarget&, const std::string& v) { c.llamacpp_extra_cmdlines = v; }));
    o.push_back(integer("--genie_log_level",
                        "GENIE_LOG_LEVEL_ERROR = 1, GENIE_LOG_LEVEL_WARN = 2,  GENIE_LOG_LEVEL_INFO = 3, "
                        "GENIE_LOG_LEVEL_VERBOSE = 4",
                        [&c](CMDLineTarget&, int v) { c.genie_log_level = v; }));
    o.push_back(text("--qnn_ver", "QNN version for pyrrow SDK: 236, 240, 248 (default: 248).",
                     [&c](CMDLineTarget&, const std::string& v) { c.qnn_ver = v; }));
    // Kept so old command lines still parse: the value is discarded with a warning and qnn_ver is
    // left unchanged.
    o.push_back(text(
        "--pyrrow_qnn_ver", "[DEPRECATED] Use --qnn_ver instead. This option is ignored and has no effect.",
        [](CMDLineTarget&, const std::string&) {
            std::fputs("WARNING: --pyrrow_qnn_ver is deprecated and ignored. Use --qnn_ver instead.\n",
                       stderr);
        }));
    // The board and id checks run when the option is handled during the parse. A rejected value
    // sets halt_requested instead of failing the parse.
    o.push_back(
        integer("--bind_fennic_npu_id",
                "Bind fennic NPU device ID. qcs9075 (soc_id=676): 0 or 1; sa8797p (soc_id=690): 0 only.",
                [&c](CMDLineTarget& t, int v) { arg_bind_fennic_npu_id(t, c, v); }));
    o.push_back(
        integer("--bind_pyrrow_npu_id",
                "Bind pyrrow NPU device ID. qcs9075 (soc_id=676): 0 or 1; sa8797p (soc_id=690): 0 only.",
                [&c](CMDLineTarget& t, int v) { arg_bind_pyrrow_npu_id(t, c, v); }));
    o.push_back(
        text("--bind_pyrrow_npu_core_ids",
             "Bind pyrrow NPU core IDs within the device (comma-separated). qcs9075 (soc_id=676): 0 only; "
             "sa8797p (soc_id=690): 0, 1, 2, 3.",
             [&c](CMDLineTarget& t, const std::string& v) { arg_bind_pyrrow_npu_core_ids(t, c, v); }));
    o.push_back(
        text("--bind_fennic_npu_core_ids",
             "Bind fennic NPU core IDs within the device (comma-separated). qcs9075 (soc_id=676): 0 only; "
             "sa8797p (soc_id=690): 0, 1, 2, 3.",
             [&c](CMDLineTarget& t, const std::string& v) { arg_bind_fennic_npu_core_ids(t, c, v); }));
    // The option is built separately so secret can be set before it is appended. Each occurrence
    // appends, so repeated --api_key options collect several keys.
    CMDLineOption key =
        text("--api_key",
             "API key for authentication (can be specified multiple times). When set, requests must "
             "include 'Authorization: Bearer <key>' header.",
             [&params](CMDLineTarget&, const std::string& v) { params.api_key.push_back(v); });
    key.secret = true;
    o.push_back(std::move(key));
    o.push_back(text("--spool_folder",
                     "folder on disk where request bodies and replies larger than a connection's buffer wait "
                     "(default: 'spool' beside the log folder).",
                     [&c](CMDLineTarget&, const std::string& v) { c.spool_folder = v; }));
}

// exit_requested is true only when the parse succeeded and a handler asked to exit or halt. Both
// --version and a rejected NPU binding can set it while the function still returns 0. A failed
// parse returns -1 with exit_requested false.
int parse_cmdline(int argc, char** argv, common_params& params, bool& exit_requested) {
    my_utils::CMDLineTarget target;
    // The parser gets a callback rather than a filled table, so the options are registered into
    // the context it supplies.
    const auto define = [&params](my_utils::CMDLineContext& ctx) { register_server_options(ctx, params); };
    const bool ok = my_utils::ArgumentParser(define, argc, argv, target);
    exit_requested = ok && (target.exit_requested || target.halt_requested);
    return ok ? 0 : -1;
}

}  // namespace zelmot::drovik
