// The process-wide status word, the stop path (signals, terminate_svr, the shutdown seam) and the
// life-cycle helpers of the entry point (SDK version rule, redirection, stack trace).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zelmot::vendarapi {

// Runs the server from start-up to stop on the calling thread: 0 after a normal stop, -1 after a
// start-up failure or a caught exception. A null `work_dir` is taken as an empty text.
int oaiapi_svr_main(int argc, char** argv, const char* work_dir);

// Atomic load of the status word (-1, 0, 1 or 2). Any thread.
int query_svr_status();

// Stop request: SIGINT to the process saved by oaiapi_svr_main; the argument is ignored. Returns at
// once; does nothing before oaiapi_svr_main has run. Any thread.
void terminate_svr(int unused);

// Records the process that terminate_svr signals (oaiapi_svr_main stores getpid() first thing).
void save_svr_pid(int pid);

// Atomic store into the status word. Any thread.
void set_svr_status(int status);

// Address of the status word, for the llama.cpp backend library which takes it by reference.
std::atomic<int>* get_svr_status_ptr();

}  // namespace zelmot::vendarapi

namespace zelmot::drovik {

// Values of the status word.
enum svr_status_value : int {
    SVR_STATUS_FATAL_FAILURE = -1,
    SVR_STATUS_DEFAULT = 0,
    SVR_STATUS_START_WAIT = 1,
    SVR_STATUS_START_SUCCESS = 2,
};

// ---- stop seam -------------------------------------------------------------------------------------
// SIGINT/SIGTERM only set a flag and wake a stop thread; that ordinary thread then calls the stored
// shutdown function. A stop that arrives before a function is stored is remembered and delivered as
// soon as one is stored; while a stop is pending the function is called again every 50 ms until the
// run ends, so it must be idempotent (clearing a running flag and notifying is). Thread-safe.

// Stores the shutdown function of the current run (called on the stop thread with the signal number).
void set_shutdown_handler(std::function<void(int)> handler);

// Removes the shutdown function; later stop requests call nothing. Blocks while a call is running.
void clear_shutdown_handler();

// True once a SIGINT/SIGTERM has arrived during the current run. Async-signal-safe.
bool stop_requested();

// Starts the stop thread of one run (forgets stops from earlier runs); `end_stop_watch` ends it.
// Called by oaiapi_svr_main; tests may drive them directly.
void begin_stop_watch();
void end_stop_watch();

// The SIGINT/SIGTERM handler: an atomic store and an eventfd write only.
void on_shutdown_signal(int sig);

// The SIGSEGV/SIGBUS/SIGABRT handler: stack trace, flush and close the redirected files, _exit(1).
void on_fatal_signal(int sig);

// ---- life-cycle helpers ----------------------------------------------------------------------------

// Library-version rule of both SDKs: the four numbers after the first 'V' (up to a '_') compared with
// (2, minor, 0, build), numerically and in order; true when at least that. No 'V': false.
bool check_sdk_api_version(const std::string& version_text, int minor, int build);

// True when any argument after argv[0] is exactly "--enable_stdio2file".
bool has_stdio2file_option(int argc, char** argv);

// One redirected standard stream: the descriptor opened on its file, -1 when none. Closes it at exit.
struct redirect_fd_holder {
    int fd = -1;
    ~redirect_fd_holder();
};

// Opens `path` (create, truncate, 0644) and dup2's it onto `target_fd`; 0, or -1 after perror
// ("open() failure: " / "dup2() failure: ") with the stream unchanged. A descriptor the holder
// already held (an earlier run) is closed when replaced.
int redirect_std_fd_to_file(redirect_fd_holder& holder, const std::string& path, int target_fd);

// The process-wide holders of the redirected standard output and standard error.
redirect_fd_holder& stdout_redirect_holder();
redirect_fd_holder& stderr_redirect_holder();

// fsync and close a held descriptor, then mark the holder empty. Async-signal-safe.
void close_redirect_fd(redirect_fd_holder& holder);

// Writes the stack-trace block for `sig` to descriptor 2 without allocating (safe in a fatal handler).
void print_stack_trace(int sig);

// Decimal digits of `n` in a static 32-byte buffer (no allocation); `len` gets their count.
const char* format_decimal_static(uint64_t n, size_t* len);

}  // namespace zelmot::drovik
