// The SIGINT and SIGTERM handler that runs the registered steps before the signal ends the process.
#include "pkg/sigguard/sig_guard.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace sigguard {
namespace {

constexpr int kSlots = 16;

struct Slot {
    std::atomic<Step> step{nullptr};
    std::atomic<const void*> arg{nullptr};
};

Slot slots[kSlots];
// Set by the first handler to run: from then on the process is ending.
std::atomic<int> ending{0};
std::mutex registry;  // guards `armed` and the saved handlers; never taken in the handler
int armed = 0;
struct sigaction savedInt {};
struct sigaction savedTerm {};

void runStepsAndDie(int sig) {
    // A second signal, on this thread or another, waits for the first to end the process.
    if (ending.exchange(1) != 0) {
        for (;;) ::pause();
    }
    for (Slot& s : slots) {
        Step step = s.step.load();
        if (step != nullptr) step(s.arg.load());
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
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    ::sigaction(SIGINT, &sa, &savedInt);
    ::sigaction(SIGTERM, &sa, &savedTerm);
}

}  // namespace

Guard::Guard(Step step, const void* arg) {
    std::lock_guard<std::mutex> hold(registry);
    for (int i = 0; i < kSlots; ++i) {
        if (slots[i].step.load() != nullptr) continue;
        slots[i].arg.store(arg);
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
        ::sigaction(SIGINT, &savedInt, nullptr);
        ::sigaction(SIGTERM, &savedTerm, nullptr);
    }
}

}  // namespace sigguard
