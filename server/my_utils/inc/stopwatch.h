// Stopwatch for phase timings, and Result, the small status record that routines return.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace my_utils {

// Measures on the monotonic clock, so a clock set after boot cannot make a timing negative.
struct Stopwatch {
    std::chrono::steady_clock::time_point start_time{};
    std::chrono::steady_clock::time_point stop_time{};

    // Records the current time as the start.
    void start() { start_time = std::chrono::steady_clock::now(); }
    // Records the current time as the stop.
    void stop() { stop_time = std::chrono::steady_clock::now(); }
    // (stop - start) in microseconds, truncated toward zero; negative when stop precedes start.
    int64_t elapsed_us() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(stop_time - start_time).count();
    }
};

// Outcome of a small routine: code 0 is success; otherwise `message` says why.
struct Result {
    int code = 0;
    std::string message;

    Result() = default;
    Result(int c, std::string m) : code(c), message(std::move(m)) {}
};

}  // namespace my_utils
