// Hands memory that large requests freed back to the system, batched and off the request path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zelmot::drovik::detail {

// A request body of at least this many bytes is large: its blocks are mapped alone, and once it is freed
// the front hands freed memory back (glibc keeps it in its arenas, and would hold a few large bodies' peak).
inline constexpr uint64_t kReturnMemoryBytes = 1024 * 1024;

// Process-wide, once at start-up: blocks of kReturnMemoryBytes or more are mapped on their own, so each
// goes back to the system when it is freed (glibc's own threshold rises to 32 MiB after the first large
// free, after which the parser's doubling buffers for a long string stay resident until a trim).
void map_large_blocks_alone();

// Once a request of at least this many bytes is answered, what its handler built is handed back at the
// next tick without waiting for a pause.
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

    // Trims when an ask is pending and due at `now` (called from the front's timer); true when it trimmed.
    bool run_if_due(clock_type::time_point now = clock_type::now());

  private:
    std::atomic<int64_t> last_ask_{0};       // ticks of the last ask
    std::atomic<int64_t> pending_since_{0};  // ticks of the first ask not yet served; 0: none
    std::atomic<bool> soon_{false};
};

// The process's one: the arenas it trims are the process's.
memory_return& process_memory_return();

}  // namespace zelmot::drovik::detail
