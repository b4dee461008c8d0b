// Hands memory that large requests freed back to the system, batched and off the request path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zelmot::drovik::detail {

// A request's buffer of at least this many bytes, once read whole, is handed back by the next sweep
// without waiting for a pause: the parse that follows needs as much again.
inline constexpr uint64_t kReturnSoonBytes = 16u << 20;

// glibc keeps freed memory in its arenas, and a trim costs the next large request its page faults
// again: so a trim waits until large requests pause, or until one has been pending for a while.
// Thread-safe and lock-free.
class memory_return {
  public:
    using clock_type = std::chrono::steady_clock;
    // Quiet since the last ask before a trim runs.
    static constexpr std::chrono::milliseconds kQuiet{1000};
    // A pending trim runs after this long however often asks come.
    static constexpr std::chrono::milliseconds kLongest{10000};

    // Memory was freed: a trim is wanted once asks pause, or at the next run when `soon`.
    void ask(bool soon = false, clock_type::time_point now = clock_type::now());

    // Trims when an ask is pending and due at `now` (called from the hubs' sweeps); true when it trimmed.
    bool run_if_due(clock_type::time_point now = clock_type::now());

  private:
    std::atomic<int64_t> last_ask_{0};       // ticks of the last ask
    std::atomic<int64_t> pending_since_{0};  // ticks of the first ask not yet served; 0: none
    std::atomic<bool> soon_{false};
};

// The process's one: the arenas it trims are the process's.
memory_return& process_memory_return();

}  // namespace zelmot::drovik::detail
