// Slot launch: copies a completion task's options into its slot, checks the prompt, queues phase one.
#include "common/field_reader.h"
#include "common/svr_log.h"
#include "svr/svr_context.h"

namespace zelmot::drovik {

using ordered_json = nlohmann::ordered_json;

namespace {

// A non-object request has no members, so every optional field below is skipped for it.
bool has_member(const ordered_json& data, const char* key) { return data.is_object() && data.contains(key); }

// Takes the accepted prompt (possibly the single inner array) out of `prompt`; false when it is refused.
bool accept_prompt(ordered_json& prompt, ordered_json& accepted) {
    if (prompt.is_string()) {
        accepted = std::move(prompt);
        return true;
    }
    if (!prompt.is_array()) return false;
    const size_t n = prompt.size();
    // A one-element array holding a string is kept whole, as an array, not unwrapped.
    if (n == 1 && prompt[0].is_string()) {
        accepted = std::move(prompt);
        return true;
    }
    // Only the first element is tested here, so any array that starts with an integer is kept as
    // it is.
    if (n >= 1 && (prompt[0].is_number_integer())) {
        accepted = std::move(prompt);
        return true;
    }
    // A single nested array is unwrapped; for example [[1,2,3]] becomes [1,2,3]. The inner
    // elements are not checked.
    if (n == 1 && prompt[0].is_array()) {
        accepted = std::move(prompt[0]);
        return true;
    }
    // Two or more strings are accepted only if every element is a string. An empty array reaches
    // the final false.
    if (n > 1) {
        for (const auto& element : prompt) {
            if (!element.is_string()) return false;
        }
        accepted = std::move(prompt);
        return true;
    }
    return false;
}

}  // namespace

// Copies the request options into the slot, validates and moves the prompt, moves the image data,
// then queues process_prompt on the worker pool. It returns false after sending a task error, and
// in that case nothing is queued.
bool server_context::launch_slot_with_task(server_slot& slot, server_task& task) {
    const ordered_json& data = task.request_data;

    if (has_member(data, "__oaicompat")) {
        slot.oaicompat = true;
        slot.oaicompat_model = read_field_or_default(data, "model", "qwen2");
    } else {
        slot.oaicompat = false;
        slot.oaicompat_model.clear();
    }
    slot.stream = read_field_or_default<bool>(data, "stream", false);
    // Each has_* flag is set only when the member is present; generate_tokens passes a sampler
    // setting on only when its flag is set.
    if (has_member(data, "temperature")) {
        slot.temperature = read_field_or_default<float>(data, "temperature", 1.0f);
        slot.has_temperature = true;
    }
    if (has_member(data, "top_p")) {
        slot.top_p = read_field_or_default<float>(data, "top_p", 1.0f);
        slot.has_top_p = true;
    }
    if (has_member(data, "top_k")) {
        slot.top_k = read_field_or_default<int32_t>(data, "top_k", 40);
        slot.has_top_k = true;
    }
    if (has_member(data, "max_tokens")) {
        SVR_LOG_WARN("[SVR] 'max_tokens' is deprecated, please use 'max_completion_tokens' instead.\n");
        slot.max_completion_tokens = read_field_or_default<int32_t>(data, "max_tokens", -1);
    }
    // Read after max_tokens, so when a request has both fields, max_completion_tokens wins.
    if (has_member(data, "max_completion_tokens")) {
        slot.max_completion_tokens = read_field_or_default<int32_t>(data, "max_completion_tokens", -1);
    }

    if (!has_member(data, "prompt")) {
        send_task_error(task.id, "\"prompt\" must be provided", ERROR_KIND_INVALID_REQUEST);
        return false;
    }
    // The task is dropped after the launch: its prompt moves to the slot instead of being copied.
    ordered_json accepted;
    if (!accept_prompt(task.request_data["prompt"], accepted)) {
        send_task_error(task.id, "\"prompt\" must be a string, an array of strings or an array of integers",
                        ERROR_KIND_INVALID_REQUEST);
        return false;
    }
    // This check comes after the prompt has already been moved out of the request.
    if (!generator) {
        // An embedding model (or none) has no generator to run the completion on.
        send_task_error(task.id, "the loaded model does not support chat completions",
                        ERROR_KIND_INVALID_REQUEST);
        return false;
    }
    // Reached only after every check has passed, so a refused task never replaces the slot's
    // prompt.
    slot.prompt = std::move(accepted);

    slot.vlm_sys_prompt = task.vlm_sys_prompt;
    slot.vlm_usr_prompt = task.vlm_usr_prompt;
    // Swapping hands the image buffer to the slot without a copy; the task receives the slot's
    // previous buffer.
    slot.vlm_image.swap(task.vlm_image);
    slot.vlm_image_size = task.vlm_image_size;
    slot.vlm_starting_round = task.vlm_starting_round;
    slot.conversation_turns = task.conversation_turns;
    // The phase must be PROMPT_QUEUED before queueing, because process_prompt returns without
    // doing anything in any other phase. If the queued call fails, the slot ends at DECODE_DONE.
    slot.set_phase(SLOT_PHASE_PROMPT_QUEUED);
    queue_phase(slot, &server_context::process_prompt, SLOT_PHASE_DECODE_DONE);
    return true;
}

}  // namespace zelmot::drovik
