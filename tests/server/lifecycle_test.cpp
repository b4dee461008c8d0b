// Stop path, stack trace and redirection of the entry point's life cycle.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/svr_utils.h"
#include "support/capture_fd.h"
#include "support/temp_dir.h"
#include "svr/stack_trace.h"
#include "svr/stdio_redirect.h"
#include "svr/stop_watch.h"
#include "svr/svr_signals.h"
#include "svr/svr_status.h"

namespace lifecycle_test {

using namespace zelmot::drovik;
namespace fs = std::filesystem;

namespace {

// Counts shutdown calls and lets a test wait for a number of them (bounded).
struct call_counter {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    int last_sig = 0;

    std::function<void(int)> handler() {
        return [this](int sig) {
            std::lock_guard<std::mutex> lock(m);
            ++calls;
            last_sig = sig;
            cv.notify_all();
        };
    }
    bool wait_for_calls(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= n; });
    }
    int count() {
        std::lock_guard<std::mutex> lock(m);
        return calls;
    }
};

}  // namespace

// A stop stays visible after its run ends; each test leaves the process as if no run had been, so that
// the next one finds no stop whatever the order.
class StopPath : public ::testing::Test {
  protected:
    void TearDown() override {
        begin_stop_watch();  // a new run forgets the stop of the last one
        end_stop_watch();
    }
};

TEST_F(StopPath, TerminateBeforeAnyRunDoesNothing) {
    // No handler is installed for SIGINT here: a signal would end this test process.
    zelmot::vendarapi::terminate_svr(0);
    zelmot::vendarapi::terminate_svr(7);
    EXPECT_FALSE(stop_requested());
}

TEST_F(StopPath, EarlyStopIsRememberedAndDeliveredUntilTheRunEnds) {
    begin_stop_watch();
    ASSERT_EQ(set_signal_handler(SIGTERM, on_shutdown_signal), 0);
    call_counter counter;

    set_shutdown_handler(std::function<void(int)>());  // an empty function is never called
    raise(SIGTERM);
    EXPECT_TRUE(stop_requested());

    set_shutdown_handler(counter.handler());
    // Delivered on the stop thread, and again while pending: a loop that was not yet running when the
    // first call came still sees the stop.
    ASSERT_TRUE(counter.wait_for_calls(2));
    EXPECT_EQ(counter.last_sig, SIGTERM);

    clear_shutdown_handler();
    end_stop_watch();
    const int after_run = counter.count();
    raise(SIGTERM);  // after the run: touches nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(counter.count(), after_run);
    signal(SIGTERM, SIG_DFL);
}

TEST_F(StopPath, NewRunForgetsAStopOfAnEarlierRun) {
    ASSERT_EQ(set_signal_handler(SIGINT, on_shutdown_signal), 0);
    raise(SIGINT);  // no run watching
    begin_stop_watch();
    EXPECT_FALSE(stop_requested());
    call_counter counter;
    set_shutdown_handler(counter.handler());
    raise(SIGINT);
    ASSERT_TRUE(counter.wait_for_calls(1));
    EXPECT_EQ(counter.last_sig, SIGINT);
    clear_shutdown_handler();
    end_stop_watch();
    signal(SIGINT, SIG_DFL);
}

TEST(StackTrace, BlockLayout) {
    drovik_test::capture_fd err(2);
    print_stack_trace(SIGSEGV);
    const std::string text = err.text();
    const std::string rule = "<" + std::string(70, '-') + "> \n";
    ASSERT_EQ(rule.size(), 74u);
    const std::string head =
        rule + "ReceiveSignal: " + strsignal(SIGSEGV) + "\n" + rule + "STACK_TRACE(): \n#0 ";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_NE(text.find("\n#1 "), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - rule.size()), rule);
}

TEST(StackTrace, FrameNumbersAreDecimalDigits) {
    const struct {
        uint64_t n;
        const char* digits;
    } cases[] = {{0, "0"}, {7, "7"}, {12, "12"}, {100, "100"}, {UINT64_MAX, "18446744073709551615"}};
    for (const auto& c : cases) {
        size_t len = 99;
        const char* text = format_decimal_static(c.n, &len);
        EXPECT_EQ(std::string(text, len), c.digits);
        EXPECT_EQ(strlen(text), len);  // the rest of the static buffer is cleared
    }
}

TEST(Redirection, OpensCreatesAndReportsFailure) {
    const std::string dir = drovik_test::make_temp_dir("drovik_redirect_");
    redirect_fd_holder holder;
    const int target = dup(2);

    {
        drovik_test::capture_fd err(2);
        EXPECT_EQ(redirect_std_fd_to_file(holder, dir + "/logs/stderr.log", target), -1);
        EXPECT_EQ(err.text(), "open() failure: : No such file or directory\n");
        EXPECT_EQ(holder.fd, -1);
    }

    const std::string path = dir + "/out.log";
    { std::ofstream(path) << "old content"; }
    ASSERT_EQ(redirect_std_fd_to_file(holder, path, target), 0);
    EXPECT_GT(holder.fd, 0);
    ASSERT_EQ(write(target, "abc", 3), 3);
    close_redirect_fd(holder);
    EXPECT_EQ(holder.fd, -1);
    close(target);
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    EXPECT_EQ(content.str(), "abc");  // truncated on open
    EXPECT_EQ(
        fs::status(path).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::remove_all(dir);
}

}  // namespace lifecycle_test
