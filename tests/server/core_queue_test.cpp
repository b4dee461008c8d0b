// Tests of the task queue, its loop and the result queue's hand-over of results to their own waiters.
#include <future>
#include <thread>

#include "support/core_fixture.h"

namespace core_test::core_queue_test {
namespace {

server_task task_with_id(int32_t id) {
    server_task t;
    t.id = id;
    return t;
}

std::vector<server_task> tasks_of(std::initializer_list<int32_t> ids) {
    std::vector<server_task> out;
    for (int32_t id : ids) out.push_back(task_with_id(id));
    return out;
}

server_task_result result_for(int32_t id, int marker = 0) {
    server_task_result r;
    r.task_id = id;
    r.payload = {{"marker", marker}};
    return r;
}

// Runs a loop that records the ids it dispatches; passes are counted.
struct recording_loop {
    server_task_queue queue;
    std::mutex mutex;
    std::vector<int32_t> seen;   // guarded by mutex
    std::vector<int32_t> types;  // guarded by mutex
    std::atomic<int> passes{0};
    std::thread thread;

    recording_loop() {
        queue.new_task_callback = [this](server_task& t) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(t.id);
            types.push_back(t.task_type);
        };
        queue.slots_pass_callback = [this] { ++passes; };
    }
    void start() {
        thread = std::thread([this] { queue.run_task_loop(); });
        while (!queue.is_running()) std::this_thread::yield();
    }
    void stop() {
        queue.terminate();
        if (thread.joinable()) thread.join();
    }
    size_t seen_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
    ~recording_loop() { stop(); }
};

TEST(CoreTaskQueue, IdsAreDrawnInOrderAndFrontPostsLandReversed) {
    log_reader quiet;
    recording_loop loop;
    loop.queue.post_task(tasks_of({-1, -1}));
    loop.queue.post_task(tasks_of({-1, 40}), true);  // a preset id is kept and draws nothing
    loop.queue.post_wakeup_task();                   // draws no id
    EXPECT_EQ(loop.queue.draw_task_id(), 3);
    loop.start();
    ASSERT_TRUE(eventually([&] { return loop.seen_count() == 5; }));
    loop.stop();
    EXPECT_EQ(loop.seen, (std::vector<int32_t>{40, 2, 0, 1, -1}));
    EXPECT_EQ(loop.types.back(), TASK_TYPE_WAKEUP);
}

TEST(CoreTaskQueue, DeferredTasksResumeOldestFirstOnePerRelease) {
    log_reader quiet;
    recording_loop loop;
    loop.queue.defer_task(task_with_id(7));
    loop.queue.defer_task(task_with_id(8));
    EXPECT_EQ(loop.queue.deferred_count(), 2u);
    loop.queue.resume_deferred_task();
    EXPECT_EQ(loop.queue.deferred_count(), 1u);
    EXPECT_EQ(loop.queue.queued_count(), 1u);
    loop.queue.resume_deferred_task();
    loop.queue.resume_deferred_task();  // nothing left: only wakes the loop
    loop.start();
    ASSERT_TRUE(eventually([&] { return loop.seen_count() == 2; }));
    loop.stop();
    EXPECT_EQ(loop.seen, (std::vector<int32_t>{7, 8}));
}

TEST(CoreTaskQueue, StopIsNeverLostWhateverItLandsOn) {
    log_reader quiet;
    // Stops land while idle, mid-pass and between the loop's test and its wait; each run must end.
    for (int run = 0; run < 300; ++run) {
        server_task_queue queue;
        queue.new_task_callback = [](server_task&) {};
        queue.slots_pass_callback = [] {};
        auto done = std::async(std::launch::async, [&] { queue.run_task_loop(); });
        while (!queue.is_running()) std::this_thread::yield();
        if (run % 3 == 1) queue.post_task(tasks_of({-1}));
        if (run % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(run));
        queue.terminate();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "run " << run;
    }
}

TEST(CoreTaskQueue, StopsJustBeforeTheIdleWaitWakeTheLoopAtOnce) {
    log_reader quiet;
    // Each stop follows the loop's pass by a few steps, so many land between its test of the flag and its
    // wait: such a stop used to be noticed only when the wait's 100 ms bound ran out. A stop counts as
    // slow past 50 ms, far above what it costs; a few are allowed for a busy machine.
    const int runs = 200;
    int slow = 0;
    for (int run = 0; run < runs; ++run) {
        server_task_queue queue;
        std::atomic<int> passes{0};
        queue.new_task_callback = [](server_task&) {};
        queue.slots_pass_callback = [&] { ++passes; };
        auto done = std::async(std::launch::async, [&] { queue.run_task_loop(); });
        // Spinning, not yielding: a yield alone takes longer than the loop needs to reach its wait.
        while (passes.load() == 0) {
        }
        volatile int delay = 0;
        for (int spin = 0; spin < run % 30; ++spin) delay = delay + 1;
        const auto start = std::chrono::steady_clock::now();
        queue.terminate();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "run " << run;
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(50)) ++slow;
    }
    EXPECT_LE(slow, runs / 50) << slow << " of " << runs << " stops waited for the loop's wait bound";
}

TEST(CoreTaskQueue, BusyPassesKeepTheLoopTurningAndIdlePassesLetItSleep) {
    log_reader quiet;
    recording_loop loop;
    std::atomic<int> busy_passes{20};
    loop.queue.slots_pass_callback = [&] {
        ++loop.passes;
        if (busy_passes-- > 0) loop.queue.post_wakeup_task();
    };
    loop.start();
    ASSERT_TRUE(eventually([&] { return busy_passes < 0; }));
    const int settled = loop.passes;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(loop.passes, settled);
    EXPECT_GE(settled, 21);
}

TEST(CoreResultQueue, AdmissionRefusesOrRegistersInOneStep) {
    log_reader quiet;
    const auto never_busy = [] { return false; };
    server_result_queue q;
    // Limit 2: two requests pass, the third is refused with the count it saw and registers nothing.
    EXPECT_EQ(q.admit_waiting_tasks(tasks_of({1}), 2, false, never_busy).refusal, ADMISSION_ACCEPTED);
    EXPECT_EQ(q.admit_waiting_tasks(tasks_of({2}), 2, false, never_busy).refusal, ADMISSION_ACCEPTED);
    const admission_outcome full = q.admit_waiting_tasks(tasks_of({3}), 2, false, never_busy);
    EXPECT_EQ(full.refusal, ADMISSION_TOO_MANY);
    EXPECT_EQ(full.waiting, 2u);
    EXPECT_EQ(q.waiting_count(), 2u);
    // No limit.
    EXPECT_EQ(q.admit_waiting_tasks(tasks_of({4, 5}), 0, false, never_busy).refusal, ADMISSION_ACCEPTED);
    EXPECT_EQ(q.waiting_count(), 4u);

    // A request that must run alone: refused while another is waited for, or while a slot still runs
    // (a generation whose client has gone), admitted otherwise.
    server_result_queue alone;
    EXPECT_EQ(alone.admit_waiting_tasks(tasks_of({1}), 2, true, [] { return true; }).refusal, ADMISSION_BUSY);
    EXPECT_EQ(alone.admit_waiting_tasks(tasks_of({1}), 2, true, never_busy).refusal, ADMISSION_ACCEPTED);
    EXPECT_EQ(alone.admit_waiting_tasks(tasks_of({2}), 2, true, never_busy).refusal, ADMISSION_BUSY);
    EXPECT_EQ(alone.waiting_count(), 1u);
}

// Requests arriving together never pass the limit, nor the one-request rule.
TEST(CoreResultQueue, SimultaneousAdmissionsKeepTheLimit) {
    log_reader quiet;
    for (const bool run_alone : {false, true}) {
        for (int round = 0; round < 20; ++round) {
            server_result_queue q;
            std::atomic<int> ready{0};
            std::atomic<int> admitted{0};
            std::vector<std::thread> threads;
            for (int32_t id = 0; id < 8; ++id) {
                threads.emplace_back([&, id] {
                    ++ready;
                    while (ready < 8) std::this_thread::yield();
                    const auto outcome =
                        q.admit_waiting_tasks(tasks_of({id}), 2, run_alone, [] { return false; });
                    if (outcome.refusal == ADMISSION_ACCEPTED) ++admitted;
                });
            }
            for (auto& t : threads) t.join();
            EXPECT_EQ(admitted, run_alone ? 1 : 2) << "round " << round;
            EXPECT_EQ(q.waiting_count(), run_alone ? 1u : 2u);
        }
    }
}

TEST(CoreResultQueue, ResultsGoOnlyToTheirOwnWaiters) {
    log_reader quiet;
    server_result_queue q;
    q.register_waiting_task(tasks_of({1, 2}));
    q.deliver_result(result_for(7));  // nobody waits for 7
    EXPECT_EQ(q.result_count(), 0u);
    q.deliver_result(result_for(2, 1));
    q.deliver_result(result_for(1, 2));
    q.deliver_result(result_for(2, 3));

    EXPECT_EQ(q.receive_result({1}).payload.at("marker"), 2);
    EXPECT_EQ(q.receive_result({2}).payload.at("marker"), 1);
    EXPECT_EQ(q.receive_result({2}).payload.at("marker"), 3);
    EXPECT_EQ(q.result_count(), 0u);
}

TEST(CoreResultQueue, WaiterSleepsUntilItsOwnResultArrives) {
    log_reader quiet;
    server_result_queue q;
    q.register_waiting_task(tasks_of({1, 2}));
    auto waiter = std::async(std::launch::async, [&] { return q.receive_result({1}); });
    // Another waiter's result does not wake this one into taking it.
    q.deliver_result(result_for(2, 5));
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    q.deliver_result(result_for(1, 6));
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiter.get().payload.at("marker"), 6);
    EXPECT_EQ(q.result_count(), 1u);
}

TEST(CoreResultQueue, UnregisteringDropsDeliveredResults) {
    log_reader quiet;
    server_result_queue q;
    q.register_waiting_task(tasks_of({1, 2}));
    q.deliver_result(result_for(1));
    q.deliver_result(result_for(2));
    q.unregister_waiting_tasks({1});
    EXPECT_EQ(q.result_count(), 1u);
    EXPECT_EQ(q.waiting_count(), 1u);
    q.deliver_result(result_for(1));  // late result of a gone request
    EXPECT_EQ(q.result_count(), 1u);
}

TEST(CoreResultQueue, CloseAnswersPresentAndLaterWaitersButKeepsDeliveredResults) {
    log_reader quiet;
    server_result_queue q;
    q.register_waiting_task(tasks_of({1, 2}));
    q.deliver_result(result_for(2, 9));
    auto waiter = std::async(std::launch::async, [&] { return q.receive_result({1}); });
    const ordered_json error = build_error_object("bye", ERROR_KIND_UNAVAILABLE, "");
    q.close(error);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const server_task_result r = waiter.get();
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.task_id, 1);
    EXPECT_EQ(r.payload, error);
    EXPECT_EQ(q.receive_result({2}).payload.at("marker"), 9);
    EXPECT_TRUE(q.receive_result({3}).is_error);
}

}  // namespace
}  // namespace core_test::core_queue_test
