// The stop seam: a stop thread that turns a stop request into a call of the run's shutdown function.
#pragma once

#include <functional>

namespace zelmot::drovik {

// A stop request (a SIGINT/SIGTERM) only sets a flag and wakes the stop thread; that ordinary thread
// then calls the stored shutdown function. A stop that arrives before a function is stored is
// remembered and delivered as soon as one is stored; while a stop is pending the function is called
// again every 50 ms until the run ends, so it must be idempotent (clearing a running flag and
// notifying is). Thread-safe.

// Stores the shutdown function of the current run (called on the stop thread with the signal number).
void set_shutdown_handler(std::function<void(int)> handler);

// Removes the shutdown function; later stop requests call nothing. Blocks while a call is running.
void clear_shutdown_handler();

// True once a stop has been requested during the current run. Async-signal-safe.
bool stop_requested();

// Records a stop by signal `sig` and wakes the stop thread: atomic stores and an eventfd write only,
// so a signal handler may call it (errno may change).
void request_stop(int sig);

// Starts the stop thread of one run (forgets stops from earlier runs); `end_stop_watch` ends it.
// Called by oaiapi_svr_main; tests may drive them directly.
void begin_stop_watch();
void end_stop_watch();

}  // namespace zelmot::drovik
