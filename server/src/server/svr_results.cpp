// Result builders: error, partial, final and embedding results delivered to the result queue.
#include "common/svr_log.h"
#include "svr/svr_context.h"

namespace zelmot::drovik {

using ordered_json = nlohmann::ordered_json;

namespace {

// OpenAI-compatible requests also count the tokens and name the model they asked for.
void add_oaicompat_fields(const server_slot& slot, int32_t decoded, ordered_json& payload) {
    if (slot.oaicompat) {
        payload["oaicompat_token_ctr"] = decoded;
        payload["model"] = slot.oaicompat_model;
    }
}

// One result of the slot's task, counted as sent.
server_task_result make_slot_result(server_slot& slot, ordered_json payload, bool is_final) {
    server_task_result result;
    result.task_id = slot.id_task;
    result.payload = std::move(payload);
    result.is_final = is_final;
    slot.sent_response_idx += 1;
    return result;
}

// The members that close a final or embedding result, in their wire order.
void add_end_fields(const server_slot& slot, ordered_json& payload) {
    payload["index"] = slot.index;
    payload["stop_reason"] = slot.stop_reason;
    payload["stop_on_error"] = slot.stop_on_error;
    payload["sent_response_idx"] = slot.sent_response_idx;
    payload["last_response_to_send"] = slot.last_response_to_send;
}

// Hands one slot result to the queue and counts it as sent.
void deliver_slot_result(server_result_queue& queue, server_slot& slot, ordered_json payload, bool is_final) {
    queue.deliver_result(make_slot_result(slot, std::move(payload), is_final));
}

}  // namespace

void server_context::send_task_error(int32_t task_id, const std::string& message, reply_error_kind kind) {
    SVR_LOG_INFO("[SVR] task id = %d, error: %s", task_id, message.c_str());
    server_task_result result;
    result.task_id = task_id;
    result.payload = build_error_object(message, kind, "");
    result.is_error = true;
    result_queue.deliver_result(std::move(result));
}

void server_context::send_stream_result(server_slot& slot, const std::string& piece) {
    const int32_t decoded = slot.n_decoded.load(std::memory_order_acquire);
    // While the generation runs the worker may be writing the end fields: a piece then reports
    // "not ended" without reading them. Once the phase says done they are stable.
    const bool ended = slot.phase() == SLOT_PHASE_DECODE_DONE;
    static const std::string no_reason;
    ordered_json payload;
    payload["content"] = piece;
    payload["stop"] = false;
    payload["id_slot"] = slot.id;
    payload["multimodal"] = false;
    payload["index"] = slot.index;
    payload["stopped_eos"] = ended && slot.stopped_eos;
    payload["stopped_word"] = slot.stopped_word;
    payload["stopped_limit"] = slot.stopped_limit;
    payload["tokens_predicted"] = decoded;
    payload["tokens_evaluated"] = slot.n_prompt_tokens;
    payload["stop_reason"] = ended ? slot.stop_reason : no_reason;
    payload["stop_on_error"] = ended && slot.stop_on_error;
    payload["sent_response_idx"] = slot.sent_response_idx;
    payload["last_response_to_send"] = ended && slot.last_response_to_send;
    add_oaicompat_fields(slot, decoded, payload);
    deliver_slot_result(result_queue, slot, std::move(payload), false);
}

server_task_result server_context::make_final_result(server_slot& slot) {
    const int32_t decoded = slot.n_decoded.load(std::memory_order_acquire);
    ordered_json timings = slot.timings_to_json();
    ordered_json payload;
    payload["content"] = slot.stream ? std::string() : slot.generated_text;
    payload["id_slot"] = slot.id;
    payload["stop"] = true;
    payload["model"] = svr_params.result_model_name;
    payload["tokens_predicted"] = decoded;
    payload["tokens_evaluated"] = slot.n_prompt_tokens;
    // The slot needs its prompt no more: the result takes it instead of a copy.
    payload["prompt"] = std::move(slot.prompt);
    payload["has_new_line"] = slot.has_new_line;
    payload["truncated"] = slot.truncated;
    payload["stopped_eos"] = slot.stopped_eos;
    payload["stopped_word"] = slot.stopped_word;
    payload["stopped_limit"] = slot.stopped_limit;
    payload["stopping_word"] = slot.stopping_word;
    payload["tokens_cached"] = slot.n_past;
    payload["timings"] = std::move(timings);
    add_end_fields(slot, payload);
    add_oaicompat_fields(slot, decoded, payload);
    return make_slot_result(slot, std::move(payload), true);
}

void server_context::send_embedding_result(server_slot& slot) {
    if (slot.stop_on_error) {
        // The output buffer holds nothing valid for this task: answer with an error, never numbers.
        send_task_error(slot.id_task, slot.stop_reason, ERROR_KIND_SERVER);
        slot.sent_response_idx += 1;
        return;
    }
    ordered_json vector = ordered_json::array();
    const float* values = static_cast<const float*>(embedding_output.data);
    if (values != nullptr) {
        for (uint32_t i = 0; i < embedding_size; ++i) vector.push_back(double(values[i]));
    }
    ordered_json payload;
    payload["embedding"] = ordered_json::array({std::move(vector)});
    payload["id_slot"] = slot.id;
    payload["stop"] = true;
    payload["model"] = slot.model;
    payload["tokens_evaluated"] = slot.n_prompt_tokens;
    payload["prompt"] = std::move(slot.prompt);
    add_end_fields(slot, payload);
    deliver_slot_result(result_queue, slot, std::move(payload), true);
}

}  // namespace zelmot::drovik
