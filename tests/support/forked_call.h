// Test helper: runs a call that may end the process (the manager's services end failed commands with
// exit) in a forked child, and gives its exit status and what it wrote on stdout and stderr. A GoogleTest
// assertion that fails inside the call fails the calling test too, at the assertion's file and line.
//
//   auto r = drovik_test::forked_call([&] { service.Status(); });
//   EXPECT_EQ(r.code, 0);
//   EXPECT_EQ(r.out, "Api server status: Running\n");
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace drovik_test {

struct forked_result {
    int code = -1;  // exit status; 0 when the call returned; -1 when it was killed at the deadline
    std::string out;
    std::string err;
};

namespace forked_detail {

inline int unlinked_temp() { return unlinked_temp_file("drovik_forked_"); }

inline std::string read_back(int fd) {
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// How many threads of this process, the caller aside, are not asleep in the kernel.
inline int awake_threads() {
    const std::string self = std::to_string(::syscall(SYS_gettid));
    int awake = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        if (task.path().filename() == self) continue;
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;  // gone meanwhile
        char state = stat[close + 2];
        if (state != 'S' && state != 'T' && state != 't' && state != 'Z' && state != 'X') ++awake;
    }
    return awake;
}

// In the child: writes every failed assertion to `fd` as "file\0line\0message\0", so the parent can
// report it (the child's own test results die with it).
class failure_relay : public ::testing::EmptyTestEventListener {
  public:
    explicit failure_relay(int fd) : fd_(fd) {}
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed()) return;
        std::string record = std::string(result.file_name() ? result.file_name() : "") + '\0' +
                             std::to_string(result.line_number()) + '\0' + result.message() + '\0';
        for (size_t done = 0; done < record.size();) {
            ssize_t n = ::write(fd_, record.data() + done, record.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }

  private:
    int fd_;
};

// In the parent: fails the running test once for each failure the child wrote.
inline void report_child_failures(const std::string& records) {
    size_t at = 0;
    while (at < records.size()) {
        size_t file_end = records.find('\0', at);
        size_t line_end = records.find('\0', file_end + 1);
        size_t msg_end = records.find('\0', line_end + 1);
        if (file_end == std::string::npos || line_end == std::string::npos || msg_end == std::string::npos) {
            ADD_FAILURE() << "in a forked child, a failure record was cut: " << records.substr(at);
            return;
        }
        std::string file = records.substr(at, file_end - at);
        int line = std::atoi(records.substr(file_end + 1, line_end - file_end - 1).c_str());
        ADD_FAILURE_AT(file.empty() ? "unknown" : file.c_str(), line)
            << "in a forked child: " << records.substr(line_end + 1, msg_end - line_end - 1);
        at = msg_end + 1;
    }
}

// Waits, at most a few seconds, until the other threads (a fake server's workers) have been asleep at two
// looks in a row. A thread that holds an allocator lock at the fork (AddressSanitizer's does not survive
// a fork) leaves the child stuck at its first allocation.
inline void wait_for_sleeping_threads() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int quiet = 0;
    while (quiet < 2 && std::chrono::steady_clock::now() < until) {
        quiet = awake_threads() == 0 ? quiet + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace forked_detail

// Runs `call` in a child process. The child skips the parent's static destructors when it ends: they
// would tear down objects (threads, servers) that exist only in the parent.
inline forked_result forked_call(const std::function<void()>& call,
                                 std::chrono::seconds deadline = std::chrono::seconds(120)) {
    int out = forked_detail::unlinked_temp(), err = forked_detail::unlinked_temp();
    int failures = forked_detail::unlinked_temp();
    std::fflush(nullptr);
    forked_detail::wait_for_sleeping_threads();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        ::testing::UnitTest::GetInstance()->listeners().Append(new forked_detail::failure_relay(failures));
        on_exit([](int status, void*) { std::fflush(nullptr), _exit(status); }, nullptr);
        call();
        std::exit(0);
    }
    forked_result r;
    int status = 0;
    bool killed = false;
    auto until = std::chrono::steady_clock::now() + deadline;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!killed) r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = forked_detail::read_back(out);
    r.err = forked_detail::read_back(err);
    forked_detail::report_child_failures(forked_detail::read_back(failures));
    return r;
}

}  // namespace drovik_test
