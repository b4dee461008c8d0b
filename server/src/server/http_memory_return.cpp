// Batched hand-back of freed memory: the sweep trims once large requests pause.
#include "svr/http_memory_return.h"

#include "svr/http_conn_io.h"

namespace zelmot::drovik::detail {

namespace {
// Steady-clock ticks, never 0 (0 marks "none pending").
int64_t ticks_of(memory_return::clock_type::time_point t) {
    const int64_t ticks = t.time_since_epoch().count();
    return ticks == 0 ? 1 : ticks;
}
}  // namespace

void memory_return::ask(clock_type::time_point now) {
    const int64_t ticks = ticks_of(now);
    last_ask_.store(ticks);
    int64_t none = 0;
    (void)pending_since_.compare_exchange_strong(none, ticks);
}

bool memory_return::run_if_due(clock_type::time_point now) {
    const int64_t since = pending_since_.load();
    if (since == 0) return false;
    const int64_t at = ticks_of(now);
    const auto quiet = std::chrono::duration_cast<clock_type::duration>(kQuiet).count();
    const auto longest = std::chrono::duration_cast<clock_type::duration>(kLongest).count();
    if (at - last_ask_.load() < quiet && at - since < longest) return false;
    // Memory freed before an ask that finds this pending is freed before this trim too; a later ask
    // waits for the next one.
    pending_since_.store(0);
    return_freed_memory();
    return true;
}

}  // namespace zelmot::drovik::detail
