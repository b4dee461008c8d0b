// Batched hand-back of freed memory: the front's timer trims once large requests pause.
#include "svr/http_memory_return.h"

#include <malloc.h>

namespace zelmot::drovik::detail {

void map_large_blocks_alone() { (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kReturnMemoryBytes)); }

namespace {
// Steady-clock ticks, never 0 (0 marks "none pending").
int64_t ticks_of(memory_return::clock_type::time_point t) {
    const int64_t ticks = t.time_since_epoch().count();
    return ticks == 0 ? 1 : ticks;
}
}  // namespace

void memory_return::ask(bool soon, clock_type::time_point now) {
    const int64_t ticks = ticks_of(now);
    last_ask_.store(ticks);
    int64_t none = 0;
    (void)pending_since_.compare_exchange_strong(none, ticks);
    if (soon) soon_.store(true);
}

bool memory_return::run_if_due(clock_type::time_point now) {
    int64_t since = pending_since_.load();
    if (since == 0) return false;
    const int64_t at = ticks_of(now);
    const auto quiet = std::chrono::duration_cast<clock_type::duration>(kQuiet).count();
    const auto longest = std::chrono::duration_cast<clock_type::duration>(kLongest).count();
    if (!soon_.load() && at - last_ask_.load() < quiet && at - since < longest) return false;
    // One caller takes the trim. Memory freed before an ask that found it pending is freed before this
    // trim too; a later ask waits for the next one.
    if (!pending_since_.compare_exchange_strong(since, 0)) return false;
    soon_.store(false);
    (void)malloc_trim(0);  // every glibc arena's freed memory
    return true;
}

memory_return& process_memory_return() {
    static memory_return instance;
    return instance;
}

}  // namespace zelmot::drovik::detail
