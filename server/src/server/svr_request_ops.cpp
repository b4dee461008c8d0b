// Request-side task operations: building a request's tasks, waiting for, streaming and cancelling them.
#include <fmt/format.h>

#include "common/svr_log.h"
#include "svr/svr_context.h"

namespace zelmot::drovik {

using ordered_json = nlohmann::ordered_json;

namespace {

// Error text shared by every malformed-prompt case: data that is not an object, a missing
// "prompt", a prompt that is neither single nor an array, or an array element that is not itself a
// single prompt.
const char* const kPromptShape = "\"prompt\" must be a string, an array of token ids or an array of prompts";

// Status code 1 with the message and no tasks; because callers return this at once, any tasks
// already pushed into their local result are discarded with it.
prompt_tasks_result prompt_failure(const std::string& message) {
    prompt_tasks_result out;
    out.ok = false;
    out.status = slot_map_result(1, message);
    return out;
}

// Strings and number arrays count as one prompt, so an array of token ids is never split into
// several prompts.
bool is_single_prompt(const ordered_json& prompt) { return prompt.is_string() || is_number_array(prompt); }

// A result as a log line shows it: it carries the client's prompt, so it is cut like client text.
std::string compact(const ordered_json& value) {
    return log_text(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

}  // namespace

// Each task carries its position in "index", which collect_task_results uses to put results back
// in prompt order. Example: prompt ["a","b"] gives two tasks, one with prompt "a" and index 0 and
// one with prompt "b" and index 1.
prompt_tasks_result server_context::make_prompt_tasks(ordered_json data, int32_t cmpl_type,
                                                      const std::string& chat_id) {
    if (!data.is_object() || !data.contains("prompt")) return prompt_failure(kPromptShape);

    prompt_tasks_result out;
    // The list case copies the shared data so the next element still finds it; the single case
    // moves it, since data is not read afterwards.
    auto push_prompt_task = [&](ordered_json& task_data, bool use_prompt, const ordered_json& one_prompt) {
        server_task task;
        task.id = task_queue.draw_task_id();
        task.cmpl_type = cmpl_type;
        task.chat_id = chat_id;
        static const ordered_json missing;
        const ordered_json& turns =
            task_data.contains("conversation_turns") ? task_data.at("conversation_turns") : missing;
        // A boolean "conversation_turns" becomes 0 or 1; a number is taken as it is.
        task.conversation_turns = turns.is_boolean() ? int32_t(turns.get<bool>()) : turns.get<int32_t>();
        if (use_prompt) {
            task.request_data = task_data;
            task.request_data["prompt"] = one_prompt;
        } else {
            task.request_data = std::move(task_data);
        }
        // Every task's request data ends with id_slot -1, whatever the client sent.
        task.request_data["id_slot"] = -1;
        out.tasks.push_back(std::move(task));
    };

    if (is_single_prompt(data.at("prompt"))) {
        // The single prompt stays in place inside data, with index 0.
        data["index"] = 0;
        push_prompt_task(data, false, ordered_json());
        out.ok = true;
        return out;
    }
    if (!data.at("prompt").is_array()) return prompt_failure(kPromptShape);
    // Each task gets one element in place of the list, so the list is taken out of the shared data.
    const ordered_json prompt = std::move(data["prompt"]);
    // This check runs only for lists of prompts; a single prompt with a RERANK type has already
    // returned successfully above.
    if (cmpl_type == CMPL_TYPE_RERANK) return prompt_failure("not support RERANK Completion");
    SVR_LOG_INFO("[SVR] creating multi-prompt tasks, n_prompts = %d", (int)prompt.size());
    for (size_t i = 0; i < prompt.size(); ++i) {
        // One nested or non-numeric element fails the whole request; ids already drawn for earlier
        // elements belong to tasks that are dropped, never posted.
        if (!is_single_prompt(prompt[i])) return prompt_failure(kPromptShape);
        // The index is rewritten before each push, so the copy taken inside the lambda holds this
        // element's position.
        data["index"] = static_cast<uint64_t>(i);
        push_prompt_task(data, true, prompt[i]);
    }
    out.ok = true;
    return out;
}

// Returns nullopt when the tasks are admitted and an error object when they are refused. A
// max_pending of zero or below reaches the queue as limit 0. Only VLM models ask the queue to also
// check whether any slot is busy.
std::optional<ordered_json> server_context::admit_tasks(const std::vector<server_task>& tasks,
                                                        int32_t max_pending) {
    const size_t limit = max_pending > 0 ? static_cast<size_t>(max_pending) : 0;
    const admission_outcome outcome = result_queue.admit_waiting_tasks(
        tasks, limit, model_kind == MODEL_KIND_VLM, [this] { return any_slot_busy(); });
    switch (outcome.refusal) {
        case ADMISSION_BUSY:
            return build_error_object(VLM_BUSY_MESSAGE, ERROR_KIND_TOO_MANY_REQUESTS, "");
        case ADMISSION_TOO_MANY:
            return build_error_object(
                fmt::format("Too many pending requests (current: {}, max: {}). Please try again later.",
                            outcome.waiting, max_pending),
                ERROR_KIND_TOO_MANY_REQUESTS, "");
        default:
            return std::nullopt;
    }
}

void server_context::run_admitted_tasks(std::vector<server_task>&& tasks, const results_callback& on_results,
                                        const error_callback& on_error) {
    // The ids are taken before the tasks are moved into the task queue.
    const task_id_set ids = get_task_ids(tasks);
    // The ids stop counting as pending on every way out, a throwing reply callback's included.
    const waiting_ids_scope waiting(result_queue, ids);
    task_queue.post_task(std::move(tasks), false);
    // Blocks until every id has produced a result or one of them fails.
    collect_task_results(ids, on_results, on_error);
}

// Each cancel task carries only its target id; the waiting registration is dropped before the
// cancels are posted.
void server_context::cancel_task_ids(const task_id_set& ids) {
    std::vector<server_task> cancels;
    for (int32_t id : ids) {
        SVR_LOG_INFO("[SVR] cancel task, id_task = %d", id);
        server_task task;
        task.task_type = TASK_TYPE_CANCEL;
        task.target_id = id;
        cancels.push_back(std::move(task));
    }
    // Also drops results already delivered for these ids, so none is left behind.
    result_queue.unregister_waiting_tasks(ids);
    task_queue.post_task(std::move(cancels), true);
}

void server_context::collect_task_results(const task_id_set& ids, const results_callback& on_results,
                                          const error_callback& on_error) {
    // One place per id. Results may arrive in any order: if the task with index 1 finishes first,
    // it still lands in results[1].
    std::vector<server_task_result> results(ids.size());
    for (size_t n = 0; n < ids.size(); ++n) {
        server_task_result result = result_queue.receive_result(ids);
        // On the first error, on_results is never called, and every id is cancelled, including ids
        // that already finished.
        if (result.is_error) {
            on_error(result.payload);
            cancel_task_ids(ids);
            return;
        }
        const ordered_json& index = result.payload.is_object() && result.payload.contains("index")
                                        ? result.payload.at("index")
                                        : ordered_json();
        // A missing, negative or non-integer index becomes UINT64_MAX, so the range check below
        // always rejects it.
        const uint64_t idx = index.is_number_unsigned() ? index.get<uint64_t>() : UINT64_MAX;
        if (idx >= results.size()) {
            on_error(ordered_json{{"code", -1}, {"msg", "index out of range"}});
            cancel_task_ids(ids);
            return;
        }
        results[idx] = std::move(result);
    }
    on_results(results);
}

// Passes every result to on_result as it arrives. A false return from on_result stops the stream
// and cancels all ids. The stream ends normally once each task has sent its final result.
void server_context::stream_task_results(const task_id_set& ids, const result_callback& on_result,
                                         const error_callback& on_error) {
    size_t finals = 0;
    while (true) {
        server_task_result result = result_queue.receive_result(ids);
        if (result.is_error) {
            SVR_LOG_DEBUG("[SVR] %s",
                          ("stream task error, error = " + compact(result.payload) + "\n").c_str());
            on_error(result.payload);
            cancel_task_ids(ids);
            return;
        }
        if (!on_result(result)) {
            cancel_task_ids(ids);
            return;
        }
        if (result.is_final) {
            SVR_LOG_DEBUG("[SVR] %s", ("stream task stop, stop-info = " + compact(result.payload)).c_str());
            if (++finals == ids.size()) return;
        }
    }
}

}  // namespace zelmot::drovik
