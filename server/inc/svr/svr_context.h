// The inference core's state object: parameters, queues, slots, worker pool and the loaded model.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/common_params.h"
#include "common/svr_response.h"
#include "pyrrow.h"
#include "stopwatch.h"
#include "svr/model_backend.h"
#include "svr/svr_queue.h"
#include "svr/svr_slot.h"
#include "svr/svr_task.h"

namespace my_utils {
class ThreadPool;
}

namespace zelmot::drovik {

// Outcome of a completion-id map operation: code 0 on success, 1 with a message on failure.
using slot_map_result = my_utils::Result;

// Outcome of make_prompt_tasks.
struct prompt_tasks_result {
    std::vector<server_task> tasks;  // ids already drawn; empty on failure
    bool ok = false;
    slot_map_result status;  // code 1 and the message on failure
};

// Process-wide map from a completion id to the slot generating it (non-owning).
std::map<std::string, server_slot*>& get_cmpl_slot_map();
// Guards get_cmpl_slot_map(); hold it while touching a slot found there.
std::mutex& get_cmpl_slot_map_mutex();
// Adds chat_id -> slot; fails with "cmpl slt map exsit key = <id>" when present.
slot_map_result cmpl_slot_map_insert(const std::string& chat_id, server_slot* slot);
// Removes chat_id; fails with "cmpl slt map not exsit key = <id>" when absent.
slot_map_result cmpl_slot_map_erase(const std::string& chat_id);
// Clears the generation permit of the slot running chat_id; false when no slot runs it.
bool cmpl_slot_map_stop(const std::string& chat_id);

// Refusal of a request while a vision-language model serves another one (429).
inline constexpr const char* VLM_BUSY_MESSAGE =
    "VLM model only supports a single concurrent request. Please wait for the current VLM request to "
    "complete.";

// Results callback of collect_task_results: one result per id, in "index" order.
using results_callback = std::function<void(std::vector<server_task_result>&)>;
// Result callback of stream_task_results: false when the client is gone.
using result_callback = std::function<bool(const server_task_result&)>;
// Error callback: receives the error object (with "_http_status").
using error_callback = std::function<void(const nlohmann::ordered_json&)>;

// The one state object of the inference core. The entry point owns it; handlers get a reference.
// Threads: the task loop runs dispatch and the update pass; workers run the phases; HTTP threads
// use only the request-side operations, the queues and the read-only model facts.
struct server_context {
    common_params svr_params;  // full copy taken by init
    server_task_queue task_queue;
    server_result_queue result_queue;
    std::vector<server_slot> slot_pool;  // never resized after init
    std::unique_ptr<my_utils::ThreadPool> worker_pool;

    std::shared_ptr<zelmot::pyrrow::Context> model_context;
    uint32_t context_size = 0;       // tokens the model context holds
    uint32_t embedding_size = 0;     // floats per embedding row (VLM and embedding models)
    uint32_t image_token_count = 0;  // rows one image yields (VLM)
    vit_encoder_ptr vit_encoder{nullptr, nullptr};
    std::unique_ptr<zelmot::pyrrow::Tokenizer> tokenizer;
    std::unique_ptr<zelmot::pyrrow::Generator> generator;
    std::unique_ptr<zelmot::pyrrow::EmbeddingExtractor> extractor;
    zelmot::pyrrow::Tensor vlm_full_context_embedding{};  // VLM conversation cache
    zelmot::pyrrow::Tensor embedding_output{};            // embedding written by the embedding phase
    uint32_t vlm_cache_rows = 0;                          // cache rows in use
    std::deque<history_entry> conversation_history_offset_queue;
    std::mutex vlm_cache_mutex;  // guards the three above
    int32_t model_kind = MODEL_KIND_NONE;
    bool is_llm_model = false;
    std::atomic<bool> is_vlm_model{false};
    int32_t n_ctx_init = 1024;

    server_context();
    ~server_context();
    server_context(const server_context&) = delete;
    server_context& operator=(const server_context&) = delete;

    // Copies the parameters, creates the worker pool and the slots. False (logged) when the
    // worker pool cannot be created; start-up must then stop.
    bool init(const common_params& params);

    // Task loop callback: binds an inference task to a slot or defers it.
    void process_single_task(server_task& task);
    // Task loop callback: one pass over the slots (queue phases, stream pieces, finish tasks).
    void update_slots();

    // Delivers an error result for the task.
    void send_task_error(int32_t task_id, const std::string& message, reply_error_kind kind);
    // Delivers a partial result carrying piece (loop thread, slot mutex held).
    void send_stream_result(server_slot& slot, const std::string& piece);
    // Builds the final completion result from the slot (counted as sent); the caller delivers it.
    server_task_result make_final_result(server_slot& slot);
    // Delivers the embedding result, or a server_error result when the embedding failed.
    void send_embedding_result(server_slot& slot);

    // Builds the tasks of a completion request (ids drawn). Throws the JSON library's type error
    // when "conversation_turns" is missing or not a number.
    prompt_tasks_result make_prompt_tasks(nlohmann::ordered_json data, int32_t cmpl_type,
                                          const std::string& chat_id);
    // Admits a request's tasks in one step under the result lock: a vision-language model takes one
    // request at a time, then the pending-request limit (max_pending > 0), then the tasks' ids are
    // registered as waited for. Nothing when admitted; otherwise the 429 error object, nothing registered.
    std::optional<nlohmann::ordered_json> admit_tasks(const std::vector<server_task>& tasks,
                                                      int32_t max_pending);
    // Posts admitted tasks, waits for one result per task (on_results) or the first error (on_error),
    // then stops waiting for their ids. Blocks the calling HTTP thread.
    void run_admitted_tasks(std::vector<server_task>&& tasks, const results_callback& on_results,
                            const error_callback& on_error);
    // Stops waiting for the ids (their delivered results are dropped) and posts cancel tasks.
    void cancel_task_ids(const task_id_set& ids);
    // Waits for one result per id; calls on_results with them in index order, or on_error once.
    void collect_task_results(const task_id_set& ids, const results_callback& on_results,
                              const error_callback& on_error);
    // Hands results to on_result as they arrive until every id has its final result, an error
    // result arrives (on_error) or on_result returns false.
    void stream_task_results(const task_id_set& ids, const result_callback& on_result,
                             const error_callback& on_error);

    // Copies the request options into the slot, checks the prompt and queues the prompt phase.
    // False when the task was refused (its error result is delivered).
    bool launch_slot_with_task(server_slot& slot, server_task& task);

    // Worker phases; each ends by publishing its end phase and never lets an exception escape.
    void process_prompt(server_slot& slot);
    void process_generate(server_slot& slot);
    void process_embedding(server_slot& slot);

    // Loads the model of a configuration file; 0 or -1 (logged).
    int load_model_cfg(const std::string& cfg_path);
    // Releases the encoder and finalizes the generator/extractor; 0 or -1 (logged).
    int finalize_model();
    int tokenize_text(const std::string& text, std::vector<int32_t>& ids);
    int detokenize_tokens(const std::vector<int32_t>& ids, std::string& text);
    bool is_eot_or_eos(int32_t token);
    int get_n_past();
    uint32_t get_n_ctx() const { return context_size; }
    uint64_t get_embedding_row_bytes() const { return uint64_t(embedding_size) * 4; }
    uint32_t get_vit_out_embedding_element_num() const { return image_token_count; }
    int prefill_tokens(const std::vector<int32_t>& ids, int32_t& first_token);
    int prefill_embeddings(const zelmot::pyrrow::Tensor& rows, int32_t& first_token);
    int decode_token(int32_t& token);
    int convert_token_id_to_embeddings(const std::vector<int32_t>& ids, zelmot::pyrrow::Tensor& out);
    int append_decode_stage_embedding(const std::vector<int32_t>& ids);
    // True (logged) when every slot is idle.
    bool is_all_slots_idle();
    // True when a slot is busy; takes no lock and logs nothing.
    bool any_slot_busy() const;
    // Ends the slot's task with message: stop_on_error, last_response_to_send, stop_reason, then phase.
    void set_slot_error(server_slot& slot, const std::string& message, int32_t phase);

    // Shutdown, after the task loop has returned: withdraws every generation permit and answers
    // every waiting request (now or later) with an "unavailable_error" result.
    void answer_waiters_on_shutdown();
    // Deletes the worker pool (joins the workers); safe to call twice.
    void release_worker_pool();

  private:
    void queue_phase(server_slot& slot, void (server_context::*phase)(server_slot&), int32_t fail_phase);
    void finish_completion(server_slot& slot);
    void finish_embedding(server_slot& slot);
    void stream_pending_pieces(server_slot& slot, bool remainder);
    int generate_tokens(server_slot& slot);
    int load_vlm_parts(const nlohmann::ordered_json& vlm_model);
    void release_vlm_parts();
    // Vision-language input of one turn: image and prompt rows into the conversation cache; sets
    // turn_start to the turn's first row. -1 after set_slot_error.
    int prepare_vlm_turn(server_slot& slot, int32_t& turn_start);
    // The work of prepare_vlm_turn: empty on success, else the stop reason (the cache left unchanged).
    std::string fill_vlm_turn_rows(server_slot& slot, int32_t& turn_start);
};

}  // namespace zelmot::drovik
