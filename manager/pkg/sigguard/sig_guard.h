// Steps that must run when SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGPIPE ends the process, so an interrupted
// command leaves nothing of its own behind (a lock, a download child, a terminal without echo).
#pragma once

#include <time.h>

namespace sigguard {

// One step, run from a signal handler: it may only make async-signal-safe calls.
using Step = void (*)(const void* arg);

// Registers `step(arg)` for the guard's lifetime. While a guard lives, those five signals run every
// registered step, the latest registered first, then end the process by that signal with its default
// action (so the exit status is the signal's); one of them that was ignored when the first guard came stays
// ignored. The handlers of before come back when the last guard goes. `arg` must outlive the guard. Guards
// may be made and dropped on any thread; a signal taken by any thread runs the steps once.
class Guard {
  public:
    Guard(Step step, const void* arg);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // False when every slot was taken, so this guard runs nothing.
    bool Armed() const { return slot_ >= 0; }

  private:
    int slot_ = -1;
};

// For steps that wait a bounded time: the moment `seconds` from now on the monotonic clock, and whether
// it has come. Async-signal-safe.
timespec DeadlineIn(int seconds);
bool Passed(const timespec& deadline);

}  // namespace sigguard
