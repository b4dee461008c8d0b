// The signal guard: its steps run, latest first, before an interrupting signal ends the process; an ignored
// one stays so; a second signal runs no step again.
#include "pkg/sigguard/sig_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace sig_guard_test {

struct Mark {
    int fd;
    char letter;
};

void writeMark(const void* arg) {
    const auto* m = static_cast<const Mark*>(arg);
    (void)!::write(m->fd, &m->letter, 1);
}

struct Outcome {
    int status = 0;
    std::string steps;  // the marks of the steps that ran, in order
};

// Forks, runs `body(fd)` in the child, which marks the steps it runs on `fd`, and collects the outcome.
template <typename Body>
Outcome inChild(Body body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const struct rlimit noCore {};
        ::setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT's default dumps one
        body(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    Outcome o;
    char c;
    while (::read(fds[0], &c, 1) == 1) o.steps += c;
    ::close(fds[0]);
    ::waitpid(pid, &o.status, 0);
    return o;
}

// In a child: `sig` set to `before`, two guards made, the signal raised, then a normal exit.
Outcome raiseUnderGuards(int sig, void (*before)(int)) {
    return inChild([&](int fd) {
        ::signal(sig, before);
        const Mark outer{fd, 'a'}, inner{fd, 'b'};
        sigguard::Guard first(writeMark, &outer);
        sigguard::Guard second(writeMark, &inner);
        ::raise(sig);
    });
}

TEST(Guard, InterruptionsRunTheStepsAndEndByTheSignalWhileAnIgnoredOneStaysIgnored) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        Outcome caught = raiseUnderGuards(sig, SIG_DFL);
        // The latest first: a child is ended before the folder it writes in is removed.
        EXPECT_EQ(caught.steps, "ba");
        EXPECT_TRUE(WIFSIGNALED(caught.status) && WTERMSIG(caught.status) == sig) << caught.status;
        // A command started with the signal ignored (nohup, a background job of a script) keeps it so.
        Outcome ignored = raiseUnderGuards(sig, SIG_IGN);
        EXPECT_EQ(ignored.steps, "");
        EXPECT_TRUE(WIFEXITED(ignored.status) && WEXITSTATUS(ignored.status) == 0) << ignored.status;
    }
}

// The system call the thread `tid` of this process waits in; -1 while it runs or cannot be read.
long waitingIn(pid_t tid) {
    char path[64], text[32] = {};
    ::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0 || text[0] < '0' || text[0] > '9') return -1;  // "running"
    return std::strtol(text, nullptr, 10);
}

std::atomic<int> gRuns{0};
std::atomic<pid_t> gWaiter{0};

// Marks its run; the first run sends the process a second signal, which only the other thread can take,
// and returns once that thread has left the read it waited in.
void markAndSignalAgain(const void* arg) {
    writeMark(arg);
    if (gRuns.fetch_add(1) != 0) return;
    ::kill(::getpid(), SIGTERM);
    while (waitingIn(gWaiter.load()) == SYS_read || waitingIn(gWaiter.load()) < 0) ::sched_yield();
}

TEST(Guard, ASecondSignalOnAnotherThreadRunsNoStepAgain) {
    Outcome o = inChild([](int fd) {
        int idle[2];
        if (::pipe(idle) != 0) return;
        std::thread waiter([&] {
            gWaiter = static_cast<pid_t>(::syscall(SYS_gettid));
            char c;
            (void)!::read(idle[0], &c, 1);
        });
        while (waitingIn(gWaiter.load()) != SYS_read) ::sched_yield();
        const Mark mark{fd, 'x'};
        sigguard::Guard guard(markAndSignalAgain, &mark);
        ::raise(SIGINT);
        waiter.join();
    });
    EXPECT_EQ(o.steps, "x");
    EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGINT) << o.status;
}

}  // namespace sig_guard_test
