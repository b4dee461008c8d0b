// In-process benchmark of the inference core over the stand-in engine (run by hand, see run.sh):
// 1. a 256-token whole completion at 20 ms per token: the server's wall time over the engine's time
//    (target at most 1.01);
// 2. streamed tokens per second reaching the request side with a zero-delay engine.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "murkel.h"
#include "pyrrow_testing.h"
#include "svr/svr_context.h"

namespace {

using namespace zelmot::drovik;
using nlohmann::ordered_json;
using clock_type = std::chrono::steady_clock;

// Owns a server context and the thread running its task loop. Construction loads a config and
// starts the loop; destruction stops it.
struct core_run {
    server_context ctx;
    std::thread loop;

    explicit core_run(const std::string& cfg_path) {
        ctx.init(common_params{});
        // A nonzero load result ends the whole process with status 1.
        if (ctx.load_model_cfg(cfg_path) != 0) {
            std::fprintf(stderr, "model load failed: %s\n", cfg_path.c_str());
            std::exit(1);
        }
        // Both callbacks are set before the loop thread starts. The constructor then spins until
        // the queue reports running, so tasks are posted only to a running loop.
        ctx.task_queue.new_task_callback = [this](server_task& t) { ctx.process_single_task(t); };
        ctx.task_queue.slots_pass_callback = [this] { ctx.update_slots(); };
        loop = std::thread([this] { ctx.task_queue.run_task_loop(); });
        while (!ctx.task_queue.is_running()) std::this_thread::yield();
    }
    // terminate comes first so run_task_loop can return and the join can finish. The waiter and
    // pool calls run only after the loop thread has ended.
    ~core_run() {
        ctx.task_queue.terminate();
        loop.join();
        ctx.answer_waiters_on_shutdown();
        ctx.release_worker_pool();
    }
    // Builds one completion task for the prompt "hi" and returns the id its results are collected
    // under. The task is registered as waited-for before it is posted.
    int32_t post(bool stream, const std::string& chat_id) {
        auto built = ctx.make_prompt_tasks({{"prompt", "hi"}, {"stream", stream}, {"conversation_turns", 1}},
                                           CMPL_TYPE_COMPLETION, chat_id);
        const int32_t id = built.tasks.at(0).id;
        ctx.result_queue.register_waiting_task(built.tasks);
        ctx.task_queue.post_task(std::move(built.tasks));
        return id;
    }
};

std::string write_cfg(const std::string& dir, const std::string& name, double delay_ms, int reply_length) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << ordered_json{
        {"dialog", ordered_json::object()},
        {"standin",
         {{"context_size", 65536},
          {"token_delay_ms", delay_ms},
          {"reply_length",
           reply_length}}}}.dump();
    return path;
}

void whole_completion_overhead(const std::string& dir) {
    core_run core(write_cfg(dir, "slow.json", 20, 256));
    // Clearing the records first makes the decode count below belong to this completion alone.
    zelmot::pyrrow::testing::clear_records();
    const auto start = clock_type::now();
    const int32_t id = core.post(false, "chatcmpl-bench-whole");
    ordered_json payload;
    core.ctx.collect_task_results(
        {id}, [&](std::vector<server_task_result>& r) { payload = r.at(0).payload; },
        [](const ordered_json& e) { std::fprintf(stderr, "%s\n", e.dump().c_str()); });
    // Wall time spans from before the post to the collected payload, so it includes task building,
    // queueing and result delivery.
    const double wall_ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    // The engine's own time as the phases measure it around its calls (a sleep overshoots its 20 ms,
    // so decode count x 20 ms would understate it); the nominal figure is shown beside it.
    const double nominal_ms = double(zelmot::pyrrow::testing::get_call_counts().decodes) * 20.0;
    const auto& timings = payload.at("timings");
    // Engine time is prompt_ms plus predicted_ms from the payload. For example, wall 5250 ms over
    // engine 5200 ms prints 1.0096, within the target.
    const double engine_ms = timings.at("prompt_ms").get<double>() + timings.at("predicted_ms").get<double>();
    // The printed token figure is the length of the reply content in characters.
    std::printf(
        "whole completion: %zu tokens, wall %.1f ms, engine %.1f ms (nominal %.1f ms), "
        "wall/engine %.4f (target <= 1.01)\n",
        payload.at("content").get<std::string>().size(), wall_ms, engine_ms, nominal_ms, wall_ms / engine_ms);
}

void streamed_tokens_per_second(const std::string& dir) {
    const int reply = 20000;
    // A zero delay leaves the core rather than the engine to bound the streaming rate.
    core_run core(write_cfg(dir, "fast.json", 0, reply));
    for (int run = 0; run < 3; ++run) {
        const auto start = clock_type::now();
        // Each of the three runs posts under its own chat id.
        const int32_t id = core.post(true, "chatcmpl-bench-stream-" + std::to_string(run));
        size_t chars = 0;
        size_t pieces = 0;
        core.ctx.stream_task_results(
            {id},
            [&](const server_task_result& r) {
                chars += r.payload.at("content").get<std::string>().size();
                // The final result adds its characters but is not counted as a piece.
                pieces += r.is_final ? 0 : 1;
                return true;
            },
            [](const ordered_json&) {});
        // The waiter is unregistered by hand after each stream, before the next run posts.
        core.ctx.result_queue.unregister_waiting_tasks({id});
        const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        std::printf("streamed: %zu tokens in %zu pieces, %.3f s, %.0f tokens/s\n", chars, pieces, seconds,
                    double(chars) / seconds);
    }
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/drovik_core_bench_XXXXXX";
    // mkdtemp replaces the X's and creates the directory where the configs are written.
    const std::string dir = mkdtemp(tmpl);
    Quorvi::Murkel::mrklger("core_bench", dir + "/bench", 2);
    Quorvi::Murkel::mrkl_set_log_level("core_bench", Quorvi::Murkel::LOG_LEVEL_ERROR);
    Quorvi::Murkel::mrkl_set_console_level(Quorvi::Murkel::LOG_LEVEL_FATAL);
    whole_completion_overhead(dir);
    streamed_tokens_per_second(dir);
    return 0;
}
