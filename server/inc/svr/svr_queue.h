// The task queue with the task loop, and the result queue that hands results to their waiters.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "svr/svr_task.h"

namespace zelmot::drovik {

// Tasks waiting for dispatch, tasks parked until a slot is free, the id counter and the loop.
// Thread-safe: HTTP threads post, the task loop thread dispatches; only this class holds its lock.
class server_task_queue {
  public:
    // Called once per dispatched task, on the loop thread, with no queue lock held.
    std::function<void(server_task&)> new_task_callback;
    // Called after each drained batch, on the loop thread, with no queue lock held.
    std::function<void()> slots_pass_callback;

    // Draws the next task id (ids only grow and are never reused).
    int32_t draw_task_id();
    // Queues the tasks in order (front: each at the head, so the list lands reversed);
    // a task whose id is -1 draws one. Wakes the loop.
    void post_task(std::vector<server_task>&& tasks, bool front = false);
    // Queues a wake-up task at the back without drawing an id or logging.
    void post_wakeup_task();
    // Parks a task until a slot is released.
    void defer_task(server_task&& task);
    // Moves the oldest parked task to the back of the queue (if any) and wakes the loop.
    void resume_deferred_task();
    // Runs the task loop on the calling thread until terminate(); sleeps only while idle.
    void run_task_loop();
    // Stop request: clears the running flag under the queue lock and wakes the loop. Takes the lock, so
    // it runs on the stop thread, never inside a signal handler.
    void terminate();
    // True while the task loop runs.
    bool is_running() const { return running.load(std::memory_order_acquire); }
    // Tasks parked until a slot is free (for tests and the health report).
    size_t deferred_count() const;
    // Tasks waiting for dispatch.
    size_t queued_count() const;

  private:
    int32_t next_task_id = 0;
    std::atomic<bool> running{false};
    std::deque<server_task> queue_tasks;
    std::deque<server_task> queue_tasks_deferred;
    mutable std::mutex mutex_tasks;
    std::condition_variable condition_tasks;
};

// Why admit_waiting_tasks refused a request.
enum admission_refusal : int32_t {
    ADMISSION_ACCEPTED = 0,
    ADMISSION_BUSY = 1,      // the request must run alone and another one is admitted or still running
    ADMISSION_TOO_MANY = 2,  // the pending-request limit is reached
};

// Outcome of admit_waiting_tasks.
struct admission_outcome {
    admission_refusal refusal = ADMISSION_ACCEPTED;
    size_t waiting = 0;  // ids waited for when the decision was taken
};

// Task ids that requests wait for, and delivered results not yet taken.
// Thread-safe; never takes another lock while holding its own.
class server_result_queue {
  public:
    // Marks the tasks' ids as waited for.
    void register_waiting_task(const std::vector<server_task>& tasks);
    // Admission in one step under the result lock: refuses (BUSY) when `alone` and an id is already
    // waited for or busy() says a slot still runs, or (TOO_MANY) when `limit` > 0 and at least `limit`
    // ids are waited for; otherwise registers the tasks' ids as register_waiting_task does.
    // busy() runs under the lock and must take no lock of its own.
    admission_outcome admit_waiting_tasks(const std::vector<server_task>& tasks, size_t limit, bool alone,
                                          const std::function<bool()>& busy);
    // Marks one id as waited for.
    void register_waiting_id(int32_t id);
    // Stops waiting for the ids and drops their results that were delivered but not taken.
    void unregister_waiting_tasks(const task_id_set& ids);
    // Keeps the result when its id is waited for and wakes the waiters; drops it otherwise.
    void deliver_result(server_task_result&& result);
    // Blocks until a result of one of the ids arrives and takes the oldest such result.
    // After close(), a waiter with no result at hand gets an error result with the close payload.
    server_task_result receive_result(const task_id_set& ids);
    // Number of ids waited for (the pending-request count).
    size_t waiting_count() const;
    // Delivered results not yet taken.
    size_t result_count() const;
    // Answers every present and future waiter that has no result at hand with error_payload
    // (an error object); used at shutdown so that no request blocks forever.
    void close(const nlohmann::ordered_json& error_payload);

  private:
    // Registers the tasks' ids; the caller holds mutex_results.
    void register_locked(const std::vector<server_task>& tasks);

    task_id_set waiting_task_ids;
    std::vector<server_task_result> queue_results;
    bool closed = false;
    nlohmann::ordered_json close_payload;
    mutable std::mutex mutex_results;
    std::condition_variable condition_results;
};

// Stops waiting for a request's admitted ids when it leaves its scope (a return or an exception), unless
// keep() hands them on first.
class waiting_ids_scope {
  public:
    waiting_ids_scope(server_result_queue& queue, const task_id_set& ids) : queue_(queue), ids_(ids) {}
    ~waiting_ids_scope() {
        if (active_) queue_.unregister_waiting_tasks(ids_);
    }
    waiting_ids_scope(const waiting_ids_scope&) = delete;
    waiting_ids_scope& operator=(const waiting_ids_scope&) = delete;

    // The ids stay waited for: someone else unregisters them.
    void keep() { active_ = false; }

  private:
    server_result_queue& queue_;
    const task_id_set& ids_;
    bool active_ = true;
};

}  // namespace zelmot::drovik
