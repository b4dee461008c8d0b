// Test helper: runs the built tarnel in a private mount namespace with temporary folders over its fixed
// paths (/opt, /etc/opt, /sys/devices/soc0) and HOME in a temporary folder; needs root for unshare.
//
//   tarnel_test::sandbox box;
//   if (!box.usable()) GTEST_SKIP() << "needs root and unshare";
//   box.write_config("api:\n    host: 127.0.0.1\n");
//   auto run = box.run({"status", "api"});
//   EXPECT_EQ(run.code, 1);
#pragma once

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
    bool as_nobody = false;                  // run as the unprivileged user 65534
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
        for (const char* d : {"opt", "etc_opt", "soc0", "home"})
            std::filesystem::create_directories(root_ / d);
        // Other users (setpriv runs) must be able to reach the folders.
        for (const auto& p : {root_, root_ / "opt", root_ / "etc_opt", root_ / "soc0", root_ / "home"})
            std::filesystem::permissions(p, std::filesystem::perms(0755));
    }
    ~sandbox() { std::filesystem::remove_all(root_); }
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

    const std::filesystem::path& root() const { return root_; }

    // Runs `tarnel args...`, as root or, with `as_nobody`, as the unprivileged user 65534.
    run_result run(const std::vector<std::string>& args, bool as_nobody = false) const {
        run_options opts;
        opts.as_nobody = as_nobody;
        return run(args, opts);
    }

    // Runs `tarnel args...` with `opts` and waits for it.
    run_result run(const std::vector<std::string>& args, const run_options& opts) const {
        auto child = start(args, opts);
        run_result r;
        if (!child->started()) return r;
        r.code = child->wait_exit(std::chrono::seconds(30));
        r.out = child->out();
        r.err = child->err();
        return r;
    }

    // Starts `tarnel args...` with `opts` and leaves it running (its pid is tarnel's once it runs).
    std::unique_ptr<drovik_test::child_process> start(const std::vector<std::string>& args,
                                                      const run_options& opts) const {
        std::string script =
            "set -e\n"
            "mount --bind \"$R/opt\" /opt\n"
            "if [ -d /etc/opt ]; then mount --bind \"$R/etc_opt\" /etc/opt; fi\n"
            "mount -t tmpfs tmpfs /sys/devices\n"
            "mkdir /sys/devices/soc0\n"
            "mount --bind \"$R/soc0\" /sys/devices/soc0\n"
            "if [ \"$AS_NOBODY\" = 1 ]; then exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"; "
            "fi\n"
            "exec \"$@\"\n";
        std::vector<std::string> argv = {"/usr/bin/unshare",
                                         "-m",
                                         "--propagation",
                                         "private",
                                         "/bin/sh",
                                         "-c",
                                         script,
                                         "sh",
                                         drovik_test::bin_dir() + "/tarnel"};
        argv.insert(argv.end(), args.begin(), args.end());
        drovik_test::spawn_options spawn;
        spawn.env = opts.env;
        spawn.env["R"] = root_.string();
        spawn.env["HOME"] = (root_ / "home").string();
        spawn.env["AS_NOBODY"] = opts.as_nobody ? "1" : "";
        spawn.stdin_fd = opts.stdin_fd;
        return std::make_unique<drovik_test::child_process>(argv, spawn);
    }

  private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path root_;
};

}  // namespace tarnel_test
