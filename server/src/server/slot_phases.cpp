// Worker phases of a slot: prompt tokenization, prefill and decoding, and embedding extraction.
#include <fmt/format.h>

#include "common/svr_log.h"
#include "stopwatch.h"
#include "svr/chat_request.h"
#include "svr/svr_context.h"

namespace zelmot::drovik {

namespace pyr = zelmot::pyrrow;

namespace {

// The prompt as logged: each run of image pads shown once with its length, cut and escaped as client
// text. Only the shown head of a long prompt is copied.
std::string display_prompt(const std::string& text) {
    // Once the output grows past LOG_TEXT_LIMIT the loop stops. The unread length, text.size() -
    // pos, goes to log_text. For example, "A" followed by three pads and then "B" is shown as "A",
    // the pad, "*3", then "B".
    std::string out;
    size_t pos = 0;
    while (pos < text.size() && out.size() <= LOG_TEXT_LIMIT) {
        if (text.compare(pos, kImagePad.size(), kImagePad) == 0) {
            size_t run = 0;
            // pos advances only by whole pads, so it never passes the end of the text, and the
            // compare at the end simply fails.
            while (text.compare(pos, kImagePad.size(), kImagePad) == 0) {
                pos += kImagePad.size();
                ++run;
            }
            out.append(kImagePad).append("*").append(std::to_string(run));
        } else {
            out += text[pos++];
        }
    }
    return log_text(out, text.size() - pos);
}

// Converts microseconds to milliseconds through float; for example, 1500 us gives 1.5.
double elapsed_ms(const my_utils::Stopwatch& watch) { return double(float(watch.elapsed_us()) / 1000.0f); }

}  // namespace

// Runs only from PROMPT_QUEUED. It tokenizes the prompt text, resets the counters and ends at
// PROMPT_READY. Any exception instead ends the slot at DECODE_DONE, with stop_on_error and
// last_response_to_send set so that a final error reply goes out.
void server_context::process_prompt(server_slot& slot) {
    if (slot.phase() != SLOT_PHASE_PROMPT_QUEUED) return;
    try {
        // A prompt that is no text fails with the JSON library's own type error; a text is not copied.
        if (!slot.prompt.is_string()) (void)slot.prompt.get<std::string>();
        const std::string& text = slot.prompt.get_ref<const std::string&>();
        SLOT_LOG(SVR_LOG_LEVEL_INFO, slot.id, slot.id_task, "tokenizing prompt, len = %ld",
                 (long)text.size());
        SLOT_LOG(SVR_LOG_LEVEL_INFO, slot.id, slot.id_task,
                 "-------------->coversation turn = %d,  promot = %s", slot.conversation_turns,
                 display_prompt(text).c_str());
        // A tokenizer failure is only logged; the phase still ends as ready with whatever tokens
        // are in prompt_tokens.
        if (tokenize_text(text, slot.prompt_tokens) != 0) {
            SLOT_LOG(SVR_LOG_LEVEL_ERROR, slot.id, slot.id_task, "%s", "tokenizer_encode failure");
        }
        slot.n_prompt_tokens = static_cast<int32_t>(slot.prompt_tokens.size());
        slot.n_past = 0;
        // Replaces the per-slot share set in init with the whole context size.
        slot.n_ctx_slot = static_cast<int32_t>(context_size);
        SLOT_LOG(SVR_LOG_LEVEL_INFO, slot.id, slot.id_task,
                 "prompt tokenized, n_ctx_slot = %d, n_keep = %d, n_prompt_tokens = %d", slot.n_ctx_slot,
                 slot.n_keep, slot.n_prompt_tokens);
        slot.n_prompt_tokens_processed = 0;
        slot.end_phase(SLOT_PHASE_PROMPT_READY);
    } catch (const std::exception& e) {
        SLOT_LOG(SVR_LOG_LEVEL_ERROR, slot.id, slot.id_task, "process_prompt exception: %s", e.what());
        slot.stop_on_error = true;
        slot.last_response_to_send = true;
        slot.stop_reason = std::string("process_prompt exception: ") + e.what();
        slot.end_phase(SLOT_PHASE_DECODE_DONE);
    } catch (...) {
        SLOT_LOG(SVR_LOG_LEVEL_ERROR, slot.id, slot.id_task, "%s", "process_prompt unknown exception");
        slot.stop_on_error = true;
        slot.last_response_to_send = true;
        slot.stop_reason = "process_prompt unknown exception";
        slot.end_phase(SLOT_PHASE_DECODE_DONE);
    }
}

// A return of 0 means generation ended at an end token and is marked as an EOS stop here. On -1,
// set_slot_error has already ended the slot.
void server_context::process_generate(server_slot& slot) {
    try {
        if (generate_tokens(slot) == 0) {
            slot.last_response_to_send = true;
            slot.stopped_eos = true;
            slot.end_phase(SLOT_PHASE_DECODE_DONE);
        }
    } catch (const std::exception& e) {
        set_slot_error(slot, fmt::format("process_generate exception: {}", e.what()), SLOT_PHASE_DECODE_DONE);
    } catch (...) {
        set_slot_error(slot, "process_generate unknown exception", SLOT_PHASE_DECODE_DONE);
    }
}

// Runs the generation; 0 when it ended at an end token, -1 after set_slot_error.
int server_context::generate_tokens(server_slot& slot) {
    // Every failure path ends the slot at DECODE_DONE and returns -1.
    auto fail = [&](const std::string& message) {
        set_slot_error(slot, message, SLOT_PHASE_DECODE_DONE);
        return -1;
    };
    if (!generator) return fail("the loaded model has no generator");

    // The first turn of a conversation resets the generator. For a VLM model it also empties the
    // cached embedding rows and the turn history, under the cache mutex.
    if (slot.conversation_turns == 1) {
        if (generator->reset(nullptr) != 0) return fail("pyrrow_llm_generator reset failure");
        if (is_vlm_model.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(vlm_cache_mutex);
            vlm_cache_rows = 0;
            conversation_history_offset_queue.clear();
        }
    }
    int32_t turn_start = 0;
    const bool vlm = is_vlm_model.load(std::memory_order_acquire);
    // A failure here returns -1 directly, with no call to fail from this function.
    if (vlm && prepare_vlm_turn(slot, turn_start) != 0) return -1;

    const size_t n_prompt = slot.prompt_tokens.size();
    // The prompt must leave room for generation: with a context of 4096, a prompt of 4096 tokens
    // fails while one of 4095 goes on.
    if (n_prompt >= context_size) {
        return fail(
            fmt::format("input prompt token len({}) >= model content size({})", n_prompt, context_size));
    }

    // Sampler values are sent as text. A refused value only logs a warning, and generation goes on
    // with the generator's current setting.
    if (slot.has_temperature && generator->set_property("temp", fmt::format("{:f}", slot.temperature)) != 0) {
        SLOT_LOG(SVR_LOG_LEVEL_WARNING, slot.id, slot.id_task, "llm set_sampler temp failed, value=%f",
                 (double)slot.temperature);
    }
    if (slot.has_top_p && generator->set_property("top-p", fmt::format("{:f}", slot.top_p)) != 0) {
        SLOT_LOG(SVR_LOG_LEVEL_WARNING, slot.id, slot.id_task, "llm set_sampler top-p failed, value=%f",
                 (double)slot.top_p);
    }
    if (slot.has_top_k && generator->set_property("top-k", std::to_string(slot.top_k)) != 0) {
        SLOT_LOG(SVR_LOG_LEVEL_WARNING, slot.id, slot.id_task, "llm set_sampler top-k failed, value=%d",
                 slot.top_k);
    }

    my_utils::Stopwatch watch;
    watch.start();
    int32_t token = -1;
    int prefilled = -1;
    // A VLM model prefills from the cached embedding rows, not from tokens. The mutex is held only
    // to read the row count, and the tensor borrows the buffer for rows times the row size in
    // bytes; for example, 100 rows of 4096 bytes is 409600 bytes.
    if (vlm) {
        uint32_t rows = 0;
        {
            std::lock_guard<std::mutex> lock(vlm_cache_mutex);
            rows = vlm_cache_rows;
        }
        const pyr::Tensor borrowed(nullptr, vlm_full_context_embedding.data,
                                   uint64_t(rows) * get_embedding_row_bytes());
        prefilled = prefill_embeddings(borrowed, token);
    } else {
        prefilled = prefill_tokens(slot.prompt_tokens, token);
    }
    if (prefilled != 0) return fail("prefill stage failure");
    watch.stop();
    slot.t_prompt_processing = elapsed_ms(watch);

    slot.n_past = get_n_past();
    slot.n_prompt_tokens_processed = get_n_past();
    SLOT_LOG(SVR_LOG_LEVEL_INFO, slot.id, slot.id_task,
             "prompt processing progress, n_past = %d, n_tokens = %d, progress = %f", slot.n_past,
             slot.n_prompt_tokens_processed,
             slot.n_prompt_tokens > 0
                 ? double(float(slot.n_prompt_tokens_processed) / float(slot.n_prompt_tokens))
                 : 0.0);
    // n_decoded starts at 1 only when prefill consumed the whole prompt, which counts the token
    // that prefill produced.
    if (slot.n_past == slot.n_prompt_tokens) {
        slot.n_decoded.store(1, std::memory_order_release);
        SLOT_LOG(SVR_LOG_LEVEL_INFO, slot.id, slot.id_task, "prompt done, n_past = %d, n_tokens = %d",
                 slot.n_past, slot.n_prompt_tokens_processed);
    }

    // An end token straight from prefill finishes the turn without pushing anything.
    if (is_eot_or_eos(token)) return 0;
    slot.push_generated(token);
    watch.start();

    int32_t end_token = -1;
    while (true) {
        // Stops one position before the context is full. This break is turned into an error by the
        // check after the loop, because nothing changes the count between the two checks.
        if (int64_t(get_n_past()) + 1 >= int64_t(context_size)) break;
        const int32_t decoded = slot.n_decoded.load(std::memory_order_acquire);
        // -1 means no limit. Reaching the limit is reported as an error; for example, with a limit
        // of 10 the loop fails once 10 tokens have been counted.
        if (slot.max_completion_tokens != -1 && slot.max_completion_tokens <= decoded) {
            watch.stop();
            slot.t_token_generation = elapsed_ms(watch);
            return fail(fmt::format("generate token num = {} > max_completion_tokens({})", decoded,
                                    slot.max_completion_tokens));
        }
        if (decode_token(token) != 0) {
            watch.stop();
            slot.t_token_generation = elapsed_ms(watch);
            return fail("decode stage failure");
        }
        slot.n_decoded.fetch_add(1, std::memory_order_acq_rel);
        // generation_permit is cleared by cmpl_slot_map_stop and by answer_waiters_on_shutdown. It
        // is checked only after each decode, so one more token is decoded before the interrupt
        // takes effect.
        if (!slot.generation_permit.load(std::memory_order_acquire)) {
            watch.stop();
            slot.t_token_generation = elapsed_ms(watch);
            return fail("recieve signal to interrupt generate token.");
        }
        // The end token is not pushed to the reply, but it is kept for the VLM embedding step
        // below.
        if (is_eot_or_eos(token)) {
            end_token = token;
            break;
        }
        slot.push_generated(token);
    }

    watch.stop();
    slot.t_token_generation = elapsed_ms(watch);
    const int n_past = get_n_past();
    // Catches the context-full break at the top of the loop. So execution gets past this check
    // only when the loop ended at an end token, and end_token then always holds a real token.
    if (int64_t(n_past) + 1 >= int64_t(context_size)) {
        return fail(
            fmt::format("engine generate size({}) + 1 >= model content size({}), can't generate next token.",
                        n_past, context_size));
    }
    // For a VLM model, the generated tokens and the end token are appended as embedding rows. The
    // turn is then recorded as the rows it added: for example, turn_start 300 and 420 cached rows
    // give start 300 and length 120.
    if (vlm) {
        std::vector<int32_t> rows = slot.generated_tokens;
        rows.push_back(end_token);
        if (append_decode_stage_embedding(rows) != 0) {
            return fail("failed to append embedding to embedding buf for decode stage");
        }
        std::lock_guard<std::mutex> lock(vlm_cache_mutex);
        const history_entry entry{turn_start, int32_t(vlm_cache_rows) - turn_start};
        conversation_history_offset_queue.push_back(entry);
        SVR_LOG_ERROR("[SVR] conversation_history_offset_queue turn = %d, start = %d, len = %d",
                      slot.conversation_turns, entry.start, entry.rows);
    }
    return 0;
}

// Encodes the prompt tokens into embedding_output. It gives -1 when there is no model context. The
// slot ends at EMBEDDING_DONE on success and on every failure.
void server_context::process_embedding(server_slot& slot) {
    try {
        my_utils::Stopwatch watch;
        watch.start();
        std::vector<int32_t> ids = slot.prompt_tokens;
        const int result =
            model_context ? pyr::run_extractor_se(model_context->impl, ids, embedding_output) : -1;
        if (result < 0) {
            set_slot_error(slot, "ebedding_extractor encoder prompt-token vec failure",
                           SLOT_PHASE_EMBEDDING_DONE);
            return;
        }
        watch.stop();
        // Every prompt token is counted as processed, since the extractor runs on the whole vector
        // in one call.
        slot.n_prompt_tokens_processed = static_cast<int32_t>(slot.prompt_tokens.size());
        slot.t_prompt_processing = elapsed_ms(watch);
        slot.end_phase(SLOT_PHASE_EMBEDDING_DONE);
    } catch (const std::exception& e) {
        set_slot_error(slot, fmt::format("process_embedding exception: {}", e.what()),
                       SLOT_PHASE_EMBEDDING_DONE);
    } catch (...) {
        set_slot_error(slot, "process_embedding unknown exception", SLOT_PHASE_EMBEDDING_DONE);
    }
}

}  // namespace zelmot::drovik
