// Starting child programs with piped output: shared by ExecScript and the ModelScope download.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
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

// A child that ends with this process, its whole process tree with it. A keeper process forked first
// starts it as the leader of a process group of its own and ends that group with SIGKILL once the child
// has exited (so nothing it started can hold its output) or once this process has gone, however it went
// (SIGKILL included: the keeper sees its lifeline pipe close). While the object lives, the signals of
// sigguard also send SIGTERM to the group and wait, a few seconds at most, until the keeper has ended it,
// so that the steps registered before it (removing what the child wrote) find nothing running. The child
// gets SIGKILL if the keeper dies. For work the user waits on, never for a service meant to outlive the
// command.
class TiedChild {
  public:
    TiedChild();
    // Ends the group if Wait never came, and reaps the keeper.
    ~TiedChild();
    TiedChild(const TiedChild&) = delete;
    TiedChild& operator=(const TiedChild&) = delete;

    // Starts `program` as Spawn does with both descriptors given (standard input from /dev/null, SIGPIPE
    // and every caught signal at their defaults, no signal blocked), with the same errors; the child's
    // pid. Once only.
    errs::Result<pid_t> Start(const std::string& program, const std::vector<std::string>& args,
                              char* const* envp, int outFd, int errFd);
    // After a successful Start: waits until the child has exited and its group has been ended; the
    // child's wait status.
    errs::Result<int> Wait();

  private:
    // How long a handled signal waits for the group to go before the steps registered earlier run.
    static constexpr int kEndWaitSeconds = 3;

    // The signal step: SIGTERM to the group, then the wait.
    static void endGroup(const void* running);
    // Closes the lifeline and the report pipe and reaps the keeper.
    void release();

    // What the signal step reads: the child's group until the keeper has reaped it, and the keeper until
    // it is reaped.
    struct Running {
        std::atomic<pid_t> group{0};
        std::atomic<pid_t> keeper{0};
    };

    Running running_;
    pid_t keeper_ = -1;
    int lifeline_ = -1;  // write end, never written: its closing tells the keeper this process has gone
    int report_ = -1;    // read end of the keeper's notes
    std::unique_ptr<sigguard::Guard> guard_;
};

// A note of the keeper to this process: kKeeperStarted (value: the child's pid), kKeeperFailed (value:
// the errno of a failed start) or kKeeperExited (value: the child's wait status).
struct KeeperNote {
    int32_t kind = 0;
    int32_t value = 0;
};
inline constexpr int32_t kKeeperStarted = 1, kKeeperFailed = 2, kKeeperExited = 3;

// What a forked keeper runs: `exec(arg, keeper pid, report fd)` in the child it forks (it must exec, or
// write its errno to the report fd and _exit); `outFd`, `errFd` are the child's and closed in the keeper
// once the child runs.
struct KeeperPlan {
    void (*exec)(const void* arg, pid_t keeper, int report);
    const void* arg;
    int lifeline;  // read end
    int report;    // write end of the notes
    int outFd;
    int errFd;
};

// The keeper's life, in a process just forked with every signal blocked (async-signal-safe calls only):
// starts the child, notes its start, waits for its exit or the lifeline's end, kills its group, notes its
// status, and exits.
[[noreturn]] void RunKeeper(const KeeperPlan& plan);

// No error for a wait status of exit 0; else "exit status N" or "signal: <name>".
errs::Error WaitError(int status);

}  // namespace platform::detail
