// Test helper: waits, within a bound, until a process of the host has ended (gone, or a zombie no one
// reaped yet).
//
//   EXPECT_TRUE(drovik_test::process_gone(pid, std::chrono::seconds(10)));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace drovik_test {

// True once /proc shows `pid` ended; false when it still runs at the deadline.
inline bool process_gone(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        // The state follows the name, which ends with the last ')'.
        size_t close = text.rfind(')');
        if (!stat || close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z')
            return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace drovik_test
