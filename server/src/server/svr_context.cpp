// Server context: construction, init (worker pool and slots), the completion-id map and shutdown.
#include "svr/svr_context.h"

#include <new>

#include "common/svr_log.h"
#include "thread_pool.h"

namespace zelmot::drovik {

server_context::server_context() = default;

server_context::~server_context() {
    // Workers may still run a phase that uses the model members destroyed below.
    release_worker_pool();
    // A completion cut off by the stop keeps its map entry; it must not outlive the slot it points to.
    std::lock_guard<std::mutex> lock(get_cmpl_slot_map_mutex());
    // Compares each map value with the address of every slot in this context, so only entries
    // pointing into this context's slot_pool are removed.
    std::erase_if(get_cmpl_slot_map(), [this](const auto& entry) {
        for (const auto& slot : slot_pool) {
            if (entry.second == &slot) return true;
        }
        return false;
    });
}

// Stores the params, creates one worker thread per slot, then builds fresh slots with ids 0 to
// n_slots-1. It returns false only when the pool cannot be created.
bool server_context::init(const common_params& params) {
    svr_params = params;

    // The old pool is released before the new one is built. The nothrow new gives null on
    // allocation failure, and an exception from the constructor is caught, so both cases reach the
    // same check.
    worker_pool.reset();
    try {
        worker_pool.reset(new (std::nothrow) my_utils::ThreadPool(static_cast<unsigned>(svr_params.n_slots)));
    } catch (const std::exception&) {
        worker_pool.reset();
    }
    if (!worker_pool) {
        SVR_LOG_ERROR("[SVR] initializing thread pool failure");
        return false;
    }

    // Integer division; for example, 4096 over 3 slots gives 1365 per slot.
    const int32_t n_ctx_slot = n_ctx_init / svr_params.n_slots;
    SVR_LOG_INFO("[SVR] initializing slots, n_slots = %d", svr_params.n_slots);
    std::vector<server_slot> fresh(static_cast<size_t>(svr_params.n_slots));
    // The previous slots move into fresh and are destroyed when it goes out of scope.
    slot_pool.swap(fresh);

    for (int32_t i = 0; i < svr_params.n_slots; ++i) {
        server_slot& slot = slot_pool[static_cast<size_t>(i)];
        slot.id = i;
        slot.n_ctx_slot = n_ctx_slot;
        slot.n_predict = svr_params.n_predict;
        SLOT_LOG_FN(SVR_LOG_LEVEL_INFO, "init", slot.id, slot.id_task, "new slot n_ctx_slot = %d",
                    slot.n_ctx_slot);
        // Both callbacks capture this, so they must not run after the context is destroyed.
        slot.release_callback = [this](int32_t) { task_queue.resume_deferred_task(); };
        slot.wake_callback = [this] { task_queue.post_wakeup_task(); };
        // Called after the callbacks are set.
        slot.reset();
    }
    return true;
}

// Clearing every permit makes each running decode loop fail at its next check. The result queue is
// then closed with an unavailable error for whoever is waiting.
void server_context::answer_waiters_on_shutdown() {
    for (auto& slot : slot_pool) slot.generation_permit.store(false, std::memory_order_release);
    result_queue.close(build_error_object("the server is shutting down, please try again later.",
                                          ERROR_KIND_UNAVAILABLE, ""));
}

void server_context::release_worker_pool() { worker_pool.reset(); }

// Runs the phase on a worker and turns any escaped exception into a slot error that ends at
// fail_phase. The slot is captured by reference, so it must outlive the queued job. Without a
// pool, the slot fails immediately.
void server_context::queue_phase(server_slot& slot, void (server_context::*phase)(server_slot&),
                                 int32_t fail_phase) {
    if (!worker_pool) {
        set_slot_error(slot, "no worker pool to run the slot phase", fail_phase);
        return;
    }
    // The future is dropped, so nothing would ever see an escaped exception: end the task instead.
    worker_pool->enqueue([this, &slot, phase, fail_phase] {
        try {
            (this->*phase)(slot);
        } catch (const std::exception& e) {
            set_slot_error(slot, std::string("slot phase exception: ") + e.what(), fail_phase);
        } catch (...) {
            set_slot_error(slot, "slot phase unknown exception", fail_phase);
        }
    });
}

// One map for the whole process, shared by every context and created on first use. Every access in
// the shown code takes the mutex below.
std::map<std::string, server_slot*>& get_cmpl_slot_map() {
    static std::map<std::string, server_slot*> map;
    return map;
}

std::mutex& get_cmpl_slot_map_mutex() {
    static std::mutex mutex;
    return mutex;
}

slot_map_result cmpl_slot_map_insert(const std::string& chat_id, server_slot* slot) {
    std::lock_guard<std::mutex> lock(get_cmpl_slot_map_mutex());
    auto& map = get_cmpl_slot_map();
    // A duplicate id is refused with code 1, and the slot already stored is kept.
    if (map.count(chat_id) != 0) return {1, "cmpl slt map exsit key = " + chat_id};
    map.emplace(chat_id, slot);
    return {};
}

slot_map_result cmpl_slot_map_erase(const std::string& chat_id) {
    std::lock_guard<std::mutex> lock(get_cmpl_slot_map_mutex());
    // Erasing an unknown id is reported with code 1, not ignored.
    if (get_cmpl_slot_map().erase(chat_id) == 0) return {1, "cmpl slt map not exsit key = " + chat_id};
    return {};
}

// Only clears the slot's permit and does not wait; generate_tokens ends the generation after its
// next decode. It returns false when the id is not in the map.
bool cmpl_slot_map_stop(const std::string& chat_id) {
    std::lock_guard<std::mutex> lock(get_cmpl_slot_map_mutex());
    auto& map = get_cmpl_slot_map();
    const auto found = map.find(chat_id);
    if (found == map.end()) return false;
    found->second->generation_permit.store(false, std::memory_order_release);
    return true;
}

}  // namespace zelmot::drovik
