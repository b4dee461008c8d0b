// Hands memory that large requests freed back to the system, batched and off the request path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zelmot::drovik::detail {

// glibc keeps freed memory in its arenas, and a trim costs the next large request its page faults
// again: so a trim waits until large requests pause, or until one has been pending for a while.
// ask() is lock-free, for any thread; run_if_due() is called by one thread at a time (the hub's sweep).
class memory_return {
  public:
    using clock_type = std::chrono::steady_clock;
    // Quiet since the last ask before a trim runs.
    static constexpr std::chrono::milliseconds kQuiet{1000};
    // A pending trim runs after this long however often asks come.
    static constexpr std::chrono::milliseconds kLongest{10000};

    // Memory was freed: a trim is wanted once asks pause.
    void ask(clock_type::time_point now = clock_type::now());

    // Trims when an ask is pending and due at `now`; true when it trimmed.
    bool run_if_due(clock_type::time_point now = clock_type::now());

  private:
    std::atomic<int64_t> last_ask_{0};       // ticks of the last ask; 0: none pending
    std::atomic<int64_t> pending_since_{0};  // ticks of the first ask not yet served; 0: none
};

}  // namespace zelmot::drovik::detail
