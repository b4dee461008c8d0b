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

// This process's environment with `extra` ("NAME=value") entries replacing those of the same name, in the
// form Spawn takes; Envp() holds while the object lives.
class ChildEnvironment {
  public:
    explicit ChildEnvironment(const std::vector<std::string>& extra);
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;

    char* const* Envp() { return pointers_.data(); }

  private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// Starts `program` (looked up on PATH when it has no "/") with `args` and the environment `envp`, no shell,
// in `dir` (empty: the current folder), SIGPIPE at its default: standard input from /dev/null, standard
// output on `outFd` and standard error on `errFd`; with both descriptors -1 the child shares this
// process's three streams. With `newSession` it leads a session of its own, so signals meant for this
// process's terminal or group never reach it, and it keeps no descriptor but its three streams. The error
// reads `exec: "<name>": executable file not found in $PATH` or names why it failed.
errs::Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args, char* const* envp,
                          int outFd, int errFd, const std::string& dir = "", bool newSession = false);

// No error for a wait status of exit 0; else "exit status N" or "signal: <name>".
errs::Error WaitError(int status);

}  // namespace platform::detail
