// The process's signal handlers: stop signals go to the stop thread, fatal ones print and end the process.
#include "svr/svr_signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "common/svr_log.h"
#include "common/svr_utils.h"
#include "svr/stack_trace.h"
#include "svr/stdio_redirect.h"
#include "svr/stop_watch.h"

namespace zelmot::drovik {

void install_signal_handlers() {
    set_signal_handler(SIGSEGV, on_fatal_signal);
    set_signal_handler(SIGBUS, on_fatal_signal);
    set_signal_handler(SIGABRT, on_fatal_signal);
    set_signal_handler(SIGINT, on_shutdown_signal);
    set_signal_handler(SIGTERM, on_shutdown_signal);
    early_log("intall signal cb done ... ...\n");
}

void on_shutdown_signal(int sig) {
    const int saved_errno = errno;
    request_stop(sig);
    errno = saved_errno;
}

void on_fatal_signal(int sig) {
    print_stack_trace(sig);
    close_redirect_fd(stdout_redirect_holder());
    close_redirect_fd(stderr_redirect_holder());
    _exit(1);
}

}  // namespace zelmot::drovik
