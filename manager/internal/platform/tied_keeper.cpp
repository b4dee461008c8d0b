// The keeper of a tied child: a forked process that starts the child in a process group of its own and
// ends that whole group once the child has exited or once tarnel has gone, SIGKILL of tarnel included.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/spawn.h"

namespace platform::detail {
namespace {

// One write of a few bytes to a pipe is atomic. With every signal blocked a reader that has gone gives
// EPIPE, never SIGPIPE.
void tell(int fd, int32_t kind, int32_t value) {
    KeeperNote n{kind, value};
    (void)!::write(fd, &n, sizeof n);
}

// True once the child has exited. It is left a zombie, so its pid still names its group.
bool childExited(pid_t child) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child;
}

int reap(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Waits until the child has exited (true) or the lifeline has closed, that is tarnel has gone (false).
bool waitForEnd(pid_t child, int lifeline) {
    pollfd p{lifeline, POLLIN, 0};
    for (;;) {
        if (childExited(child)) return true;
        // Nothing is ever written to the lifeline: readable means closed.
        if (::poll(&p, 1, 50) > 0) return false;
    }
}

}  // namespace

void RunKeeper(const KeeperPlan& plan) {
    int execReport[2];
    if (::pipe2(execReport, O_CLOEXEC) != 0) {
        tell(plan.report, kKeeperFailed, errno);
        ::_exit(1);
    }
    const pid_t keeper = ::getpid();
    pid_t child = ::fork();
    if (child == 0) {
        ::close(execReport[0]);
        plan.exec(plan.arg, keeper, execReport[1]);
        ::_exit(127);
    }
    if (child < 0) {
        tell(plan.report, kKeeperFailed, errno);
        ::_exit(1);
    }
    ::setpgid(child, child);  // the child does the same; whichever comes first makes the group
    ::close(execReport[1]);
    // The child's output must end when the child and its group do, not when the keeper does.
    ::close(plan.outFd);
    ::close(plan.errFd);
    int childErrno = 0;
    ssize_t n;
    while ((n = ::read(execReport[0], &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
    }
    ::close(execReport[0]);
    if (n > 0) {
        reap(child);
        tell(plan.report, kKeeperFailed, childErrno);
        ::_exit(1);
    }
    tell(plan.report, kKeeperStarted, child);
    const bool exited = waitForEnd(child, plan.lifeline);
    // Whatever the child started goes with it, and nothing is left to hold its output.
    ::kill(-child, SIGKILL);
    const int status = reap(child);
    if (exited) tell(plan.report, kKeeperExited, status);
    ::_exit(0);
}

}  // namespace platform::detail
