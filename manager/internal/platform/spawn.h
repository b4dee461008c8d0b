// Starting child programs with piped output: shared by ExecScript and the ModelScope download.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "pkg/errs/error.h"

namespace platform::detail {

// Both ends of a pipe, close-on-exec.
struct Pipe {
    int read = -1;
    int write = -1;
    // Closes whichever ends are open.
    void Close();
};

errs::Result<Pipe> MakePipe();

// Starts `program` (looked up on PATH when it has no "/") with `args` and the environment `envp`, no shell:
// standard input from /dev/null, standard output on `outFd`, standard error on `errFd`, SIGPIPE at its
// default. The error reads `exec: "<name>": executable file not found in $PATH` or names why it failed.
errs::Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args, char* const* envp,
                          int outFd, int errFd);

// No error for a wait status of exit 0; else "exit status N" or "signal: <name>".
errs::Error WaitError(int status);

}  // namespace platform::detail
