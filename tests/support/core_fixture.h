// Test helper for the inference core: fixture model configurations, a log reader and a server
// context whose real task loop runs on its own thread over the stand-in engine.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "common/svr_config.h"
#include "murkel.h"
#include "murkel_testing.h"
#include "pyrrow_testing.h"
#include "support/temp_dir.h"
#include "svr/svr_context.h"

namespace core_test {

using nlohmann::ordered_json;
using namespace zelmot::drovik;

// A temporary folder removed with the object.
class temp_dir {
  public:
    temp_dir() : path_(drovik_test::make_temp_dir("drovik_core_")) {}
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    // Writes text to name inside the folder and returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        const std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

  private:
    std::string path_;
};

// An LLM configuration for the stand-in with the given "standin" block.
inline ordered_json llm_cfg(ordered_json standin = ordered_json::object()) {
    if (standin.is_null()) standin = ordered_json::object();
    return ordered_json{{"backend_type", "genie"},
                        {"model_type", "llm"},
                        {"model", {{"path", {"m.bin"}}}},
                        {"standin", std::move(standin)}};
}

// An embedding-model configuration for the stand-in.
inline ordered_json embedding_cfg(ordered_json standin = ordered_json::object()) {
    if (standin.is_null()) standin = ordered_json::object();
    return ordered_json{{"backend_type", "genie"},
                        {"model_type", "embedding"},
                        {"embedding_model", {{"path", {"e.bin"}}}},
                        {"standin", std::move(standin)}};
}

// The process log while a reader lives: murkel's default logger writes every line at info level and
// above to a file in a temporary folder, and the console shows fatal lines only, to keep test output
// readable. Readers may nest (test thread only); the last one to go returns murkel to a fresh process's
// state and removes the folder, so the next test finds no logger.
class log_reader {
  public:
    log_reader() {
        shared_log& log = shared();
        if (log.readers++ == 0) log.folder = make_logger();
        path_ = log.folder + "/core.log";
        mark();
    }
    ~log_reader() {
        shared_log& log = shared();
        if (--log.readers > 0) return;
        Quorvi::Murkel::testing::reset();
        std::error_code ec;
        std::filesystem::remove_all(log.folder, ec);
    }
    log_reader(const log_reader&) = delete;
    log_reader& operator=(const log_reader&) = delete;

    // Forgets everything logged so far.
    void mark() { offset_ = size(); }
    // Lines logged since the last mark.
    std::string since_mark() const {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

  private:
    struct shared_log {
        int readers = 0;
        std::string folder;
    };
    static shared_log& shared() {
        static shared_log log;
        return log;
    }
    // The logger of the first reader; the first logger created is murkel's default one.
    static std::string make_logger() {
        const std::string folder = drovik_test::make_temp_dir("drovik_core_log_");
        EXPECT_FALSE(Quorvi::Murkel::is_logger_exists("core_test")) << "a logger left by an earlier test";
        Quorvi::Murkel::mrklger("core_test", folder + "/core", 2);
        Quorvi::Murkel::mrkl_set_console_level(Quorvi::Murkel::LOG_LEVEL_FATAL);
        return folder;
    }
    uint64_t size() const {
        std::error_code ec;
        const auto n = std::filesystem::file_size(path_, ec);
        return ec ? 0 : n;
    }
    std::string path_;
    uint64_t offset_ = 0;
};

// A loaded server context with its task loop running on a thread, as the entry point runs it.
class running_core {
  public:
    explicit running_core(const ordered_json& cfg, common_params params = {}) {
        cfg_path_ = dir_.write("model.json", cfg.dump());
        EXPECT_TRUE(ctx.init(params));
        loaded = ctx.load_model_cfg(cfg_path_) == 0;
        EXPECT_TRUE(loaded);
        ctx.task_queue.new_task_callback = [this](server_task& task) { ctx.process_single_task(task); };
        ctx.task_queue.slots_pass_callback = [this] {
            ++passes;
            ctx.update_slots();
        };
        loop_ = std::thread([this] { ctx.task_queue.run_task_loop(); });
        while (!ctx.task_queue.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~running_core() { stop(); }

    // Ends the task loop, answers every waiter and joins the workers, in the entry point's order.
    void stop() {
        if (!loop_.joinable()) return;
        ctx.task_queue.terminate();
        loop_.join();
        ctx.answer_waiters_on_shutdown();
        zelmot::pyrrow::testing::hold_decode(false);
        ctx.release_worker_pool();
    }

    // Builds, registers and posts one completion task; returns its id.
    int32_t post_completion(ordered_json data, const std::string& chat_id) {
        if (!data.contains("conversation_turns")) data["conversation_turns"] = 1;
        prompt_tasks_result built = ctx.make_prompt_tasks(data, CMPL_TYPE_COMPLETION, chat_id);
        EXPECT_TRUE(built.ok) << built.status.message;
        const int32_t id = built.tasks.at(0).id;
        ctx.result_queue.register_waiting_task(built.tasks);
        ctx.task_queue.post_task(std::move(built.tasks));
        return id;
    }

    // Builds, registers and posts one embedding task as the embeddings endpoint does; returns its id.
    int32_t post_embedding(const std::string& input) {
        server_task task;
        task.id = ctx.task_queue.draw_task_id();
        task.chat_id = "not_set";
        task.cmpl_type = CMPL_TYPE_EMBEDDING;
        task.request_data = {
            {"model", "emb"}, {"input", input}, {"encoding_format", "float"}, {"index", 0}, {"id_slot", -1}};
        const int32_t id = task.id;
        ctx.result_queue.register_waiting_id(id);
        std::vector<server_task> tasks;
        tasks.push_back(std::move(task));
        ctx.task_queue.post_task(std::move(tasks));
        return id;
    }

    // Waits for the single result of one task (whole reply) and stops waiting for it.
    server_task_result collect(int32_t id) {
        server_task_result out;
        ctx.collect_task_results(
            {id}, [&](std::vector<server_task_result>& results) { out = std::move(results.at(0)); },
            [&](const ordered_json& error) {
                out.payload = error;
                out.is_error = true;
            });
        ctx.result_queue.unregister_waiting_tasks({id});
        return out;
    }

    // Waits until every slot is idle and the loop has drained its queue.
    void wait_idle() {
        for (int i = 0; i < 10000; ++i) {
            if (ctx.is_all_slots_idle()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "slots stayed busy";
    }

    server_context ctx;
    bool loaded = false;
    std::atomic<int> passes{0};  // slot passes the loop has run

  private:
    temp_dir dir_;
    std::string cfg_path_;
    std::thread loop_;
};

// Polls cond every millisecond for up to ten seconds.
template <typename F>
bool eventually(F cond) {
    for (int i = 0; i < 10000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace core_test
