// Task dispatch: binds an inference task to a free (or the requested) slot, or defers it.
#include <chrono>

#include "common/field_reader.h"
#include "common/svr_log.h"
#include "common/svr_utils.h"
#include "svr/svr_context.h"

namespace zelmot::drovik {

namespace {

// With a requested id other than -1, returns the slot carrying that id whatever its phase, or
// nullptr when no slot has it, and the caller then tests is_busy. With -1, returns the least
// recently used idle slot, or nullptr when none is idle.
server_slot* find_slot(std::vector<server_slot>& slots, int32_t requested) {
    if (requested != -1) {
        for (auto& slot : slots) {
            if (slot.id == requested) return &slot;
        }
        return nullptr;
    }
    // Only idle slots whose t_last is earlier than now qualify, and the strict comparison keeps
    // the first of equal ones. For example, with now 1000 and idle slots at t_last 500 and 300,
    // the first becomes best, then the second replaces it because 300 < 500.
    const int64_t now = now_ms();
    server_slot* best = nullptr;
    for (auto& slot : slots) {
        if (slot.phase() != SLOT_PHASE_IDLE) continue;
        if (slot.t_last < (best ? best->t_last : now)) best = &slot;
    }
    if (best) {
        SLOT_LOG_FN(SVR_LOG_LEVEL_DEBUG, "get_available_slot", best->id, best->id_task,
                    "selected slot by lru, t_last = %ld\n", (long)best->t_last);
    }
    return best;
}

}  // namespace

void server_context::process_single_task(server_task& task) {
    if (task.task_type != TASK_TYPE_INFERENCE) return;

    const int32_t requested = read_field_or_default<int32_t>(task.request_data, "id_slot", -1);
    server_slot* slot = find_slot(slot_pool, requested);
    // Two cases land here: a requested id that no slot carries, and no idle slot at all. Either
    // way the task waits in the deferred queue until resume_deferred_task moves it back.
    if (slot == nullptr) {
        SVR_LOG_DEBUG("[SVR] no slot is available, defer task, id_task = %d", task.id);
        task_queue.defer_task(std::move(task));
        return;
    }
    if (slot->is_busy()) {
        SVR_LOG_DEBUG("[SVR] requested slot is unavailable, defer task, id_task = %d", task.id);
        task_queue.defer_task(std::move(task));
        return;
    }

    slot->reset();
    slot->id_task = task.id;
    slot->cmpl_type = task.cmpl_type;
    // The value is read as int32 and widened with its sign before the unsigned cast, so -1 becomes
    // 18446744073709551615 rather than 4294967295.
    slot->index = static_cast<uint64_t>(
        static_cast<int64_t>(read_field_or_default<int32_t>(task.request_data, "index", 0)));
    // Release ordering: a thread that loads true with acquire also sees the binding stored above
    // this line.
    slot->generation_permit.store(true, std::memory_order_release);
    slot->chat_id = task.chat_id;

    if (task.cmpl_type == CMPL_TYPE_COMPLETION) {
        const slot_map_result inserted = cmpl_slot_map_insert(slot->chat_id, slot);
        // A failure here is answered as a conflict. The slot is then reset and handed back through
        // release_callback, so it does not stay bound to a task that never runs.
        if (inserted.code != 0) {
            SVR_LOG_ERROR("[SVR] failed to create slot with task, id_task = %d, error info = %s", task.id,
                          inserted.message.c_str());
            // Without a result the request would wait forever.
            send_task_error(task.id, inserted.message, ERROR_KIND_CONFLICT);
            slot->reset();
            slot->release_callback(slot->id);
            return;
        }
        if (!launch_slot_with_task(*slot, task)) {
            SVR_LOG_ERROR("[SVR] failed to launch slot with task, id_task = %d", task.id);
            // The map entry goes first, so no chat_id still points at the slot once it is freed.
            cmpl_slot_map_erase(slot->chat_id);
            // The slot stays free: clear the binding and let a deferred task have it.
            slot->reset();
            slot->release_callback(slot->id);
        }
        return;
    }
    if (task.cmpl_type == CMPL_TYPE_EMBEDDING) {
        if (!extractor) {
            send_task_error(task.id, "the loaded model does not support embeddings",
                            ERROR_KIND_INVALID_REQUEST);
            slot->reset();
            slot->release_callback(slot->id);
            return;
        }
        // The task is dropped after binding: its input moves instead of being copied.
        auto& input = task.request_data["input"];
        // Any non-string input leaves the slot with an empty input and prompt.
        slot->input = input.is_string() ? std::move(input.get_ref<std::string&>()) : std::string();
        slot->encoding_format = read_field_or_default(task.request_data, "encoding_format", "");
        slot->model = read_field_or_default(task.request_data, "model", "");
        slot->prompt = slot->input;
        slot->set_phase(SLOT_PHASE_PROMPT_QUEUED);
        queue_phase(*slot, &server_context::process_prompt, SLOT_PHASE_EMBEDDING_DONE);
        return;
    }
    SVR_LOG_ERROR("[SVR] failed to create slot with task, id_task = %d, unsupport cmpl_type = %d", task.id,
                  task.cmpl_type);
    send_task_error(task.id, "unsupported completion type", ERROR_KIND_INVALID_REQUEST);
}

}  // namespace zelmot::drovik
