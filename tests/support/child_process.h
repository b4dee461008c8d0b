// Test helper for end-to-end tests: runs a built program as a child process with captured output,
// waits for text or for its exit with a deadline, signals it, and finds a free loopback port.
//
//   drovik_test::child_process api({drovik_test::bin_dir() + "/api", "--config", cfg}, {.cwd = dir});
//   ASSERT_TRUE(api.wait_for_stdout("HTTP server is listening", std::chrono::seconds(20)));
//   api.send_signal(SIGINT);
//   EXPECT_EQ(api.wait_exit(std::chrono::seconds(20)), 0);
//
// Every wait is bounded; a child still running when the object dies is killed (SIGKILL) and reaped.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace drovik_test {

// How to start the child. Environment entries are added to (or replace in) the parent's environment;
// an entry with an empty value is removed.
struct spawn_options {
    std::string cwd;                         // working directory; empty = the parent's
    std::map<std::string, std::string> env;  // environment changes
    bool custom_argv0 = false;               // true: args[0] is only argv[0], `program` is run
    std::string program;                     // path run when custom_argv0 is true
    int stdin_fd = -1;                       // the child's standard input; -1 inherits ours
    int stdout_fd = -1;                      // the child's standard output; -1 a pipe that out() collects
    bool ignore_sigpipe = false;             // start the child with SIGPIPE ignored
};

class child_process {
  public:
    // Starts args[0] (or opts.program) with args as its argv. Check started() before relying on it.
    explicit child_process(std::vector<std::string> args, spawn_options opts = {}) {
        int out_pipe[2];
        int err_pipe[2];
        if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
        if (pipe2(err_pipe, O_CLOEXEC) != 0) {
            close(out_pipe[0]);
            close(out_pipe[1]);
            return;
        }
        const std::string program = opts.custom_argv0 ? opts.program : args.at(0);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The environment is built here: after fork only async-signal-safe calls are made.
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string key = entry.substr(0, entry.find('='));
            if (opts.env.count(key) == 0) env_text.push_back(entry);
        }
        for (const auto& [k, v] : opts.env) {
            if (!v.empty()) env_text.push_back(k + "=" + v);
        }
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        pid_ = fork();
        if (pid_ == 0) {
            // Child: only async-signal-safe calls before exec.
            // An HTTP server in the parent may have ignored it.
            signal(SIGPIPE, opts.ignore_sigpipe ? SIG_IGN : SIG_DFL);
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            if (opts.stdin_fd >= 0) dup2(opts.stdin_fd, 0);
            dup2(opts.stdout_fd >= 0 ? opts.stdout_fd : out_pipe[1], 1);
            dup2(err_pipe[1], 2);
            if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(out_pipe[1]);
        close(err_pipe[1]);
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
        if (pid_ < 0) {
            close_pipes();
        }
    }

    ~child_process() {
        if (unreaped()) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        close_pipes();
    }

    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // True when fork succeeded.
    bool started() const { return pid_ > 0; }

    // True while the child has not ended (checks without blocking; an ended child is reaped).
    bool running() {
        if (!unreaped()) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }
    pid_t pid() const { return pid_; }

    // Sends a signal to the child while it runs.
    void send_signal(int sig) {
        if (unreaped()) kill(pid_, sig);
    }

    // Reads output until `needle` appears in standard output (or standard error), the child's streams
    // end, or the deadline passes. True when found.
    bool wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout) {
        return wait_for(out_, needle, timeout);
    }
    bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
        return wait_for(err_, needle, timeout);
    }

    // Waits for the child to end, collecting its output. Returns its exit status, 128 + signal when a
    // signal ended it, or -1 when it was still running at the deadline (it is then killed).
    int wait_exit(std::chrono::milliseconds timeout) {
        if (exit_code_ != kRunning) {
            while (pump(0)) {
            }
            return exit_code_;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            pump(20);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                while (pump(0)) {
                }
                return exit_code_;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                exit_code_ = -1;
                return exit_code_;
            }
        }
    }

    // Output collected so far.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    static constexpr int kRunning = -1000;

    bool unreaped() const { return pid_ > 0 && exit_code_ == kRunning; }

    void close_pipes() {
        if (out_fd_ >= 0) close(out_fd_);
        if (err_fd_ >= 0) close(err_fd_);
        out_fd_ = err_fd_ = -1;
    }

    bool wait_for(const std::string& stream, const std::string& needle, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (stream.find(needle) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (!pump(20) && out_fd_ < 0 && err_fd_ < 0) return stream.find(needle) != std::string::npos;
        }
    }

    // Reads what is available on both pipes, waiting up to `ms`. False when nothing was read.
    bool pump(int ms) {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (out_fd_ < 0 && err_fd_ < 0) return false;
        if (poll(fds, 2, ms) <= 0) return false;
        bool got = false;
        got |= drain(fds[0], out_fd_, out_);
        got |= drain(fds[1], err_fd_, err_);
        return got;
    }

    static bool drain(const pollfd& p, int& fd, std::string& into) {
        if (fd < 0 || p.revents == 0) return false;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            return true;
        }
        close(fd);  // end of stream
        fd = -1;
        return false;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int exit_code_ = kRunning;
    std::string out_;
    std::string err_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released); 0 on failure.
inline int free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// A size field of a process's /proc status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline long status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

}  // namespace drovik_test
