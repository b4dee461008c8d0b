// The status word and the saved process id that terminate_svr signals.
#include "svr/svr_status.h"

#include <signal.h>
#include <string.h>

#include <cerrno>

#include "common/svr_log.h"

namespace zelmot::vendarapi {

namespace {
// The pid starts at -1, so terminate_svr does nothing until save_svr_pid stores a positive id.
std::atomic<int> svr_status{0};
std::atomic<int> saved_svr_pid{-1};
}  // namespace

int query_svr_status() { return svr_status.load(); }

void terminate_svr(int /*unused*/) {
    const int pid = saved_svr_pid.load();
    if (pid <= 0) return;
    // A failed kill is only logged; errno is saved first so the logging call cannot change it.
    if (kill(pid, SIGINT) != 0) {
        const int err = errno;
        SVR_LOGF_ERROR("terminate_svr(): kill() failure, error info = {}", strerror(err));
    }
}

void save_svr_pid(int pid) { saved_svr_pid.store(pid); }

void set_svr_status(int status) { svr_status.store(status); }

// Hands out the atomic itself, so callers can read or change the status without these functions.
std::atomic<int>* get_svr_status_ptr() { return &svr_status; }

}  // namespace zelmot::vendarapi
