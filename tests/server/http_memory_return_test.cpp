// When freed memory goes back: not while large requests keep coming, once they pause, at the latest after
// the longest wait, and at once after a buffer large enough that its parse needs as much again.
#include "svr/http_memory_return.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using zelmot::drovik::detail::memory_return;
using namespace std::chrono_literals;

struct step {
    std::chrono::milliseconds at;  // from the start
    bool ask;                      // an ask at `at`, else a sweep
    bool soon = false;
    bool trims = false;  // what the sweep must do
};

TEST(MemoryReturn, TrimsOnlyOnceAsksPauseOrWhenAskedSoon) {
    struct Case {
        std::string name;
        std::vector<step> steps;
    };
    const auto q = memory_return::kQuiet;
    const auto longest = memory_return::kLongest;
    const std::vector<Case> cases = {
        {"nothing asked", {{0ms, false}, {longest * 2, false}}},
        {"once asks pause", {{0ms, true}, {q - 1ms, false}, {q, false, false, true}, {q * 3, false}}},
        {"a later ask restarts the pause",
         {{0ms, true}, {q / 2, true}, {q, false}, {q + q / 2, false, false, true}}},
        {"steady asks wait at most the longest",
         {{0ms, true}, {longest - q / 2, true}, {longest - 1ms, false}, {longest, false, false, true}}},
        {"soon trims at the next sweep", {{0ms, true, true}, {1ms, false, false, true}, {2ms, false}}},
        {"an ask after a trim waits again",
         {{0ms, true, true}, {1ms, false, false, true}, {2ms, true}, {3ms, false}}},
    };
    const auto start = memory_return::clock_type::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memory_return trims;
        for (const step& s : c.steps) {
            SCOPED_TRACE(s.at.count());
            if (s.ask) {
                trims.ask(s.soon, start + s.at);
            } else {
                EXPECT_EQ(trims.run_if_due(start + s.at), s.trims);
            }
        }
    }
}

}  // namespace
