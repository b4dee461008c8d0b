// The handler of the interrupting signals that runs the registered steps before the signal ends the process.
#include "pkg/sigguard/sig_guard.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>

namespace sigguard {
namespace {

constexpr int kSlots = 16;

struct Slot {
    std::atomic<Step> step{nullptr};
    std::atomic<const void*> arg{nullptr};
    std::atomic<uint64_t> order{0};  // when it was registered: the latest runs first
};

Slot slots[kSlots];
uint64_t registered = 0;  // guarded by `registry`
// Set by the first handler to run: from then on the process is ending.
std::atomic<int> ending{0};
std::mutex registry;  // guards `armed` and the saved handlers; never taken in the handler
int armed = 0;
// The signals that end a command the user no longer waits for: Ctrl-C, a kill, the terminal going away,
// Ctrl-\, and the reader of its output gone (`| head`). Sockets never raise SIGPIPE here: libcurl sends
// with MSG_NOSIGNAL.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
struct sigaction saved[std::size(kSignals)];

void runStepsAndDie(int sig) {
    // A second signal, on this thread or another, waits for the first to end the process.
    if (ending.exchange(1) != 0) {
        for (;;) ::pause();
    }
    // The latest registered first, as scopes unwind: a child is ended before the folder it writes in goes.
    for (uint64_t below = UINT64_MAX;;) {
        Slot* next = nullptr;
        for (Slot& s : slots) {
            const uint64_t order = s.order.load();
            if (s.step.load() != nullptr && order < below && (next == nullptr || order > next->order.load()))
                next = &s;
        }
        if (next == nullptr) break;
        below = next->order.load();
        if (Step step = next->step.load(); step != nullptr) step(next->arg.load());
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    // Blocked while the handler runs; delivered, and fatal, when it returns.
    ::raise(sig);
}

void install() {
    struct sigaction sa {};
    sa.sa_handler = runStepsAndDie;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) sigaddset(&sa.sa_mask, sig);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], nullptr, &saved[i]);
        // A signal the process was started ignoring (nohup, a script's background job) must not end it.
        if (saved[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &sa, nullptr);
    }
}

}  // namespace

Guard::Guard(Step step, const void* arg) {
    std::lock_guard<std::mutex> hold(registry);
    for (int i = 0; i < kSlots; ++i) {
        if (slots[i].step.load() != nullptr) continue;
        slots[i].arg.store(arg);
        slots[i].order.store(++registered);
        slots[i].step.store(step);
        slot_ = i;
        break;
    }
    if (slot_ >= 0 && armed++ == 0) install();
}

Guard::~Guard() {
    if (slot_ < 0) return;
    std::lock_guard<std::mutex> hold(registry);
    slots[slot_].step.store(nullptr);
    // A handler that may already have read the step is ending the process: what `arg` points to must
    // stay until it has.
    if (ending.load() != 0) {
        for (;;) ::pause();
    }
    if (--armed == 0) {
        for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &saved[i], nullptr);
    }
}

timespec DeadlineIn(int seconds) {
    timespec at{};
    ::clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += seconds;
    return at;
}

bool Passed(const timespec& deadline) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

}  // namespace sigguard
