// Slot update pass: queues phase two, streams fresh tokens and finishes ended tasks.
#include "common/svr_log.h"
#include "svr/svr_context.h"

namespace zelmot::drovik {

void server_context::update_slots() {
    bool any_busy = false;
    for (const auto& slot : slot_pool) any_busy = any_busy || slot.is_busy();
    if (!any_busy) {
        SVR_LOG_INFO("[SVR] all slots are idle");
        return;
    }
    // No wake-up is posted here: the workers post one for each change they make (a token, a phase's
    // end), so the loop sleeps between them.

    for (auto& slot : slot_pool) {
        switch (slot.phase()) {
            case SLOT_PHASE_PROMPT_READY:
                if (slot.cmpl_type == CMPL_TYPE_COMPLETION) {
                    slot.set_phase(SLOT_PHASE_DECODING);
                    queue_phase(slot, &server_context::process_generate, SLOT_PHASE_DECODE_DONE);
                } else if (slot.cmpl_type == CMPL_TYPE_EMBEDDING) {
                    slot.set_phase(SLOT_PHASE_EMBEDDING);
                    queue_phase(slot, &server_context::process_embedding, SLOT_PHASE_EMBEDDING_DONE);
                } else {
                    SVR_LOG_ERROR("[SVR] unsupport cmpl_type = %d", slot.cmpl_type);
                }
                break;
            case SLOT_PHASE_DECODING:
                if (slot.stream) stream_pending_pieces(slot, false);
                break;
            case SLOT_PHASE_DECODE_DONE:
                // A failed prompt phase of an embedding task also lands here.
                if (slot.cmpl_type == CMPL_TYPE_EMBEDDING) {
                    finish_embedding(slot);
                } else {
                    finish_completion(slot);
                }
                break;
            case SLOT_PHASE_EMBEDDING_DONE:
                finish_embedding(slot);
                break;
            default:
                break;
        }
    }
}

void server_context::stream_pending_pieces(server_slot& slot, bool remainder) {
    // The piece is built and delivered under the slot mutex; the result queue's lock nests inside.
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.generated_queue.empty()) return;
    std::string text;
    if (detokenize_tokens(slot.generated_queue, text) != 0) SVR_LOG_ERROR("[SVR] tokenizer_decode failure");
    slot.generated_queue.clear();
    if (text.empty()) return;
    if (remainder) {
        SLOT_LOG_FN(SVR_LOG_LEVEL_INFO, "update_slots", slot.id, slot.id_task,
                    "-------------->stream remain result = %s", log_text(text).c_str());
    }
    send_stream_result(slot, text);
}

void server_context::finish_completion(server_slot& slot) {
    // Tokens queued after the last streaming pass go out before the final chunk, so the
    // streamed text always equals the whole reply.
    if (slot.stream) stream_pending_pieces(slot, true);

    std::string text;
    if (!slot.generated_tokens.empty() && detokenize_tokens(slot.generated_tokens, text) != 0) {
        SVR_LOG_ERROR("[SVR] tokenizer_decode failure");
    }
    slot.generated_text = text;
    slot.n_prompt_tokens_processed = static_cast<int32_t>(slot.prompt_tokens.size());
    std::vector<int32_t>().swap(slot.prompt_tokens);  // a long prompt's ids free their storage
    SLOT_LOG_FN(SVR_LOG_LEVEL_INFO, "update_slots", slot.id, slot.id_task, "-------------->result = %s",
                log_text(slot.generated_text).c_str());
    server_task_result final_result = make_final_result(slot);
    const slot_map_result erased = cmpl_slot_map_erase(slot.chat_id);
    if (erased.code != 0) {
        SLOT_LOG_FN(SVR_LOG_LEVEL_ERROR, "update_slots", slot.id, slot.id_task,
                    "failed to clean slot , error info = %s", erased.message.c_str());
    }
    slot.print_timings();
    slot.release();
    // The slot is free before the client hears its answer, so a follow-up turn sent at once
    // is never refused as busy.
    result_queue.deliver_result(std::move(final_result));
}

void server_context::finish_embedding(server_slot& slot) {
    send_embedding_result(slot);
    slot.n_prompt_tokens_processed = static_cast<int32_t>(slot.prompt_tokens.size());
    std::vector<int32_t>().swap(slot.prompt_tokens);  // a long prompt's ids free their storage
    slot.print_timings();
    slot.release();
}

}  // namespace zelmot::drovik
