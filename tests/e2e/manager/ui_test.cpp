// End to end: the web UI package installed through the package tool from a loopback content server, then
// started, found in the process list and stopped by the built tarnel; on Android the start also asks the
// resident service (a loopback fake) to open the web UI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/child_process.h"
#include "support/fake_android_service.h"
#include "support/fake_package_server.h"
#include "support/paths.h"
#include "support/tarnel_sandbox.h"
#include "support/temp_dir.h"

namespace ui_test {

using ::testing::EndsWith;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Where installing the "ui" package puts the start script; the install step checks it through the
// sandbox's host path.
const std::string kScript = "/opt/quorvi/app/zyn-next-chat/next-server.sh";

// A UI whose "start" leaves a process named after its script running until "stop".
const std::string kFakeUi = R"sh(#!/bin/sh
cd "$(dirname "$0")" || exit 1
case "$1" in
start) nohup /bin/sh ./next-server.sh serve >/dev/null 2>&1 </dev/null & echo $! >ui.pid ;;
stop) [ -f ui.pid ] && kill "$(cat ui.pid)"; rm -f ui.pid ;;
serve) while :; do sleep 1; done ;;
esac
)sh";

// The UI package: zyn-next-chat/next-server.sh in a gzip'd tar.
std::string packUi(const drovik_test::TempDir& dir) {
    // The staged folder becomes the archive's single top entry, so the tool unpacks it as
    // /opt/quorvi/app/zyn-next-chat, the path that kScript names.
    fs::create_directories(dir / "stage/zyn-next-chat");
    // The temporary stream is flushed and closed at the end of this statement, before chmod and
    // tar read the file.
    std::ofstream(dir / "stage/zyn-next-chat/next-server.sh") << kFakeUi;
    ::chmod((dir / "stage/zyn-next-chat/next-server.sh").c_str(), 0755);
    // With -C, names in the archive are relative to stage, so every entry starts with
    // zyn-next-chat/.
    drovik_test::child_process tar(
        {"/usr/bin/tar", "-C", dir / "stage", "-czf", dir / "zyn-next-chat.tar.gz", "zyn-next-chat"});
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    EXPECT_EQ(tar.wait_exit(std::chrono::seconds(60)), 0) << tar.err();
    return dir / "zyn-next-chat.tar.gz";
}

class TarnelUi : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tarnel_test::sandbox::usable()) GTEST_SKIP() << "needs root and unshare";
        ASSERT_TRUE(box_.keep_namespace());
        // The package must be registered before a test calls configure, which writes this server's
        // URL into the config.
        cms_.add("ui", packUi(dir_));
        // Install runs the built package tool inside the sandbox, so it is copied to where the
        // sandbox finds it.
        fs::copy_file(drovik_test::bin_dir() + "/zyn-pkg", box_.host_path("/usr/local/bin/zyn-pkg"));
    }
    // Each test must call this before running any command, since SetUp writes no config; platform
    // decides whether start notifies the Android fake.
    void configure(const std::string& platform) {
        // The "api" host and port point at the fake Android service, and the port is written as a
        // quoted YAML string.
        box_.write_config("api:\n    host: 127.0.0.1\n    port: \"" + std::to_string(android_.port()) +
                          "\"\nragCms:\n    address: " + cms_.url() +
                          "\nsystem:\n    quorviType: " + platform + "\n");
    }

    drovik_test::TempDir dir_;
    drovik_test::fake_package_server cms_;
    drovik_test::fake_android_service android_;
    // Declared last, so the sandbox is destroyed before the servers and the temporary folder it
    // uses.
    tarnel_test::sandbox box_;
};

TEST_F(TarnelUi, InstallStartStatusStopOnLinux) {
    configure("linux");
    auto r = box_.run({"status", "ui"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: UI server is not installed, please install it first\n");

    // The same install run without root must fail before anything is fetched or unpacked.
    r = box_.run({"install", "ui"}, /*as_nobody=*/true);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("✗ Error: permission denied\n"));

    r = box_.run({"install", "ui"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, EndsWith("zyn-pkg: installed zyn-next-chat in /opt/quorvi/app/zyn-next-chat\n"
                                "UI server install successfully.\n"));
    EXPECT_TRUE(fs::exists(box_.host_path(kScript)));

    EXPECT_EQ(box_.run({"status", "ui"}).out, "UI server status: Stopped\n");
    r = box_.run({"start", "ui"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "UI server start successfully.\n");
    EXPECT_EQ(box_.run({"status", "ui"}).out, "UI server status: Running\n");

    // Reinstalling while the UI runs is refused, so the running script is never replaced.
    r = box_.run({"install", "ui"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: ui server is running, please stop it before updating\n");

    r = box_.run({"restart", "ui"});
    EXPECT_EQ(r.out, "UI server stop successfully.\nUI server start successfully.\n");
    r = box_.run({"stop", "ui"});
    EXPECT_EQ(r.out, "UI server stop successfully.\n");
    EXPECT_EQ(box_.run({"status", "ui"}).out, "UI server status: Stopped\n");
    EXPECT_TRUE(android_.requests().empty()) << "Linux never asks the Android service";
}

TEST_F(TarnelUi, StartOnAndroidOpensTheWebUi) {
    configure("android");
    ASSERT_EQ(box_.run({"install", "ui"}).code, 0);

    auto r = box_.run({"start", "ui"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "UI server start successfully.\n");
    auto reqs = android_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/commom/webui/main");
    EXPECT_EQ(reqs[0].content_type, "application/json");

    // A refused notification fails the command; the UI it already started keeps running.
    box_.run({"stop", "ui"});
    android_.set_webui(R"({"code": 500, "message": "no display"})");
    r = box_.run({"start", "ui"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: UI server returned error status 500: no display\n");
    // The failed notification does not undo the start, so the UI is still found running.
    EXPECT_EQ(box_.run({"status", "ui"}).out, "UI server status: Running\n");
}

}  // namespace ui_test
