// Task queue with the task loop, and the result queue that hands each result to its own waiter.
#include "svr/svr_queue.h"

#include <algorithm>
#include <chrono>

#include "common/svr_log.h"

namespace zelmot::drovik {

namespace {
// The loop re-checks the running flag at least this often: a safety net, as a stop takes the queue lock.
constexpr auto kIdleWaitBound = std::chrono::milliseconds(100);
}  // namespace

// Builds the id set of a batch; tasks sharing an id collapse into one entry.
task_id_set get_task_ids(const std::vector<server_task>& tasks) {
    task_id_set ids;
    for (const auto& task : tasks) ids.insert(task.id);
    return ids;
}

// Drawn under mutex_tasks, the same lock post_task numbers under, so both take distinct values
// from one counter.
int32_t server_task_queue::draw_task_id() {
    std::lock_guard<std::mutex> lock(mutex_tasks);
    return next_task_id++;
}

void server_task_queue::post_task(std::vector<server_task>&& tasks, bool front) {
    {
        std::lock_guard<std::mutex> lock(mutex_tasks);
        for (auto& task : tasks) {
            // Only tasks still at -1 are numbered; a task given an id earlier, for example by
            // draw_task_id, keeps it.
            if (task.id == -1) task.id = next_task_id++;
            SVR_LOG_INFO("[SVR] new task, id = %d/%d, front = %d", task.id, (int)tasks.size(), front ? 1 : 0);
            // Pushing each task to the front reverses the batch: posting A then B with front set
            // leaves B ahead of A at the head.
            if (front) {
                queue_tasks.push_front(std::move(task));
            } else {
                queue_tasks.push_back(std::move(task));
            }
        }
    }
    condition_tasks.notify_one();
}

// Queues a task the loop drops at once, because process_single_task returns for any non-inference
// type. Its only effect is one more slots pass.
void server_task_queue::post_wakeup_task() {
    server_task task;
    task.task_type = TASK_TYPE_WAKEUP;
    {
        std::lock_guard<std::mutex> lock(mutex_tasks);
        queue_tasks.push_back(std::move(task));
    }
    condition_tasks.notify_one();
}

// Deferred tasks are not run by the loop; each waits until resume_deferred_task moves it back to
// queue_tasks.
void server_task_queue::defer_task(server_task&& task) {
    {
        std::lock_guard<std::mutex> lock(mutex_tasks);
        SVR_LOG_INFO("[SVR] defer task, id = %d", task.id);
        queue_tasks_deferred.push_back(std::move(task));
    }
    condition_tasks.notify_one();
}

// Moves only the oldest deferred task, to the back of queue_tasks. With none deferred it changes
// nothing.
void server_task_queue::resume_deferred_task() {
    SVR_LOG_DEBUG("[SVR] %s", "move a task from queue_tasks_deferred to queue_tasks");
    {
        std::lock_guard<std::mutex> lock(mutex_tasks);
        if (!queue_tasks_deferred.empty()) {
            queue_tasks.push_back(std::move(queue_tasks_deferred.front()));
            queue_tasks_deferred.pop_front();
        }
    }
    condition_tasks.notify_one();
}

// Each pass runs every queued task, then one slots pass, then sleeps until a task arrives or
// terminate clears the flag. Once the flag is clear the loop returns at its next check, leaving
// any tasks then queued unrun.
void server_task_queue::run_task_loop() {
    running.store(true);
    while (true) {
        std::unique_lock<std::mutex> lock(mutex_tasks);
        while (!queue_tasks.empty()) {
            server_task task = std::move(queue_tasks.front());
            queue_tasks.pop_front();
            lock.unlock();
            // Runs without the lock, because process_single_task may call defer_task, which takes
            // mutex_tasks again.
            new_task_callback(task);
            lock.lock();
        }
        lock.unlock();
        slots_pass_callback();

        lock.lock();
        if (queue_tasks.empty()) {
            if (!running.load(std::memory_order_acquire)) {
                SVR_LOG_INFO("[SVR] terminate");
                return;
            }
            // Bounded, so the loop re-checks the flag even if a wake-up were ever lost.
            while (queue_tasks.empty() && running.load(std::memory_order_acquire)) {
                // A defer leaves queue_tasks empty, so its notify sends this wait straight back to
                // sleep.
                condition_tasks.wait_for(lock, kIdleWaitBound);
            }
        }
        lock.unlock();
        if (!running.load(std::memory_order_acquire)) return;
    }
}

void server_task_queue::terminate() {
    {
        // Under the lock, so the store cannot fall between the loop's test of the flag and its wait.
        std::lock_guard<std::mutex> lock(mutex_tasks);
        running.store(false, std::memory_order_release);
    }
    condition_tasks.notify_all();
}

size_t server_task_queue::deferred_count() const {
    std::lock_guard<std::mutex> lock(mutex_tasks);
    return queue_tasks_deferred.size();
}

size_t server_task_queue::queued_count() const {
    std::lock_guard<std::mutex> lock(mutex_tasks);
    return queue_tasks.size();
}

void server_result_queue::register_waiting_task(const std::vector<server_task>& tasks) {
    std::lock_guard<std::mutex> lock(mutex_results);
    register_locked(tasks);
}

// Checks and registers under one hold of mutex_results, so two requests cannot both pass the same
// count; busy is called with that lock held. With limit 4, four waiting gives TOO_MANY, while
// three waiting admits the whole batch, reaching 5 for two tasks. A limit of 0 sets no bound.
// out.waiting is the count before registering.
admission_outcome server_result_queue::admit_waiting_tasks(const std::vector<server_task>& tasks,
                                                           size_t limit, bool alone,
                                                           const std::function<bool()>& busy) {
    std::lock_guard<std::mutex> lock(mutex_results);
    admission_outcome out;
    out.waiting = waiting_task_ids.size();
    if (alone && (out.waiting > 0 || busy())) {
        out.refusal = ADMISSION_BUSY;
    } else if (limit > 0 && out.waiting >= limit) {
        out.refusal = ADMISSION_TOO_MANY;
    } else {
        register_locked(tasks);
    }
    return out;
}

// The caller must hold mutex_results.
void server_result_queue::register_locked(const std::vector<server_task>& tasks) {
    for (const auto& task : tasks) {
        SVR_LOG_INFO("[SVR] add task %d to waiting list. current waiting = %d (before add)", task.id,
                     (int)waiting_task_ids.size());
        waiting_task_ids.insert(task.id);
    }
}

void server_result_queue::register_waiting_id(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_results);
    SVR_LOG_INFO("[SVR] add task %d to waiting list. current waiting = %d (before add)", id,
                 (int)waiting_task_ids.size());
    waiting_task_ids.insert(id);
}

void server_result_queue::unregister_waiting_tasks(const task_id_set& ids) {
    std::lock_guard<std::mutex> lock(mutex_results);
    for (int32_t id : ids) {
        SVR_LOG_INFO("[SVR] remove task %d from waiting list. current waiting = %d (before remove)", id,
                     (int)waiting_task_ids.size());
        waiting_task_ids.erase(id);
    }
    // Results nobody will take again would otherwise stay in the list for good.
    std::erase_if(queue_results, [&](const server_task_result& r) { return ids.count(r.task_id) != 0; });
}

// A result whose id is not waiting is discarded, so results that arrive after
// unregister_waiting_tasks never pile up. notify_all is used because each receiver waits for its
// own ids.
void server_result_queue::deliver_result(server_task_result&& result) {
    {
        std::lock_guard<std::mutex> lock(mutex_results);
        if (waiting_task_ids.count(result.task_id) == 0) return;
        queue_results.push_back(std::move(result));
    }
    condition_results.notify_all();
}

// Takes the oldest queued result for any id in the set, and queued results still come out after
// close. Once closed with none matching, it returns an error result carrying close_payload and
// *ids.begin(), or -1 for an empty set, without unregistering anything.
server_task_result server_result_queue::receive_result(const task_id_set& ids) {
    std::unique_lock<std::mutex> lock(mutex_results);
    auto own = queue_results.end();
    condition_results.wait(lock, [&] {
        own = std::find_if(queue_results.begin(), queue_results.end(),
                           [&](const server_task_result& r) { return ids.count(r.task_id) != 0; });
        return own != queue_results.end() || closed;
    });
    if (own != queue_results.end()) {
        server_task_result result = std::move(*own);
        queue_results.erase(own);
        return result;
    }
    server_task_result result;
    result.task_id = ids.empty() ? -1 : *ids.begin();
    result.payload = close_payload;
    result.is_error = true;
    return result;
}

size_t server_result_queue::waiting_count() const {
    std::lock_guard<std::mutex> lock(mutex_results);
    return waiting_task_ids.size();
}

size_t server_result_queue::result_count() const {
    std::lock_guard<std::mutex> lock(mutex_results);
    return queue_results.size();
}

// Nothing here sets closed back to false, so every later receive_result that finds no result of
// its own returns the close error at once.
void server_result_queue::close(const nlohmann::ordered_json& error_payload) {
    {
        std::lock_guard<std::mutex> lock(mutex_results);
        closed = true;
        close_payload = error_payload;
    }
    condition_results.notify_all();
}

}  // namespace zelmot::drovik
