// Worker pool ordering, draining and shutdown; stopwatch arithmetic.
#include "thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "stopwatch.h"

namespace thread_pool_test {

using my_utils::Stopwatch;
using my_utils::ThreadPool;

// enqueue forwards its arguments to the callable. An exception thrown by the task is stored in the
// returned future and rethrown by get().
TEST(ThreadPool, FuturesCarryResultsAndExceptions) {
    ThreadPool pool(2);
    auto sum = pool.enqueue([](int a, int b) { return a + b; }, 2, 3);
    auto fail = pool.enqueue([]() -> int { throw std::runtime_error("phase failed"); });
    EXPECT_EQ(sum.get(), 5);
    EXPECT_THROW(fail.get(), std::runtime_error);
}

// With one worker, tasks run in the order they were enqueued. Leaving the scope destroys the pool,
// which waits for all 100 tasks before order is read.
TEST(ThreadPool, OneWorkerRunsTasksInQueueOrder) {
    std::vector<int> order;
    std::mutex m;
    {
        ThreadPool pool(1);
        for (int i = 0; i < 100; ++i) {
            // The lambda captures i by value, so each task records its own index, not the loop
            // variable's final value.
            pool.enqueue([&, i] {
                std::lock_guard<std::mutex> lock(m);
                order.push_back(i);
            });
        }
    }
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// The first task blocks the only worker until the gate opens, so all ten counters are queued
// before any of them runs. The destructor must still run every one of them.
TEST(ThreadPool, DestructorDrainsQueuedTasksBeforeReturning) {
    std::atomic<int> ran{0};
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    {
        ThreadPool pool(1);
        pool.enqueue([opened] { opened.wait(); });  // holds the only worker
        for (int i = 0; i < 10; ++i) pool.enqueue([&] { ran++; });
        gate.set_value();
    }
    EXPECT_EQ(ran.load(), 10);
}

// With zero workers an enqueued task is never started. The destructor returns without waiting, and
// the dropped task's future reports a broken promise instead of blocking.
TEST(ThreadPool, PoolWithoutWorkersNeverRunsTasksAndStopsAtOnce) {
    std::atomic<int> ran{0};
    std::future<void> fut;
    {
        ThreadPool pool(0);
        fut = pool.enqueue([&] { ran++; });
        EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_THROW(fut.get(), std::future_error);  // dropped task: broken promise, no hang
}

// The cases show truncation toward zero: 1999 ns gives 1 µs, and -1999 ns gives -1, not -2; -1000
// ns is exactly -1.
TEST(Stopwatch, ElapsedMicrosecondsTruncateTowardZero) {
    // A wall clock set after boot must not be able to make a timing negative.
    static_assert(decltype(Stopwatch::start_time)::clock::is_steady);
    const struct {
        int64_t ns;
        int64_t us;
    } cases[] = {{1999, 1}, {999, 0}, {0, 0}, {5'000'000, 5000}, {-1999, -1}, {-1000, -1}};
    for (const auto& c : cases) {
        Stopwatch sw;
        // A fixed start point of 100 s makes the difference exactly the chosen nanoseconds,
        // independent of the real clock.
        sw.start_time = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
        sw.stop_time = sw.start_time + std::chrono::nanoseconds(c.ns);
        EXPECT_EQ(sw.elapsed_us(), c.us) << c.ns;
    }
}

}  // namespace thread_pool_test
