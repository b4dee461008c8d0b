// Worker pool that runs the slow phases of a slot off the task-loop thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace my_utils {

// A fixed set of workers draining one FIFO queue. enqueue is thread-safe; the destructor must not run
// on a worker of the same pool.
class ThreadPool {
  public:
    // Starts `count` workers (0 is allowed: tasks are accepted and never run).
    explicit ThreadPool(unsigned count);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Sets stop, wakes and joins every worker; workers drain the queue first. Tasks left over (no
    // workers) are dropped and their futures report a broken promise.
    ~ThreadPool();

    // Queues `fn(args...)` at the back and wakes one worker; the future carries its result or exception.
    // On a stopped pool logs an error and still queues the task.
    template <typename F, typename... Args>
    auto enqueue(F&& fn, Args&&... args) -> std::future<std::invoke_result_t<F, Args...>> {
        using R = std::invoke_result_t<F, Args...>;
        auto task = std::make_shared<std::packaged_task<R()>>(
            [f = std::forward<F>(fn), ... a = std::forward<Args>(args)]() mutable {
                return std::invoke(f, a...);
            });
        std::future<R> result = task->get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) log_enqueue_on_stopped();
            tasks_.emplace_back([task] { (*task)(); });
        }
        cv_.notify_one();
        return result;
    }

  private:
    void worker_loop();
    static void log_enqueue_on_stopped();

    std::vector<std::thread> workers_;
    std::deque<std::function<void()>> tasks_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
};

}  // namespace my_utils
