// Slot reset and release, the generated-token queue and the slot's timings.
#include "svr/svr_slot.h"

#include "common/svr_log.h"

namespace zelmot::drovik {

// Returns the per-task state to its starting values. n_decoded and generation_permit are atomics
// written with release order because other threads read them. generated_queue is cleared under the
// mutex because push_generated and take_generated_queue lock that same mutex.
void server_slot::reset() {
    SLOT_LOG_FN(SVR_LOG_LEVEL_DEBUG, "reset", id, id_task, "%s", "");
    n_prompt_tokens = 0;
    n_decoded.store(0, std::memory_order_release);
    generated_text.clear();
    has_new_line = false;
    truncated = false;
    stopped_eos = false;
    stopped_word = false;
    stopped_limit = false;
    stopping_word.clear();
    n_past = 0;
    cmpl_type = 0;
    max_completion_tokens = -1;
    generation_permit.store(false, std::memory_order_release);
    chat_id.clear();

    stop_reason.clear();
    stop_on_error = false;
    sent_response_idx = 0;
    last_response_to_send = false;

    {
        std::lock_guard<std::mutex> lock(mutex);
        generated_queue.clear();
    }
    generated_tokens.clear();
    prompt_tokens.clear();

    vlm_image.reset();
    conversation_turns = 0;
    vlm_starting_round = true;
}

// An idle slot returns at once, so a repeated release calls release_callback only once per busy
// period. The phase is already idle when the callback receives the slot id.
void server_slot::release() {
    if (phase() == SLOT_PHASE_IDLE) return;
    SLOT_LOG_FN(SVR_LOG_LEVEL_INFO, "release", id, id_task, "stop processing: n_past = %d, truncated = %d",
                n_past, truncated ? 1 : 0);
    generated_tokens.clear();
    set_phase(SLOT_PHASE_IDLE);
    t_token_generation = 0;
    release_callback(id);
}

// The phase is set before the wake-up, so whatever the wake-up triggers already reads the new
// value.
void server_slot::end_phase(int32_t value) {
    set_phase(value);
    if (wake_callback) wake_callback();
}

// generated_queue, locked, holds tokens not yet streamed; generated_tokens keeps the whole output
// for the final text. Only streaming slots wake on each token, while non-streaming ones wait for
// end_phase.
void server_slot::push_generated(int32_t token) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        generated_queue.push_back(token);
    }
    generated_tokens.push_back(token);
    if (stream && wake_callback) wake_callback();
}

// The swap empties the queue and returns its contents in one locked step, so no token is lost or
// taken twice.
std::vector<int32_t> server_slot::take_generated_queue() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int32_t> taken;
    taken.swap(generated_queue);
    return taken;
}

namespace {
struct rates {
    double per_token_ms = 0;
    double per_second = 0;
};

// A count of zero leaves per_token_ms at 0 and a time of zero leaves per_second at 0, so neither
// divides by zero. Example: 200 ms for 50 tokens gives 4 ms per token and 250 tokens per second.
rates rates_of(double ms, int32_t count) {
    rates r;
    if (count >= 1) r.per_token_ms = ms / double(count);
    if (ms > 0) r.per_second = 1000.0 / ms * double(count);
    return r;
}
}  // namespace

nlohmann::ordered_json server_slot::timings_to_json() const {
    const int32_t decoded = n_decoded.load(std::memory_order_acquire);
    const rates prompt_rates = rates_of(t_prompt_processing, n_prompt_tokens_processed);
    const rates gen_rates = rates_of(t_token_generation, decoded);
    nlohmann::ordered_json timings;
    timings["prompt_n"] = n_prompt_tokens_processed;
    timings["prompt_ms"] = t_prompt_processing;
    timings["prompt_per_token_ms"] = prompt_rates.per_token_ms;
    timings["prompt_per_second"] = prompt_rates.per_second;
    timings["predicted_n"] = decoded;
    timings["predicted_ms"] = t_token_generation;
    timings["predicted_per_token_ms"] = gen_rates.per_token_ms;
    timings["predicted_per_second"] = gen_rates.per_second;
    return timings;
}

void server_slot::print_timings() const {
    const int32_t decoded = n_decoded.load(std::memory_order_acquire);
    const rates p = rates_of(t_prompt_processing, n_prompt_tokens_processed);
    const rates g = rates_of(t_token_generation, decoded);
    // Type 0 logs prompt and generation timings, type 1 logs the prompt only with total equal to
    // the prompt time, and any other type logs nothing.
    if (cmpl_type == 0) {
        SLOT_LOG_FN(
            SVR_LOG_LEVEL_INFO, "print_timings", id, id_task,
            "\n\rprompt eval time = %10.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)"
            "\n\r       eval time = %10.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)"
            "\n\r      total time = %10.2f ms / %5d tokens\n",
            t_prompt_processing, n_prompt_tokens_processed, p.per_token_ms, p.per_second, t_token_generation,
            decoded, g.per_token_ms, g.per_second, t_prompt_processing + t_token_generation,
            n_prompt_tokens_processed + decoded);
    } else if (cmpl_type == 1) {
        SLOT_LOG_FN(
            SVR_LOG_LEVEL_INFO, "print_timings", id, id_task,
            "\n\rprompt eval time = %10.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)"
            "\n\r      total time = %10.2f ms / %5d tokens\n",
            t_prompt_processing, n_prompt_tokens_processed, p.per_token_ms, p.per_second, t_prompt_processing,
            n_prompt_tokens_processed);
    }
}

}  // namespace zelmot::drovik
