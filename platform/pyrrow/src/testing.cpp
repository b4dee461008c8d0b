// Test records and the decode gate of the stand-in engine.
#include <condition_variable>
#include <mutex>

#include "engine.h"
#include "pyrrow_testing.h"

namespace zelmot::pyrrow {
namespace {

// All state sits behind mu: the call counts, property and config pairs in call order, the last
// backend and context properties, and the decode gate, which is hold plus the number of threads
// currently parked in it.
struct records {
    std::mutex mu;
    std::condition_variable gate_cv;
    testing::call_counts counts;
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<std::pair<std::string, std::string>> configs;
    // -1 means no context was recorded since start or the last clear_records.
    int backend = -1;
    ContextProperties props;
    bool hold = false;
    uint32_t waiting = 0;
};

records& rec() {
    static records* r = new records();  // leaked: engine threads may outlive static destruction
    return *r;
}

}  // namespace

namespace detail {

void record_context(BackendType backend, const ContextProperties& props) {
    std::lock_guard<std::mutex> lock(rec().mu);
    rec().backend = backend;
    rec().props = props;
}
void record_config(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(rec().mu);
    rec().configs.emplace_back(key, value);
}
void record_property(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(rec().mu);
    rec().properties.emplace_back(name, value);
}
void count_reset() {
    std::lock_guard<std::mutex> lock(rec().mu);
    ++rec().counts.resets;
}
void count_prefill() {
    std::lock_guard<std::mutex> lock(rec().mu);
    ++rec().counts.prefills;
}
void count_decode() {
    std::lock_guard<std::mutex> lock(rec().mu);
    ++rec().counts.decodes;
}
// Returns at once when the gate is open. Otherwise it counts itself in waiting, so held_decodes
// can tell a test how many decodes are parked, and blocks until hold_decode(false); the predicate
// makes spurious wakeups harmless.
void wait_decode_gate() {
    records& r = rec();
    std::unique_lock<std::mutex> lock(r.mu);
    if (!r.hold) return;
    ++r.waiting;
    r.gate_cv.wait(lock, [&] { return !r.hold; });
    --r.waiting;
}

}  // namespace detail

namespace testing {

call_counts get_call_counts() {
    std::lock_guard<std::mutex> lock(rec().mu);
    return rec().counts;
}
// hold and waiting are left alone, so a closed gate stays closed across a clear.
void clear_records() {
    std::lock_guard<std::mutex> lock(rec().mu);
    rec().counts = {};
    rec().properties.clear();
    rec().configs.clear();
    rec().backend = -1;
    rec().props = {};
}
std::vector<std::pair<std::string, std::string>> sampling_properties() {
    std::lock_guard<std::mutex> lock(rec().mu);
    return rec().properties;
}
std::vector<std::pair<std::string, std::string>> config_calls() {
    std::lock_guard<std::mutex> lock(rec().mu);
    return rec().configs;
}
int last_backend_type() {
    std::lock_guard<std::mutex> lock(rec().mu);
    return rec().backend;
}
ContextProperties last_context_properties() {
    std::lock_guard<std::mutex> lock(rec().mu);
    return rec().props;
}
// The flag changes under the lock and the notify follows after it is released; woken waiters
// re-check hold, so setting it true again before they run keeps them parked.
void hold_decode(bool hold) {
    {
        std::lock_guard<std::mutex> lock(rec().mu);
        rec().hold = hold;
    }
    rec().gate_cv.notify_all();
}
uint32_t held_decodes() {
    std::lock_guard<std::mutex> lock(rec().mu);
    return rec().waiting;
}

}  // namespace testing
}  // namespace zelmot::pyrrow
