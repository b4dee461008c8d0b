// Test helper: tells whether a process of the host, or one it started, waits for a file lock, as the
// blocked requests of /proc/locks show ("N: -> FLOCK  ADVISORY  WRITE <pid> ...").
//
//   auto second = box.start({"pull", "api", url}, opts);
//   ASSERT_TRUE(drovik_test::ended_or_waiting_for_lock(*second, std::chrono::seconds(60)));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_process.h"

namespace drovik_test {

// `pid` and every process below it.
inline std::set<pid_t> process_tree(pid_t pid) {
    std::set<pid_t> tree{pid};
    std::set<pid_t> todo{pid};
    while (!todo.empty()) {
        pid_t p = *todo.begin();
        todo.erase(todo.begin());
        std::ifstream children("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
        for (pid_t c; children >> c;)
            if (tree.insert(c).second) todo.insert(c);
    }
    return tree;
}

// True when `pid` or a process below it waits for a file lock.
inline bool waits_for_lock(pid_t pid) {
    const std::set<pid_t> tree = process_tree(pid);
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, arrow, kind, advisory, mode;
        pid_t holder = 0;
        if (words >> number >> arrow >> kind >> advisory >> mode >> holder && arrow == "->" &&
            tree.count(holder))
            return true;
    }
    return false;
}

// Waits until `child` has ended or it (or a process below it) waits for a file lock; false at the
// deadline.
inline bool ended_or_waiting_for_lock(child_process& child, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (child.running() && !waits_for_lock(child.pid())) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace drovik_test
