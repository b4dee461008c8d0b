// The signal guard: its steps run before an interrupting signal ends the process; an ignored one stays so.
#include "pkg/sigguard/sig_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sig_guard_test {

void writeMark(const void* fd) { (void)!::write(*static_cast<const int*>(fd), "x", 1); }

struct Outcome {
    int status = 0;
    bool stepRan = false;
};

// In a child: `sig` set to `before`, a guard made, the signal raised, then a normal exit.
Outcome raiseUnderGuard(int sig, void (*before)(int)) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const struct rlimit noCore {};
        ::setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT's default dumps one
        ::signal(sig, before);
        sigguard::Guard guard(writeMark, &fds[1]);
        ::raise(sig);
        ::_exit(0);
    }
    ::close(fds[1]);
    Outcome o;
    char c;
    o.stepRan = ::read(fds[0], &c, 1) == 1;
    ::close(fds[0]);
    ::waitpid(pid, &o.status, 0);
    return o;
}

TEST(Guard, InterruptionsRunTheStepsAndEndByTheSignalWhileAnIgnoredOneStaysIgnored) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        Outcome caught = raiseUnderGuard(sig, SIG_DFL);
        EXPECT_TRUE(caught.stepRan);
        EXPECT_TRUE(WIFSIGNALED(caught.status) && WTERMSIG(caught.status) == sig) << caught.status;
        // A command started with the signal ignored (nohup, a background job of a script) keeps it so.
        Outcome ignored = raiseUnderGuard(sig, SIG_IGN);
        EXPECT_FALSE(ignored.stepRan);
        EXPECT_TRUE(WIFEXITED(ignored.status) && WEXITSTATUS(ignored.status) == 0) << ignored.status;
    }
}

}  // namespace sig_guard_test
