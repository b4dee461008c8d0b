// Tests of the server's install, stop and status: the Linux stop's process wait, the status probe and its
// port warning, the not-installed answers, and the Android install, stop and status against a fake
// of the resident service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/api_service_fixture.h"
#include "support/child_process.h"
#include "support/empty_network.h"
#include "support/fake_android_service.h"
#include "support/fake_package_server.h"
#include "support/loopback_http.h"

namespace api_lifecycle_test {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;
using application::APIService;

// Builds an api_cfg.json text with one model, m1, and an http_cfg list whose second object carries
// the port. The status test compares that port with the probe port, and the Android install copies
// this text unchanged as its resource config.
std::string servingOn(int port) {
    return R"({"model_cfg_list": [{"model_id": "m1"}], "http_cfg": [{"ip": "0.0.0.0"}, {"port": )" +
           std::to_string(port) + "}]}";
}

// What stdout has written by each of `n` stop rounds: every earlier round's progress line, so that a piped
// reader sees each round as it happens.
std::vector<long> progressAtRounds(int n) {
    // Round i runs after i progress lines. "Api server stopping...\n" is 23 bytes, so n = 3 gives
    // {0, 23, 46}.
    std::vector<long> out;
    for (int i = 0; i < n; ++i) out.push_back(i * static_cast<long>(strlen("Api server stopping...\n")));
    return out;
}

// No config is written, so the service is not installed on either platform. Status still exits 0
// with a notice, while stop and start exit 1. Only the stop error carries a suggestions block.
TEST(ApiNotInstalled, StatusSaysSoStopAndStartRefuse) {
    drovik_test::api_service_fixture fx;
    for (const char* platform : {"linux", "android"}) {
        SCOPED_TRACE(platform);
        // One fixture serves both platforms, and only quorviType changes between the rounds.
        fx.conf.system.quorviType = platform;
        auto status = fx.call([](APIService& api) { api.Status(); });
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(status.out, "Api server is not installed, please install it first.\n");
        auto stop = fx.call([](APIService& api) { api.Stop(); });
        EXPECT_EQ(stop.code, 1);
        EXPECT_EQ(
            stop.err,
            "✗ Error: API server is not installed.\n\n! Suggestions:\n  1. please use 'tarnel install api' "
            "to install it\n");
        auto start = fx.call([](APIService& api) { api.Start(application::ApiStartOptions()); });
        EXPECT_EQ(start.code, 1);
        EXPECT_EQ(start.err, "✗ Error: api service is not installed\n");
    }
}

TEST(LinuxApiStop, ALauncherThatKeepsRunningIsProbed51TimesThenTheStopFails) {
    drovik_test::api_service_fixture fx;
    fx.conf.system.quorviType = "linux";
    // The config and a package script that exits 0 at once are in place, so only the live launcher
    // process can keep the stop from succeeding.
    fx.write_cfg(true, servingOn(8888));
    fx.write_script(fx.loc.Script(), "exit 0\n");
    // A process that the process list shows as the launcher.
    drovik_test::spawn_options as_launcher;
    as_launcher.custom_argv0 = true;
    as_launcher.program = "/bin/sleep";
    // sleep 300 outlives the stop's whole wait, so every probe still finds the launcher.
    drovik_test::child_process launcher({"./api", "300"}, as_launcher);
    ASSERT_TRUE(launcher.started());
    auto r = fx.call([](APIService& api) { api.Stop(); });
    EXPECT_EQ(r.code, 1);
    // There are 51 progress lines but 52 pauses of 2000 each. A pause comes before the first line
    // and after the last one before the stop gives up.
    EXPECT_EQ(r.out, drovik_test::repeated("Api server stopping...\n", 51));
    EXPECT_EQ(r.err,
              "✗ Error: failed to stop Linux API server.\n└─ Caused by: timed out waiting for api server to "
              "stop\n");
    EXPECT_EQ(fx.pauses(), std::vector<long>(52, 2000));
    // At pause k the captured stdout already holds k lines (0, 23, 46, ...). This shows that each
    // progress line is written out before the next pause, not held in a buffer.
    EXPECT_EQ(fx.printed_at_pauses(), progressAtRounds(52));
}

// A 503 reply with body "loading" still counts as Running, because any answer on /health is taken
// as a live server. Only a port with no listener reads as Stopped.
TEST(LinuxApiStatus, AnyHealthAnswerMeansRunningAndDifferingPortsAreNamed) {
    drovik_test::LoopbackHttp health;
    health.server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content("loading", "text/plain");
    });
    drovik_test::api_service_fixture fx;
    fx.conf.system.quorviType = "linux";
    fx.conf.api.linuxServerPort = std::to_string(health.port());
    // Nothing listens on this port, so probing it gives the Stopped case.
    const int closed = drovik_test::free_loopback_port();
    struct Case {
        int served;
        std::string probe;
        std::string out;
        std::string err;
    };
    // In the second case the server listens on 8888 while the probe asks the health port. The
    // mismatch warning goes to stderr, but the status still comes from the probe port. In the
    // third case the two ports agree, so no warning appears even though the status is Stopped.
    const Case cases[] = {
        {health.port(), std::to_string(health.port()), "Api server status: Running\n", ""},
        {8888, std::to_string(health.port()), "Api server status: Running\n",
         "Warning: the server listens on port 8888 (api_cfg.json) but the status probe asks port " +
             std::to_string(health.port()) + " (api.linuxServerPort of system.yaml)\n"},
        {closed, std::to_string(closed), "Api server status: Stopped\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.probe);
        fx.conf.api.linuxServerPort = c.probe;
        fx.write_cfg(true, servingOn(c.served));
        auto r = fx.call([](APIService& api) { api.Status(); });
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// An empty probe port asks port 80: probed where nothing listens, it finds the server stopped, and names
// no port mismatch.
TEST(LinuxApiStatus, AnEmptyProbePortNamesNoMismatch) {
    drovik_test::api_service_fixture fx;
    fx.conf.system.quorviType = "linux";
    fx.conf.api.linuxServerPort = "";
    fx.write_cfg(true, servingOn(8888));
    auto r = fx.call([](APIService& api) {
        // If the call cannot enter an empty network namespace, it ends with the sentinel code
        // through _Exit. The check after the call turns that code into a skip instead of a
        // failure.
        if (!drovik_test::enter_empty_network()) std::_Exit(drovik_test::kNoNetworkNamespace);
        api.Status();
    });
    // Inside the empty namespace nothing can listen on port 80, so the Stopped result does not
    // depend on the host.
    if (r.code == drovik_test::kNoNetworkNamespace) GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Api server status: Stopped\n");
    EXPECT_EQ(r.err, "");
}

// Points the Android API port at the fake resident service, so every status, terminate and start
// request in these tests reaches it and is recorded.
class AndroidApi : public ::testing::Test {
  protected:
    void SetUp() override {
        fx_.conf.system.quorviType = "android";
        fx_.conf.api.port = std::to_string(android_.port());
    }
    drovik_test::api_service_fixture fx_;
    drovik_test::fake_android_service android_;
};

TEST_F(AndroidApi, InstallCopiesTheResourcesOnceAndRefusesWhileRunning) {
    fs::create_directories(fx_.loc.resourceDir + "res/lib");
    std::ofstream(fx_.loc.resourceDir + "api_cfg.json") << servingOn(8888);
    std::ofstream(fx_.loc.resourceDir + "res/lib/libdrovik.so") << "lib";

    // Status data 1 means running, so install refuses before it copies anything. The check that
    // androidDir was never created proves this.
    android_.set_status(R"({"code": 200, "data": 1})");
    auto running = fx_.call([](APIService& api) { api.Install(); });
    EXPECT_EQ(running.code, 1);
    EXPECT_EQ(running.err,
              "✗ Error: api server is running\n\n! Suggestions:\n  1. please use 'tarnel stop api' first\n");
    EXPECT_FALSE(fs::exists(fx_.loc.androidDir));

    // The package server is needed only from the first successful install on, because that install
    // also prints the remote model list. Its empty list yields the table header with no rows.
    drovik_test::fake_package_server cms;
    fx_.conf.ragCms.address = cms.url();
    android_.set_status(R"({"code": 200, "data": 0})");
    auto first = fx_.call([](APIService& api) { api.Install(); });
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out,
              "Api server install successfully.\nremote model list:\nCurrent Soc :  8550\n"
              "Name    Type    Encrypted    Url    CreateTime\n\nPull model and run :\ntarnel pull <model>\n"
              "tarnel start api \n");
    EXPECT_EQ(drovik_test::readAll(fx_.loc.ApiCfgPath(false)), servingOn(8888));
    EXPECT_EQ(drovik_test::readAll(fx_.loc.androidDir + "res/lib/libdrovik.so"), "lib");

    // The fake reports running again, yet the repeat install finds every file present and reports
    // success instead of refusing.
    android_.set_status(R"({"code": 200, "data": 1})");
    auto again = fx_.call([](APIService& api) { api.Install(); });
    EXPECT_THAT(again.out, StartsWith("Android API installation already completed. All required files are "
                                      "present.\nApi server install successfully.\n"));
}

TEST_F(AndroidApi, StopWaitsForTheStatusToDropOrFail) {
    fx_.write_cfg(false, servingOn(8888));
    struct Case {
        const char* name;
        std::string terminate;
        std::string status;
        int code;
        std::string out;
        std::string err;
    };
    // A terminate reply of 200 or 204 is accepted, and a status reply that is no longer 200 after
    // it counts as stopped. A status that stays at data 1 leads to 60 progress lines and a
    // timeout. A terminate reply of 500 fails at once, carrying the reply's data text and no
    // progress lines.
    const Case cases[] = {
        {"status route fails after the terminate", R"({"code": 200})", R"({"code": 500, "data": 1})", 0,
         "Api server stop successfully.\n", ""},
        {"status drops to 0", R"({"code": 204})", R"({"code": 200, "data": 0})", 0,
         "Api server stop successfully.\n", ""},
        {"keeps running", R"({"code": 200})", R"({"code": 200, "data": 1})", 1,
         drovik_test::repeated("Api server stopping...\n", 60),
         "✗ Error: failed to stop Android API server.\n└─ Caused by: timed out waiting for api server to "
         "stop\n"},
        {"terminate refused", R"({"code": 500, "data": "boom"})", R"({"code": 200, "data": 1})", 1, "",
         "✗ Error: failed to stop Android API server.\n└─ Caused by: API server returned error status 500: "
         "boom\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        android_.set_terminate(c.terminate);
        android_.set_status(c.status);
        auto r = fx_.call([](APIService& api) { api.Stop(); });
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // One round for each of the first two cases, sixty for the third.
    std::vector<long> progress = {0, 0};
    // Pauses gather across all four cases in one fixture, but stdout is captured per call, so the
    // third case's counts start again at 0. The refused terminate adds no pause at all.
    for (long printed : progressAtRounds(60)) progress.push_back(printed);
    EXPECT_EQ(fx_.printed_at_pauses(), progress);
    // Only the first recorded request is checked: the stop begins with a terminate call that has a
    // JSON content type and an empty body.
    auto reqs = android_.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].path, "/vendar/server/terminate");
    EXPECT_EQ(reqs[0].content_type, "application/json");
    EXPECT_EQ(reqs[0].body, "");
}

TEST_F(AndroidApi, StatusReadsTheServiceNumber) {
    fx_.write_cfg(false, servingOn(8888));
    // Any numeric data above 0 reads as Running and 0 as Stopped. Data given as the text "1", or a
    // code other than 200, prints the failure line but still exits 0.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"code": 200, "data": 2})", "Api server status: Running\n"},
        {R"({"code": 200, "data": 0})", "Api server status: Stopped\n"},
        {R"({"code": 200, "data": "1"})", "Failed to get api server status.\n"},
        {R"({"code": 201, "data": 1})", "Failed to get api server status.\n"},
    };
    for (const auto& [reply, out] : cases) {
        SCOPED_TRACE(reply);
        android_.set_status(reply);
        auto r = fx_.call([](APIService& api) { api.Status(); });
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, out);
    }
}

}  // namespace api_lifecycle_test
