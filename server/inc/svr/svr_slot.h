// One inference slot: the task it serves, its phase word, generated tokens and generation permit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zelmot::drovik {

// Phase of a slot. The task loop moves it into the busy phases (1, 3, 5) and back to 0; the worker
// running a phase writes where that phase ended (2, 4 or 6, or the failure phase it was given).
enum slot_phase_value : int32_t {
    SLOT_PHASE_IDLE = 0,
    SLOT_PHASE_PROMPT_QUEUED = 1,
    SLOT_PHASE_PROMPT_READY = 2,
    SLOT_PHASE_DECODING = 3,
    SLOT_PHASE_DECODE_DONE = 4,
    SLOT_PHASE_EMBEDDING = 5,
    SLOT_PHASE_EMBEDDING_DONE = 6,
};

// One concurrent request's seat. Not movable: slots are addressed by pointer while serving.
// Hand-over rule: whoever passes the slot to the other thread writes every other field first and
// slot_phase last (release); the other side reads slot_phase first (acquire).
struct server_slot {
    std::string input;            // input text of an embedding task
    std::string encoding_format;  // "encoding_format" of an embedding task; not read later
    std::string model;            // requested model of an embedding task; echoed in its result

    std::string vlm_sys_prompt;
    std::string vlm_usr_prompt;
    std::unique_ptr<uint8_t[]> vlm_image;  // RGB pixels taken from the task; freed by reset
    uint64_t vlm_image_size = 0;
    bool vlm_starting_round = true;
    int32_t conversation_turns = 0;

    std::vector<int32_t> prompt_tokens;     // prompt ids from the prompt phase
    std::vector<int32_t> generated_queue;   // ids not yet streamed; guarded by mutex
    std::vector<int32_t> generated_tokens;  // every id generated for the task, in order
    std::mutex mutex;                       // guards generated_queue

    std::atomic<bool> generation_permit{false};  // cleared by a stop request; read before each decode
    std::string chat_id;                         // completion id; key in cmpl_slot_map
    std::string stop_reason;                     // why the task ended early
    bool stop_on_error = false;                  // ended by an error, a limit or a stop request
    uint32_t sent_response_idx = 0;              // results delivered for the task so far
    bool last_response_to_send = false;          // the generation has ended

    int32_t id = 0;        // position in slot_pool
    int32_t id_task = -1;  // bound task; kept after release until the next binding
    uint64_t index = 0;    // "index" of the task data; echoed in every result
    bool stream = true;    // results are streamed
    int32_t n_keep = 0;    // only logged
    std::atomic<int32_t> slot_phase{SLOT_PHASE_IDLE};
    int64_t t_last = -1;  // last-use time in ms (never recorded; the first idle slot wins)
    int32_t n_ctx_slot = 0;
    int32_t n_past = 0;
    std::atomic<int32_t> n_decoded{0};  // tokens generated for the task
    int32_t n_predict = -1;             // server maximum of generated tokens (not enforced here)
    int32_t n_prompt_tokens = 0;
    int32_t n_prompt_tokens_processed = 0;
    nlohmann::ordered_json prompt;  // the prompt, or the embedding input as a JSON string
    std::string generated_text;     // whole generation, decoded when the task ends
    int32_t cmpl_type = 0;
    bool has_new_line = false;
    bool truncated = false;
    bool stopped_eos = false;
    bool stopped_word = false;
    bool stopped_limit = false;
    bool oaicompat = false;
    std::string oaicompat_model;
    std::string stopping_word;
    float temperature = 1.0f;
    bool has_temperature = false;
    float top_p = 1.0f;
    bool has_top_p = false;
    int32_t top_k = 40;
    bool has_top_k = false;
    int32_t max_completion_tokens = -1;             // token limit of the task, -1 = none
    double t_prompt_processing = 0;                 // ms
    double t_token_generation = 0;                  // ms
    std::function<void(int32_t)> release_callback;  // called at release with the slot id
    std::function<void()> wake_callback;            // wakes the task loop to act on a change; set by init

    server_slot() = default;
    server_slot(const server_slot&) = delete;
    server_slot& operator=(const server_slot&) = delete;

    // Prepares the slot for a new task (loop thread; the slot is idle).
    void reset();
    // Ends the slot's task: phase 0, then release_callback. Does nothing on an idle slot.
    void release();
    // Phase with acquire order.
    int32_t phase() const { return slot_phase.load(std::memory_order_acquire); }
    // Publishes a phase with release order, after every field the other side will read.
    void set_phase(int32_t value) { slot_phase.store(value, std::memory_order_release); }
    // Publishes the phase a worker ended in and wakes the task loop to act on it (worker side).
    void end_phase(int32_t value);
    // True in every phase but idle.
    bool is_busy() const { return phase() != SLOT_PHASE_IDLE; }
    // Appends a generated id to the streamed queue (under the slot mutex) and to generated_tokens;
    // a streamed task wakes the task loop to send it.
    void push_generated(int32_t token);
    // Takes every queued id out of generated_queue (under the slot mutex).
    std::vector<int32_t> take_generated_queue();
    // Prompt and generation timings as the final result's "timings" object.
    nlohmann::ordered_json timings_to_json() const;
    // Logs the timings of the finished task.
    void print_timings() const;
};

}  // namespace zelmot::drovik
