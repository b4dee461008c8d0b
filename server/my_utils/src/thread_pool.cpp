// Worker pool: the workers' loop and the pool's shutdown.
#include "thread_pool.h"

#include "common/svr_log.h"

namespace my_utils {

ThreadPool::ThreadPool(unsigned count) {
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { worker_loop(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stop_ is set under the mutex so a worker cannot test the wait predicate and then sleep
        // through the notify_all below.
        stop_ = true;
    }
    cv_.notify_all();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

void ThreadPool::worker_loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            // A worker returns only once stop is set and the queue is empty, so tasks queued
            // before destruction still run before join returns.
            if (stop_ && tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // The task runs outside the lock so enqueue and the other workers are not held up; an
        // exception it throws goes into its future, not out of the loop.
        task();
    }
}

void ThreadPool::log_enqueue_on_stopped() {
    SVR_LOG_ERROR("[ThreadPool] ThreadPool::enqueue(): enqueue on stopped ThreadPool");
}

}  // namespace my_utils
