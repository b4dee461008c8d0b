// The keeper of a tied child, in a forked stand-in for tarnel: which way of ending reaches the child and the
// helper it started in its group, and that a signal after the child was reaped reaches no other group.
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/platform/spawn.h"
#include "support/process_gone.h"

namespace tied_child_test {

using std::chrono::seconds;

enum class Ending { kTarnelKilled, kKeeperKilled, kHandledSignal, kCtrlC };

struct Tree {
    pid_t tarnel = 0, child = 0, helper = 0, keeper = 0, holder = 0;
};

// Reads one line from `fd`; "" at its end.
std::string readLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// The signals of /proc/<pid>/status line `field` ("ShdPnd:"), as a mask; 0 when it cannot be read.
uint64_t signalMask(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()), nullptr, 16);
    return 0;
}

// Forks the stand-in. It leads a process group of its own (as a shell's job does), starts a shell as its
// tied child that starts a helper in its group, each ignoring SIGTERM as asked; with `holdLifeline` a
// sibling keeps the keeper's lifeline, so that the keeper cannot see the stand-in go; with `raiseTerm` it
// then raises SIGTERM itself, else it waits.
Tree startTree(bool childIgnoresTerm, bool helperIgnoresTerm, bool holdLifeline, bool raiseTerm) {
    int report[2];
    if (::pipe(report) != 0) return {};
    pid_t tarnel = ::fork();
    if (tarnel == 0) {
        ::close(report[0]);
        ::setpgid(0, 0);
        auto out = platform::detail::MakePipe();
        if (!out.Ok()) ::_exit(1);
        platform::detail::TiedChild child;
        const std::string script =
            std::string(helperIgnoresTerm ? "(trap '' TERM; exec sleep 600) & " : "sleep 600 & ") +
            (childIgnoresTerm ? "trap '' TERM; " : "") + "echo $$ $! $PPID; exec sleep 600";
        if (!child.Start("/bin/sh", {"-c", script}, environ, out->write, out->write).Ok()) ::_exit(1);
        ::close(out->write);
        std::string pids = readLine(out->read);
        pid_t holder = 0;
        if (holdLifeline && (holder = ::fork()) == 0) {
            for (;;) ::pause();
        }
        pids += " " + std::to_string(holder) + "\n";
        (void)!::write(report[1], pids.data(), pids.size());
        ::close(report[1]);
        if (raiseTerm) ::raise(SIGTERM);
        for (;;) ::pause();
    }
    ::close(report[1]);
    Tree t;
    t.tarnel = tarnel;
    std::istringstream(readLine(report[0])) >> t.child >> t.helper >> t.keeper >> t.holder;
    ::close(report[0]);
    // The helper's shell ignores SIGTERM a moment after it was started.
    const uint64_t term = uint64_t{1} << (SIGTERM - 1);
    for (int i = 0; i < 20000 && helperIgnoresTerm && (signalMask(t.helper, "SigIgn:") & term) == 0; ++i)
        ::usleep(1000);
    return t;
}

void endAll(const Tree& t) {
    for (pid_t p : {t.holder, t.helper, t.child, t.keeper, t.tarnel})
        if (p > 0) ::kill(p, SIGKILL);
    ::waitpid(t.tarnel, nullptr, 0);
}

TEST(TiedChild, EachWayTarnelEndsReachesTheChildAndItsGroup) {
    struct Case {
        const char* name;
        Ending ending;
        bool childIgnoresTerm, helperIgnoresTerm;
        bool childGone, helperGone;
    };
    const Case cases[] = {
        // The keeper sees its lifeline close and kills the whole group.
        {"tarnel killed", Ending::kTarnelKilled, false, true, true, true},
        // The child's death signal: nothing else is left to end it.
        {"keeper killed", Ending::kKeeperKilled, false, false, true, false},
        // The signal's own step ends the group, not only the child, though the keeper cannot act yet.
        {"handled signal, lifeline held elsewhere", Ending::kHandledSignal, true, false, false, true},
        // A terminal signals the whole foreground group, the keeper included: it must outlive tarnel's
        // handler to kill the group.
        {"Ctrl-C to tarnel's process group", Ending::kCtrlC, false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool held = c.ending == Ending::kHandledSignal;
        Tree t = startTree(c.childIgnoresTerm, c.helperIgnoresTerm, held, held);
        ASSERT_GT(t.child, 0);
        ASSERT_GT(t.keeper, 0);
        if (c.ending == Ending::kTarnelKilled) ::kill(t.tarnel, SIGKILL);
        if (c.ending == Ending::kKeeperKilled) ::kill(t.keeper, SIGKILL);
        if (c.ending == Ending::kCtrlC) ::kill(-t.tarnel, SIGINT);
        if (c.helperGone) {
            EXPECT_TRUE(drovik_test::process_gone(t.helper, seconds(20)));
        }
        if (c.childGone) {
            EXPECT_TRUE(drovik_test::process_gone(t.child, seconds(20)));
        } else {
            EXPECT_FALSE(drovik_test::process_gone(t.child, seconds(0)));
            // Once nothing holds the lifeline, the keeper ends what is left.
            ::kill(t.holder, SIGKILL);
            EXPECT_TRUE(drovik_test::process_gone(t.child, seconds(20)));
        }
        endAll(t);
    }
}

// Another process that took the reaped child's number, and leads a group of that number, gets nothing from
// a signal that ends tarnel afterwards.
TEST(TiedChild, ASignalAfterTheChildWasReapedReachesNoGroupThatTookItsNumber) {
    int report[2], ready[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(ready), 0);
    pid_t tarnel = ::fork();
    if (tarnel == 0) {
        auto out = platform::detail::MakePipe();
        if (!out.Ok()) ::_exit(1);
        platform::detail::TiedChild child;
        auto pid = child.Start("/bin/true", {}, environ, out->write, out->write);
        if (!pid.Ok() || !child.Wait().Ok()) ::_exit(1);
        // The same number, chosen (root only): a pid is otherwise not reused this soon.
        pid_t number = *pid;
        clone_args args{};
        args.exit_signal = SIGCHLD;
        args.set_tid = reinterpret_cast<uint64_t>(&number);
        args.set_tid_size = 1;
        long other = ::syscall(SYS_clone3, &args, sizeof args);
        if (other == 0) {
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            ::sigprocmask(SIG_BLOCK, &term, nullptr);  // kept pending, so that it shows
            ::setpgid(0, 0);
            (void)!::write(ready[1], "r", 1);
            for (;;) ::pause();
        }
        const std::string line = (other < 0 ? std::string("0") : std::to_string(number)) + "\n";
        char c;
        if (other > 0 && ::read(ready[0], &c, 1) != 1) ::_exit(1);
        (void)!::write(report[1], line.data(), line.size());
        if (other < 0) ::_exit(0);
        ::raise(SIGTERM);
        ::_exit(1);
    }
    ::close(report[1]);
    ::close(ready[1]);
    pid_t other = 0;
    std::istringstream(readLine(report[0])) >> other;
    ::close(report[0]);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(tarnel, &status, 0), tarnel);
    if (other == 0) GTEST_SKIP() << "cannot choose a process number here (clone3 set_tid)";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    const uint64_t term = uint64_t{1} << (SIGTERM - 1);
    EXPECT_EQ(signalMask(other, "ShdPnd:") & term, 0u) << "the reaped child's group number was signalled";
    ::kill(other, SIGKILL);
}

}  // namespace tied_child_test
