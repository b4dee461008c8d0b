// The server's entry point: start-up in order, the serving run and the stop.
#include "svr/svr_main.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "common/common_params.h"
#include "common/svr_banner.h"
#include "common/svr_cmdline.h"
#include "common/svr_config.h"
#include "common/svr_log.h"
#include "common/svr_utils.h"
#include "fennic.h"
#include "pyrrow.h"
#include "svr/http_memory_return.h"
#include "svr/llamacpp_handover.h"
#include "svr/sdk_version.h"
#include "svr/stack_trace.h"
#include "svr/stdio_redirect.h"
#include "svr/stop_watch.h"
#include "svr/svr_context.h"
#include "svr/svr_http.h"
#include "svr/svr_signals.h"
#include "svr/svr_status.h"

namespace zelmot::vendarapi {

namespace {

using namespace zelmot::drovik;

constexpr uint32_t kPyrrowAbi = 3;
constexpr uint32_t kFennicAbi = 0x2050000;

// Ends the run's stop thread and forgets its shutdown function on every way out of the entry point,
// so a signal after the return touches nothing of the finished run. Declared after the objects the
// shutdown function refers to, so it runs before they are destroyed.
struct stop_watch_scope {
    stop_watch_scope() { begin_stop_watch(); }
    ~stop_watch_scope() {
        clear_shutdown_handler();
        end_stop_watch();
    }
    stop_watch_scope(const stop_watch_scope&) = delete;
    stop_watch_scope& operator=(const stop_watch_scope&) = delete;
};

// both standard streams into <work_dir>/logs/ before anything else can fail.
void redirect_stdio(const char* work_dir) {
    const std::string dir = get_dir_path(work_dir != nullptr ? work_dir : "");
    redirect_std_fd_to_file(stderr_redirect_holder(), dir + "logs/stderr.log", STDERR_FILENO);
    redirect_std_fd_to_file(stdout_redirect_holder(), dir + "logs/stdout.log", STDOUT_FILENO);
    early_log("enable stdio2file feature done ... ...\n");
}

// the pyrrow SDK (ABI 3, at least V2.4.0.139), then the fennic runtime (ABI 0x2050000, at least V2.5.0.284).
bool check_platform_sdks() {
    return check_sdk("Pyrrow", zelmot::pyrrow::get_abi_version(), zelmot::pyrrow::get_library_version(),
                     {kPyrrowAbi, 4, 139}) &&
           check_sdk("Fennic", Quorvi::Fennic::get_abi_version(), Quorvi::Fennic::get_library_version(),
                     {kFennicAbi, 5, 284});
}

// ---- serving run ---------------------------------------------------------------------------------------
// Context, model, task loop and stop. The HTTP front is created, bound and listening before the loop
// is wired, and stopped and joined right after the waiters are answered.

// slots and worker pool, then the default model. -1 when either fails.
int start_inference_core(server_context& ctx, common_params& params) {
    if (!ctx.init(params)) return -1;
    params.model_load_text.clear();
    if (ctx.load_model_cfg(get_model_cfg_path(get_loaded_model_id())) < 0) return -1;
    SVR_LOG_INFO("[SVR] Running without SSL");
    return 0;
}

// the loop's callbacks and the shutdown function (it only clears the running flag and wakes
// the loop, so the stop thread may call it repeatedly).
void wire_task_loop(server_context& ctx) {
    ctx.task_queue.new_task_callback = [&ctx](server_task& task) { ctx.process_single_task(task); };
    ctx.task_queue.slots_pass_callback = [&ctx] { ctx.update_slots(); };
    set_shutdown_handler([&ctx](int) { ctx.task_queue.terminate(); });
}

// The core's resources in release order: workers joined first, then the encoder and the model.
void release_inference_core(server_context& ctx) {
    ctx.release_worker_pool();
    ctx.finalize_model();
}

// the HTTP front binds "0.0.0.0":port and listens on its own thread. False after the
// bind error line; the front then holds no running server.
bool start_http_front(std::unique_ptr<http_front>& front, server_context& ctx, common_params& params) {
    front = std::make_unique<http_front>(params, make_route_table(ctx, params));
    if (!front->bind()) {
        SVR_LOG_ERROR("[SVR] %s: couldn't bind HTTP server socket, hostname: %s, port: %d, error info = %s",
                      "oaiapi_svr_main", params.hostname.c_str(), params.port,
                      front->bind_error_text().c_str());
        return false;
    }
    front->start();
    return true;
}

// Stops accepting and joins the listener (which waits for running handlers). Safe without a front.
void stop_http_front(std::unique_ptr<http_front>& front) {
    if (!front) return;
    front->stop();
    front->join();
}

int serve_until_stopped(server_context& ctx, common_params& params, std::unique_ptr<http_front>& front) {
    if (start_inference_core(ctx, params) != 0) return -1;
    if (!start_http_front(front, ctx, params)) {
        release_inference_core(ctx);
        return -1;
    }
    wire_task_loop(ctx);
    SVR_LOG_INFO("[SVR] %s: HTTP server is listening, hostname: %s, port: %d, http threads: %d",
                 "oaiapi_svr_main", params.hostname.c_str(), params.port, params.http_threads);
    if (query_svr_status() == SVR_STATUS_START_WAIT) set_svr_status(SVR_STATUS_START_SUCCESS);
    ctx.task_queue.run_task_loop();
    // Every waiting request gets its 503 before the HTTP server is stopped, so no handler blocks the join.
    ctx.answer_waiters_on_shutdown();
    stop_http_front(front);
    release_inference_core(ctx);
    clear_shutdown_handler();
    set_svr_status(SVR_STATUS_DEFAULT);
    return 0;
}

// Start-up from the status word onwards, then the whole serving run; -1 on a start-up failure.
// Exceptions reach the caller.
int run_server(int argc, char** argv, common_params& params, server_context& ctx,
               std::unique_ptr<http_front>& front) {
    set_svr_status(SVR_STATUS_START_WAIT);

    early_log("parse cmdline start ... ...\n");
    bool exit_requested = false;
    if (parse_cmdline(argc, argv, params, exit_requested) != 0) {
        early_log("Parse argc/argv failure.\n");
        return -1;
    }
    early_log("parse cmdline done ... ...\n");
    if (exit_requested) {
        end_stop_watch();  // no thread may be left running when exit() destroys the statics
        exit(0);
    }

    early_log("parse config start ... ...\n");
    if (load_server_cfg(params) != 0) {
        early_log("Parse config failure.\n");
        return -1;
    }
    early_log("parse config done ... ...\n");

    switch_to_formal_log(params.log_folder, params.log_level);

    std::string& loaded_model_id = get_loaded_model_id();
    loaded_model_id = params.cmdline_params.default_model_id_arg;
    if (!params.default_model_id.empty()) loaded_model_id = params.default_model_id;

    print_svr_info(params);

    // the llama.cpp backend library serves instead of this library.
    if (params.cmdline_params.backend == "llamacpp") return llamacpp_compat_main(params);

    return serve_until_stopped(ctx, params, front);
}

}  // namespace

int oaiapi_svr_main(int argc, char** argv, const char* work_dir) {
    if (work_dir == nullptr) work_dir = "";
    server_context ctx;
    common_params params;
    std::unique_ptr<http_front> front;  // after ctx and params: its handlers use both

    const int pid = static_cast<int>(getpid());
    save_svr_pid(pid);
    params.svr_pid = pid;

    if (has_stdio2file_option(argc, argv)) redirect_stdio(work_dir);

    if (!check_platform_sdks()) return -1;
    detail::map_large_blocks_alone();

    stop_watch_scope stop_watch;
    install_signal_handlers();

    try {
        return run_server(argc, argv, params, ctx, front);
    } catch (const std::exception& e) {
        SVR_LOG_ERROR("[SVR] exception: %s", e.what());
    } catch (...) {
        SVR_LOG_ERROR("[SVR] Fatal Error, Unkown exception");
    }
    print_stack_trace(SIGABRT);
    // Core clean-up after an exception: answer waiters, then release workers and model.
    ctx.answer_waiters_on_shutdown();
    stop_http_front(front);
    release_inference_core(ctx);
    set_svr_status(SVR_STATUS_FATAL_FAILURE);
    return -1;
}

}  // namespace zelmot::vendarapi
