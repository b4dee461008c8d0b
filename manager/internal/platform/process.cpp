// Child programs with captured output, the process-list lookup and the super-user check.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/platform/platform.h"
#include "internal/platform/spawn.h"
#include "pkg/logger/logger.h"
#include "pkg/strutil/strutil.h"

extern char** environ;

namespace platform {
namespace {

std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// Reads both pipes while `pid` runs, so neither stream can fill up and block it, and returns its wait
// status. Once it has exited, what is left in the pipes is read and the copy stops: a background child
// that inherited the pipes (a daemon a start script leaves behind) must not hold the caller.
int drainAndWait(pid_t pid, int outFd, int errFd, std::string& out, std::string& err) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2, status = 0;
    bool exited = false;
    char buf[4096];
    while (open > 0) {
        int ready = ::poll(fds, 2, exited ? 0 : 100);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            if (exited) break;
            exited = ::waitpid(pid, &status, WNOHANG) == pid;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    while (!exited) {
        if (::waitpid(pid, &status, 0) == pid) break;
        if (errno != EINTR) return -1;
    }
    return status;
}

// Runs `program` with `args` (no shell), standard input from /dev/null, both outputs captured.
// The error reads like "exit status 1" or names why the program could not start.
errs::Error runCaptured(const std::string& program, const std::vector<std::string>& args, std::string& out,
                        std::string& err) {
    auto outPipe = detail::MakePipe();
    if (!outPipe.Ok()) return outPipe.Err();
    auto errPipe = detail::MakePipe();
    if (!errPipe.Ok()) {
        outPipe->Close();
        return errPipe.Err();
    }
    auto pid = detail::Spawn(program, args, environ, outPipe->write, errPipe->write);
    ::close(outPipe->write);
    ::close(errPipe->write);
    if (!pid.Ok()) {
        ::close(outPipe->read);
        ::close(errPipe->read);
        return pid.Err();
    }
    int status = drainAndWait(*pid, outPipe->read, errPipe->read, out, err);
    ::close(outPipe->read);
    ::close(errPipe->read);
    if (status < 0) return errs::Error("wait: no child process");
    return detail::WaitError(status);
}

}  // namespace

namespace detail {

void Pipe::Close() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
}

errs::Result<Pipe> MakePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errs::Error(std::string("pipe: ") + std::strerror(errno));
    return Pipe{fds[0], fds[1]};
}

ChildEnvironment::ChildEnvironment(const std::vector<std::string>& extra) {
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = std::any_of(extra.begin(), extra.end(),
                                    [&](const std::string& x) { return x.substr(0, x.find('=')) == name; });
        if (!replaced) entries_.push_back(std::move(entry));
    }
    entries_.insert(entries_.end(), extra.begin(), extra.end());
    for (auto& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
}

errs::Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args, char* const* envp,
                          int outFd, int errFd, const std::string& dir, bool newSession) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0 && errFd >= 0) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    }
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // A service that outlives us keeps nothing of ours, not even what a library or our parent left open.
    if (newSession) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // An HTTP server in the same process may have ignored SIGPIPE; children get the defaults back.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | (newSession ? POSIX_SPAWN_SETSID : 0));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc == 0) return pid;
    if (rc == ENOENT && program.find('/') == std::string::npos)
        return errs::Error("exec: \"" + program + "\": executable file not found in $PATH");
    return errs::Error("fork/exec " + program + ": " + lowerFirst(std::strerror(rc)));
}

namespace {

// The file posix_spawnp would run for `program`: itself when it holds a "/", else the first executable
// regular file of that name on this process's PATH; "" when there is none.
std::string findProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string dirs = (path != nullptr && *path != '\0') ? path : "/bin:/usr/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = end == at ? "." : dirs.substr(at, end - at);
        std::string candidate = dir + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return "";
}

// Puts `fd` on `stream` for exec: a copy (dup2 clears close-on-exec), or the flag cleared when it is there
// already. Async-signal-safe; -1 on failure.
int onStream(int fd, int stream) { return fd == stream ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, stream); }

// In the forked child: only async-signal-safe calls until exec. Writes errno to `report` when it fails.
[[noreturn]] void execTied(pid_t parent, const char* file, char* const* argv, char* const* envp, int outFd,
                           int errFd, int report) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone before the death signal was asked for.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // its copy on 0 is all the program gets
    if (in < 0 || onStream(in, 0) < 0 || onStream(outFd, 1) < 0 || onStream(errFd, 2) < 0) {
        int e = errno;
        (void)!::write(report, &e, sizeof e);
        ::_exit(127);
    }
    // Our handlers must not run here, and an HTTP server in this process may have ignored SIGPIPE.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        if (old.sa_handler == SIG_DFL || (old.sa_handler == SIG_IGN && sig != SIGPIPE)) continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(file, argv, envp);
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
}

void endChild(const void* arg) {
    pid_t pid = static_cast<const std::atomic<pid_t>*>(arg)->load();
    if (pid > 0) ::kill(pid, SIGTERM);
}

// What the keeper's child execs.
struct TiedExec {
    const char* file;
    char* const* argv;
    char* const* envp;
    int outFd;
    int errFd;
};

void execTiedExec(const void* arg, pid_t keeper, int report) {
    const auto* t = static_cast<const TiedExec*>(arg);
    execTied(keeper, t->file, t->argv, t->envp, t->outFd, t->errFd, report);
}

// Reads one note of the keeper; false when it ended without one.
bool readNote(int fd, KeeperNote& note) {
    auto* at = reinterpret_cast<char*>(&note);
    for (size_t got = 0; got < sizeof note;) {
        ssize_t n = ::read(fd, at + got, sizeof note - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Ends the child's group and waits until the keeper has seen the child go and ended the rest of the
// group (it then exits), a few seconds at most.
void TiedChild::endGroup(const void* arg) {
    const auto* running = static_cast<const Running*>(arg);
    const pid_t group = running->group.load();
    if (group <= 0) return;
    ::kill(-group, SIGTERM);
    const timespec until = sigguard::DeadlineIn(kEndWaitSeconds);
    for (;;) {
        const pid_t keeper = running->keeper.load();
        siginfo_t info{};
        // Looked at, not reaped: release() still reaps it. Not ours any more: it has been reaped.
        if (keeper <= 0 ||
            ::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == keeper)
            return;
        if (sigguard::Passed(until)) return;
        const timespec nap{0, 5'000'000};
        ::nanosleep(&nap, nullptr);
    }
}

TiedChild::TiedChild() : guard_(std::make_unique<sigguard::Guard>(endGroup, &running_)) {}

TiedChild::~TiedChild() {
    guard_.reset();
    release();
}

void TiedChild::release() {
    // A keeper still waiting ends the child's group once the lifeline closes.
    if (lifeline_ >= 0) ::close(lifeline_);
    if (report_ >= 0) ::close(report_);
    lifeline_ = report_ = -1;
    running_.keeper.store(0);
    int status = 0;
    while (keeper_ > 0 && ::waitpid(keeper_, &status, 0) < 0 && errno == EINTR) {
    }
    keeper_ = -1;
}

errs::Result<pid_t> TiedChild::Start(const std::string& program, const std::vector<std::string>& args,
                                     char* const* envp, int outFd, int errFd) {
    std::string file = findProgram(program);
    if (file.empty()) return errs::Error("exec: \"" + program + "\": executable file not found in $PATH");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto life = MakePipe();
    if (!life.Ok()) return life.Err();
    auto report = MakePipe();
    if (!report.Ok()) {
        life->Close();
        return report.Err();
    }
    const TiedExec exec{file.c_str(), argv.data(), envp, outFd, errFd};
    const KeeperPlan plan{execTiedExec, &exec, life->read, report->write, outFd, errFd};
    // Blocked across the fork and for the keeper's whole life: our handlers never run there, and no
    // signal meant for this process ends it before it has ended the group.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(life->write);
        ::close(report->read);
        RunKeeper(plan);
    }
    int forkErrno = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(life->read);
    ::close(report->write);
    lifeline_ = life->write;
    report_ = report->read;
    keeper_ = pid;
    if (pid > 0) running_.keeper.store(pid);
    KeeperNote note;
    if (pid < 0 || !readNote(report_, note) || note.kind != kKeeperStarted) {
        int e = pid < 0 ? forkErrno : note.kind == kKeeperFailed ? note.value : ECHILD;
        release();
        return errs::Error("fork/exec " + program + ": " + lowerFirst(std::strerror(e)));
    }
    running_.group.store(note.value);
    return static_cast<pid_t>(note.value);
}

errs::Result<int> TiedChild::Wait() {
    KeeperNote note;
    bool noted = report_ >= 0 && readNote(report_, note);
    // The keeper has reaped the child: its group id may be anyone's now.
    running_.group.store(0);
    release();
    if (!noted || note.kind != kKeeperExited) return errs::Error("wait: no child process");
    return note.value;
}

errs::Error WaitError(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return {};
        return errs::Error("exit status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) return errs::Error("signal: " + lowerFirst(strsignal(WTERMSIG(status))));
    return errs::Error("exit status unknown");
}

}  // namespace detail

std::string MaskedArgs(const std::vector<std::string>& args) {
    std::string out = "[";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ' ';
        if (i > 0 && args[i - 1] == "--api_key")
            out += kSecretMask;
        else if (args[i].rfind("--api_key=", 0) == 0)
            out += std::string("--api_key=") + kSecretMask;
        else
            out += args[i];
    }
    return out + "]";
}

namespace {

// `text` with every --api_key value of `args` replaced by the mask: a script may echo its arguments.
std::string maskedOutput(std::string text, const std::vector<std::string>& args) {
    const std::string flag = "--api_key", withValue = "--api_key=";
    for (size_t i = 0; i < args.size(); ++i) {
        std::string secret;
        if (i > 0 && args[i - 1] == flag) secret = args[i];
        if (args[i].rfind(withValue, 0) == 0) secret = args[i].substr(withValue.size());
        if (secret.empty()) continue;
        const size_t maskLen = std::string_view(kSecretMask).size();
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + maskLen))
            text.replace(at, secret.size(), kSecretMask);
    }
    return text;
}

}  // namespace

errs::Error ExecScript(const std::string& program, const std::vector<std::string>& args) {
    std::string out, err;
    errs::Error e = runCaptured(program, args, out, err);
    out = maskedOutput(std::move(out), args);
    err = maskedOutput(std::move(err), args);
    auto& log = logger::GlobalLogger();
    if (e.Failed()) {
        log.Error("script execution failed", {logger::Err(e), logger::String("script", program),
                                              logger::String("args", MaskedArgs(args)),
                                              logger::String("stderr", err), logger::String("stdout", out)});
        return e;
    }
    log.Info("script executed successfully",
             {logger::String("script", program), logger::String("args", MaskedArgs(args)),
              logger::String("stdout", out)});
    return {};
}

errs::Result<std::string> ExecOutput(const std::string& program, const std::vector<std::string>& args) {
    std::string out, err;
    if (errs::Error e = runCaptured(program, args, out, err); e.Failed()) return e;
    return out;
}

errs::Result<pid_t> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                  int outFd) {
    return detail::Spawn(program, args, environ, outFd, outFd, "", /*newSession=*/true);
}

errs::Result<std::string> GetProcessStatus(const std::string& name) {
    // The name travels as "$1", never as part of the command text.
    std::string out, err;
    errs::Error e =
        runCaptured("/bin/sh", {"-c", "ps -ef | grep -e \"$1\" | grep -v grep", "sh", name}, out, err);
    if (e.Failed()) {
        if (strutil::TrimSpace(err).empty()) return std::string();
        logger::GlobalLogger().Error("getProcessStatus error",
                                     {logger::Err(e), logger::String("stderr", err)});
        return e;
    }
    return out;
}

errs::Error ExecAttached(const std::string& program, const std::vector<std::string>& args,
                         const std::string& dir, const std::vector<std::string>& extraEnv) {
    detail::ChildEnvironment env(extraEnv);
    // A signal that ends this process ends the child too (it shares our group, so only it is sent one).
    std::atomic<pid_t> child{0};
    sigguard::Guard guard(detail::endChild, &child);
    // What this process printed so far comes before the child's output.
    std::fflush(nullptr);
    auto pid = detail::Spawn(program, args, env.Envp(), -1, -1, dir);
    if (!pid.Ok()) return pid.Err();
    child.store(*pid);
    int status = 0;
    while (::waitpid(*pid, &status, 0) != *pid) {
        if (errno != EINTR) return errs::Error("wait: no child process");
    }
    return detail::WaitError(status);
}

bool CheckSudo() {
    uid_t uid = ::getuid();
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc != 0) {
        // A missing entry is not a failure: the id alone decides.
        std::printf("Unable to get current user information: %s\n", lowerFirst(std::strerror(rc)).c_str());
        std::fflush(stdout);
        std::exit(1);
    }
    return uid == 0;
}

}  // namespace platform
