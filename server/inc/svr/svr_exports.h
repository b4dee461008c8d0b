// The library's public C entry points: what a host program (the launcher) calls. Plain C.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Runs one whole server (start-up, serving, stop) on the calling thread. `work_dir` is the folder of
// logs/ and the relative configuration paths (null: empty). 0 after a normal stop, -1 after a failure.
int drovik_svr_main(int argc, char** argv, const char* work_dir);

// The status word: -1 died on an exception, 0 idle, 1 starting, 2 listening. Any thread.
int drovik_query_svr_status(void);

// Asks the running server to stop (SIGINT to its process) and returns at once; the argument is
// ignored. Does nothing before drovik_svr_main has run. Any thread.
void drovik_terminate_svr(int unused);

// Version, build date and build commit id texts. They belong to the library and live until the
// process exits.
const char* drovik_get_version(void);
const char* drovik_get_build_date(void);
const char* drovik_get_build_commit_id(void);

#ifdef __cplusplus
}
#endif
