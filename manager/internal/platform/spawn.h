// Starting child programs with piped output: shared by ExecScript and the ModelScope download.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errs/error.h"
#include "pkg/sigguard/sig_guard.h"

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

// A child that ends with this process: it leads a process group of its own, which SIGINT, SIGTERM or SIGHUP
// of this process ends (SIGTERM to the group) while the object lives, and it gets SIGKILL when the thread
// that started it ends, so SIGKILL of this process takes it too. For work the user waits on, never for a
// service meant to outlive the command. The caller still waits for it.
class TiedChild {
  public:
    TiedChild();
    ~TiedChild();
    TiedChild(const TiedChild&) = delete;
    TiedChild& operator=(const TiedChild&) = delete;

    // Starts `program` as Spawn does with both descriptors given (standard input from /dev/null, SIGPIPE
    // and every caught signal at their defaults, no signal blocked), with the same errors. Once only.
    errs::Result<pid_t> Start(const std::string& program, const std::vector<std::string>& args,
                              char* const* envp, int outFd, int errFd);

  private:
    std::atomic<pid_t> group_{0};
    std::unique_ptr<sigguard::Guard> guard_;
};

// No error for a wait status of exit 0; else "exit status N" or "signal: <name>".
errs::Error WaitError(int status);

}  // namespace platform::detail
