// The process-wide status word and the stop request the host sends (terminate_svr).
#pragma once

#include <atomic>

namespace zelmot::vendarapi {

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

}  // namespace zelmot::drovik
