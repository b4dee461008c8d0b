// Test helper: runs the built tarnel in a private mount namespace with temporary folders over its fixed
// paths (/opt, /etc/opt, /sys/devices/soc0, /usr/local/bin), HOME and TMPDIR in a temporary folder; needs
// root for unshare.
//
//   tarnel_test::sandbox box;
//   if (!box.usable()) GTEST_SKIP() << "needs root and unshare";
//   box.write_config("api:\n    host: 127.0.0.1\n");
//   auto run = box.run({"status", "api"});
//   EXPECT_EQ(run.code, 1);
//
// The runs share the test program's network: the e2e program keeps it private (private_network.h), so the
// ports its fakes and the servers started here bind are out of other processes' reach.
//
// By default each run gets a namespace of its own. After keep_namespace() every run enters one kept
// mount and process namespace: what a run leaves running (a started server) lives on for the next run,
// "ps" there shows only the sandbox's processes, and everything in it ends with the sandbox.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/paths.h"

namespace tarnel_test {

// How to run tarnel beyond its arguments.
struct run_options {
    std::map<std::string, std::string> env;  // added to its environment (an empty value removes one)
    int stdin_fd = -1;                       // its standard input; -1 inherits ours
    int stdout_fd = -1;                      // its standard output; -1 a pipe the result collects
    bool ignore_sigpipe = false;             // start it with SIGPIPE ignored
    bool as_nobody = false;                  // run as the unprivileged user 65534
    int closed_fd = -1;                      // 1 or 2: start it with that descriptor closed (">&-", "2>&-")
    bool own_group = false;                  // lead a process group of its own, as a shell's job does
    std::chrono::seconds deadline{30};       // a run still going then is killed and gives code -1
};

// A pipe whose read end holds `text` and is then closed for writing: standard input for a run.
class input_pipe {
  public:
    explicit input_pipe(const std::string& text) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        // A pipe holds 64 KiB, far more than any answer a test types.
        if (::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()))
            fd_ = fds[0];
        else
            ::close(fds[0]);
        ::close(fds[1]);
    }
    ~input_pipe() {
        if (fd_ >= 0) ::close(fd_);
    }
    input_pipe(const input_pipe&) = delete;
    input_pipe& operator=(const input_pipe&) = delete;
    // The read end; -1 when the pipe could not be made.
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// A pipe for a run's standard output whose reader goes away, as `tarnel ... | head -c N` does: the run's
// writes after close_reader() meet a closed pipe.
class output_pipe {
  public:
    output_pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        read_ = fds[0];
        write_ = fds[1];
    }
    ~output_pipe() {
        close_reader();
        if (write_ >= 0) ::close(write_);
    }
    output_pipe(const output_pipe&) = delete;
    output_pipe& operator=(const output_pipe&) = delete;
    // The write end, for run_options::stdout_fd; -1 when the pipe could not be made.
    int fd() const { return write_; }
    // Closes the reading end (a pipe holds 64 KiB: what the run wrote until then is simply dropped).
    void close_reader() {
        if (read_ >= 0) ::close(read_);
        read_ = -1;
    }

  private:
    int read_ = -1;
    int write_ = -1;
};

// Outcome of one run.
struct run_result {
    int code = -1;  // exit status; -1 when it had to be killed at the deadline
    std::string out;
    std::string err;
};

class sandbox {
  public:
    sandbox() {
        root_ = std::filesystem::temp_directory_path() /
                ("tarnel_sandbox_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
        std::filesystem::remove_all(root_);
        for (const char* d : {"opt", "etc_opt", "soc0", "home", "usr_local_bin", "tmp"})
            std::filesystem::create_directories(root_ / d);
        // Other users (setpriv runs) must be able to reach the folders.
        for (const auto& p : {root_, root_ / "opt", root_ / "etc_opt", root_ / "soc0", root_ / "home",
                              root_ / "usr_local_bin"})
            std::filesystem::permissions(p, std::filesystem::perms(0755));
        std::filesystem::permissions(root_ / "tmp", std::filesystem::perms(01777));
    }
    ~sandbox() {
        // Ending the namespace's first process ends every process in it.
        if (kept_pid_ > 0) ::kill(kept_pid_, SIGKILL);
        holder_.reset();
        std::filesystem::remove_all(root_);
    }
    sandbox(const sandbox&) = delete;
    sandbox& operator=(const sandbox&) = delete;

    // True when this process may make mount namespaces (root with a working unshare).
    static bool usable() {
        if (::geteuid() != 0) return false;
        drovik_test::child_process probe({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/true"});
        return probe.started() && probe.wait_exit(std::chrono::seconds(10)) == 0;
    }

    // The host folder seen as `fixed` ("/opt/quorvi/...", "/etc/opt/...", "/sys/devices/soc0/..." or
    // "~/...").
    std::filesystem::path host_path(const std::string& fixed) const {
        auto under = [&](const std::string& prefix, const char* dir) {
            return root_ / dir / fixed.substr(prefix.size());
        };
        if (fixed.rfind("/opt/", 0) == 0) return under("/opt/", "opt");
        if (fixed.rfind("/etc/opt/", 0) == 0) return under("/etc/opt/", "etc_opt");
        if (fixed.rfind("/sys/devices/soc0/", 0) == 0) return under("/sys/devices/soc0/", "soc0");
        if (fixed.rfind("/usr/local/bin/", 0) == 0) return under("/usr/local/bin/", "usr_local_bin");
        if (fixed.rfind("~/", 0) == 0) return under("~/", "home");
        return root_ / fixed;
    }

    // Writes a file at a fixed path, making its folders (0755).
    void write_file(const std::string& fixed, const std::string& text, mode_t mode = 0644) {
        auto p = host_path(fixed);
        std::filesystem::create_directories(p.parent_path());
        for (auto d = p.parent_path(); d != root_ && d.has_relative_path(); d = d.parent_path())
            std::filesystem::permissions(d, std::filesystem::perms(0755));
        std::ofstream(p) << text;
        ::chmod(p.c_str(), mode);
    }

    // Writes /opt/quorvi/vmx/tarnel/configs/system.yaml.
    void write_config(const std::string& text, mode_t mode = 0644) {
        write_file("/opt/quorvi/vmx/tarnel/configs/system.yaml", text, mode);
    }

    // Points the RAG commands at the content server `cms_url` on a Linux device with the RAG service's
    // start script installed: what every RAG test starts from.
    void use_rag_cms(const std::string& cms_url) {
        write_config("ragCms:\n    address: " + cms_url + "\nsystem:\n    quorviType: linux\n");
        write_file("/opt/quorvi/app/zyn-rag/zyn-rag.sh", "#!/bin/sh\n", 0755);
    }

    const std::filesystem::path& root() const { return root_; }

    // Makes the namespace that later runs enter; false when it cannot be made.
    bool keep_namespace() {
        std::vector<std::string> argv = {"/usr/bin/unshare",
                                         "-m",
                                         "-p",
                                         "-f",
                                         "--mount-proc",
                                         "--propagation",
                                         "private",
                                         "/bin/sh",
                                         "-c",
                                         mount_script() + "echo ready\nexec sleep infinity\n"};
        drovik_test::spawn_options opts;
        opts.env = {{"R", root_.string()}};
        holder_ = std::make_unique<drovik_test::child_process>(argv, opts);
        if (!holder_->started() || !holder_->wait_for_stdout("ready", std::chrono::seconds(20))) return false;
        // The namespace's first process is the one child of unshare.
        std::string task = "/proc/" + std::to_string(holder_->pid()) + "/task/" +
                           std::to_string(holder_->pid()) + "/children";
        std::ifstream(task) >> kept_pid_;
        return kept_pid_ > 0;
    }

    // Runs the shell text `script` as root inside the kept namespace (keep_namespace first): mounts made
    // there are seen by later runs and not by the host.
    run_result shell(const std::string& script,
                     std::chrono::seconds deadline = std::chrono::seconds(30)) const {
        run_result r;
        if (kept_pid_ <= 0) return r;
        drovik_test::child_process child(
            {"/usr/bin/nsenter", "-t", std::to_string(kept_pid_), "-m", "-p", "--", "/bin/sh", "-c", script},
            {});
        if (!child.started()) return r;
        r.code = child.wait_exit(deadline);
        r.out = child.out();
        r.err = child.err();
        return r;
    }

    // Runs `tarnel args...`, as root or, with `as_nobody`, as the unprivileged user 65534; a run still
    // going at the deadline is killed and gives code -1.
    run_result run(const std::vector<std::string>& args, bool as_nobody = false,
                   std::chrono::seconds deadline = std::chrono::seconds(30)) const {
        run_options opts;
        opts.as_nobody = as_nobody;
        opts.deadline = deadline;
        return run(args, opts);
    }

    // Runs `tarnel args...` with `opts` and waits for it.
    run_result run(const std::vector<std::string>& args, const run_options& opts) const {
        auto child = start(args, opts);
        run_result r;
        if (!child->started()) return r;
        r.code = child->wait_exit(opts.deadline);
        r.out = child->out();
        r.err = child->err();
        return r;
    }

    // Starts `tarnel args...` with `opts` and leaves it running.
    std::unique_ptr<drovik_test::child_process> start(const std::vector<std::string>& args,
                                                      const run_options& opts) const {
        // No core file from a run a test ends by SIGQUIT.
        const std::string become =
            "ulimit -c 0\n"
            "if [ -n \"$CLOSED_FD\" ]; then fd=$CLOSED_FD; unset CLOSED_FD; eval \"exec $fd>&-\"; fi\n"
            "if [ \"$OWN_GROUP\" = 1 ]; then set -- setsid \"$@\"; fi\n"
            "if [ \"$AS_NOBODY\" = 1 ]; then exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"; "
            "fi\n"
            "exec \"$@\"\n";
        std::vector<std::string> argv;
        if (kept_pid_ > 0) {
            argv = {"/usr/bin/nsenter",
                    "-t",
                    std::to_string(kept_pid_),
                    "-m",
                    "-p",
                    "--",
                    "/bin/sh",
                    "-c",
                    become};
        } else {
            argv = {"/usr/bin/unshare", "-m", "--propagation",        "private",
                    "/bin/sh",          "-c", mount_script() + become};
        }
        argv.insert(argv.end(), {"sh", drovik_test::bin_dir() + "/tarnel"});
        argv.insert(argv.end(), args.begin(), args.end());
        drovik_test::spawn_options spawn;
        spawn.env = opts.env;
        spawn.env["R"] = root_.string();
        spawn.env["HOME"] = (root_ / "home").string();
        // What tarnel keeps in the temporary folder (its log when none is configured) ends with the sandbox.
        spawn.env.emplace("TMPDIR", (root_ / "tmp").string());
        spawn.env["AS_NOBODY"] = opts.as_nobody ? "1" : "";
        spawn.env["CLOSED_FD"] = opts.closed_fd >= 0 ? std::to_string(opts.closed_fd) : "";
        spawn.env["OWN_GROUP"] = opts.own_group ? "1" : "";
        spawn.stdin_fd = opts.stdin_fd;
        spawn.stdout_fd = opts.stdout_fd;
        spawn.ignore_sigpipe = opts.ignore_sigpipe;
        return std::make_unique<drovik_test::child_process>(argv, spawn);
    }

  private:
    // Puts the sandbox's folders over the fixed paths; $R is the sandbox root.
    static std::string mount_script() {
        return "set -e\n"
               "mount --bind \"$R/opt\" /opt\n"
               "if [ -d /etc/opt ]; then mount --bind \"$R/etc_opt\" /etc/opt; fi\n"
               "mount -t tmpfs tmpfs /sys/devices\n"
               "mkdir /sys/devices/soc0\n"
               "mount --bind \"$R/soc0\" /sys/devices/soc0\n"
               "mount --bind \"$R/usr_local_bin\" /usr/local/bin\n"
               "set +e\n";
    }

    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path root_;
    std::unique_ptr<drovik_test::child_process> holder_;  // unshare, while the namespace is kept
    pid_t kept_pid_ = 0;                                  // the kept namespace's first process
};

}  // namespace tarnel_test
