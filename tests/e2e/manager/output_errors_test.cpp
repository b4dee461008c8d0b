// End-to-end tests of the built tarnel whose standard output cannot be written: a full device, a pipe
// whose reader has gone while SIGPIPE is ignored, and a closed descriptor. Every command ends with one
// "Error:" line and status 1, never an abort, never a success, and nothing meant for the user lands in
// the log.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fake_auth_service.h"
#include "support/fake_package_server.h"
#include "support/fake_rag_cms.h"
#include "support/make_zip.h"
#include "support/rag_tools.h"
#include "support/range_file_server.h"
#include "support/tarnel_sandbox.h"
#include "support/temp_dir.h"
#include "support/trovella_hub_fake.h"

namespace output_errors_test {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class OutputErrors : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tarnel_test::sandbox::usable()) GTEST_SKIP() << "needs root and unshare";
        box_.write_config("ragCms:\n    address: " + cms_.url() +
                          "\nsystem:\n    quorviType: linux\n    socType: \"8550\"\n");
        box_.write_file("/opt/quorvi/app/zyn-rag/zyn-rag.sh", "#!/bin/sh\n", 0755);
        nlohmann::json rag = nlohmann::json::array();
        for (int i = 0; i < 200; ++i)
            rag.push_back({{"name", "kb" + std::to_string(i)},
                           {"embedding_model", "zelmot/bge-small-zh"},
                           {"create_time", "2025-01-02 03:04:05"}});
        box_.write_file("/opt/quorvi/app/zyn-rag/rag_list.json", rag.dump());
        // 3,000 rows: far more than the output's buffer and a pipe's 64 KiB.
        nlohmann::json models = nlohmann::json::array();
        for (int i = 0; i < 3000; ++i)
            models.push_back({{"name", "model-" + std::to_string(i)},
                              {"url", "zelmot/model-" + std::to_string(i)},
                              {"model_type", 1}});
        cms_.reply(drovik_test::fake_package_server::kModelList,
                   drovik_test::fake_package_server::ok(models.dump()));
    }

    tarnel_test::sandbox box_;
    drovik_test::fake_package_server cms_;
};

// `rm rag` writes its question with a flush of its own and is answered "no"; the completion script is
// written in one piece, far past the output's buffer.
const std::vector<std::vector<std::string>> kCommands = {{"list", "rag"},      {"remote-list", "api"},
                                                         {"system", "--list"}, {"--help"},
                                                         {"rm", "rag", "kb1"}, {"completion", "bash"}};

// One "Error:" line about the output, nothing else.
void expectOneOutputError(const tarnel_test::run_result& r) {
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_THAT(r.err, StartsWith("Error: "));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("standard output"));
    EXPECT_THAT(r.err, Not(HasSubstr("terminate")));
}

TEST_F(OutputErrors, AFullDeviceFailsEveryCommandWithOneMessage) {
    for (const auto& args : kCommands) {
        SCOPED_TRACE(::testing::PrintToString(args));
        int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        tarnel_test::input_pipe no("no\n");
        tarnel_test::run_options opts;
        opts.stdout_fd = full;
        opts.stdin_fd = no.fd();
        auto r = box_.run(args, opts);
        ::close(full);
        expectOneOutputError(r);
        EXPECT_THAT(r.err, HasSubstr("no space left on device"));
    }
}

TEST_F(OutputErrors, AClosedPipeWithSigpipeIgnoredFailsEveryCommandWithOneMessage) {
    for (const auto& args : kCommands) {
        SCOPED_TRACE(::testing::PrintToString(args));
        tarnel_test::output_pipe head;
        head.close_reader();
        tarnel_test::input_pipe no("no\n");
        tarnel_test::run_options opts;
        opts.stdout_fd = head.fd();
        opts.stdin_fd = no.fd();
        opts.ignore_sigpipe = true;
        auto r = box_.run(args, opts);
        expectOneOutputError(r);
        EXPECT_THAT(r.err, HasSubstr("broken pipe"));
    }
}

const std::string kLog = "/opt/quorvi/vmx/tarnel/logs/tarnel.log";
const std::string kApiDir = "/opt/quorvi/app/zyn-openai-api/";
const std::string kRagDir = "/opt/quorvi/app/zyn-rag/";

// A device on which every command of the table succeeds: a content server with a model list, a knowledge
// base and the server package; the hub with its file and an AIoT login; an installed server package; the
// RAG service's tools first on PATH.
class ClosedOutputs : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tarnel_test::sandbox::usable()) GTEST_SKIP() << "needs root and unshare";
        // No server listens on the probe's port, and it is not the one api_cfg.json names (8888): `status
        // api` warns about that on standard error.
        box_.write_config("log:\n    filePath: " + kLog + "\nragCms:\n    address: " + cms_.url() +
                          "\naiot:\n    address: " + hub_.url() + "\nauth:\n    address: " + auth_.url() +
                          "\napi:\n    host: 127.0.0.1\n    linuxServerPort: \"" +
                          std::to_string(drovik_test::free_loopback_port()) +
                          "\"\nsystem:\n    quorviType: linux\n    socType: \"8550\"\n");
        const std::string apiCfg =
            R"({"model_cfg_list": [{"model_id": "m1", "cfg_path": "./models/m1/cfg.json"}],)"
            R"( "work_folder": "/opt/quorvi/app/zyn-openai-api/", "res_folder": "./res/"})";
        box_.write_file(kApiDir + "api_cfg.json", apiCfg);
        box_.write_file(kApiDir + "zyn-openai-api.sh", "#!/bin/sh\n", 0755);
        box_.write_file(kRagDir + "zyn-rag.sh", "#!/bin/sh\n", 0755);
        box_.write_file(kRagDir + "embedding_model/bge-small-zh/config.json", "{}");
        cms_.add({"tesla", "zelmot/bge-small-zh", "2025-01-02 03:04:05"},
                 drovik_test::zipBytes(
                     {{"tesla.json", R"({"embedding_model": "zelmot/bge-small-zh"})", S_IFREG | 0644}}));
        cms_.packages().reply(
            drovik_test::fake_package_server::kModelList,
            drovik_test::fake_package_server::ok(R"([{"name": "m", "url": "zelmot/m", "model_type": 1}])"));
        // The server package keeps the installed api_cfg.json.
        const std::string pkg = dir_.path() + "/zyn-openai-api";
        std::filesystem::create_directories(pkg);
        std::ofstream(pkg + "/.zyn-keep") << "api_cfg.json\n";
        std::ofstream(pkg + "/api_cfg.json") << apiCfg;
        drovik_test::child_process tar({"/bin/tar", "-czf", dir_.path() + "/zyn-openai-api.tar.gz", "-C",
                                        dir_.path(), "zyn-openai-api"});
        ASSERT_EQ(tar.wait_exit(std::chrono::seconds(30)), 0) << tar.err();
        cms_.packages().add("open", dir_.path() + "/zyn-openai-api.tar.gz");
        box_.write_file("/usr/local/bin/zyn-pkg", "", 0755);
        std::filesystem::copy_file(drovik_test::bin_dir() + "/zyn-pkg",
                                   box_.host_path("/usr/local/bin/zyn-pkg"),
                                   std::filesystem::copy_options::overwrite_existing);
        hub_.set_reply(drovik_test::trovella_hub_fake::kDownloadRoute,
                       R"({"code":200,"exit_code":0,"message":"ready\n","data":"{\"url\":\")" +
                           file_.url("/file/yolo.zip") + R"(\"}"})");
        tarnel_test::run_options login;
        login.env = {{"TARNEL_ACCOUNT", "eve"}, {"TARNEL_PASSWORD", "secret"}};
        auto r = box_.run({"login", "aiot"}, login);
        ASSERT_EQ(r.code, 0) << r.err;
    }

    // Every line the log holds, none of which may be anything but a JSON record.
    std::vector<std::string> logLines() {
        std::vector<std::string> out;
        std::istringstream in(drovik_test::readAll(box_.host_path(kLog)));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    drovik_test::TempDir dir_;
    drovik_test::rag_tools tools_{dir_.path()};
    drovik_test::fake_rag_cms cms_;
    drovik_test::FakeAuthService auth_;
    drovik_test::trovella_hub_fake hub_;
    drovik_test::range_file_server file_{std::string(100000, 'y')};
    tarnel_test::sandbox box_;
};

// With standard output or error closed, as `>&-` and `2>&-` leave them, the log must never take the
// descriptor: output meant for the user would land in it and a command that showed nothing would succeed.
TEST_F(ClosedOutputs, NothingMeantForTheUserLandsInTheLog) {
    const std::vector<std::vector<std::string>> commands = {
        {"list", "api"},    {"remote-list", "api"},
        {"status", "api"},  {"pull", "rag", "tesla"},
        {"install", "api"}, {"trovella", "download", "--zelmot", "repo", "-d", "/opt/models"}};
    for (const auto& args : commands) {
        for (int closed : {1, 2}) {
            SCOPED_TRACE(::testing::PrintToString(args) + (closed == 1 ? " >&-" : " 2>&-"));
            tarnel_test::run_options opts;
            opts.env = {{"PATH", tools_.path()}};
            opts.closed_fd = closed;
            opts.deadline = std::chrono::seconds(60);
            std::filesystem::remove(box_.host_path(kLog));
            auto r = box_.run(args, opts);
            if (closed == 1) {
                EXPECT_EQ(r.code, 1);
                EXPECT_THAT(r.err,
                            ::testing::EndsWith("Error: write standard output: bad file descriptor\n"));
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), args[0] == "status" ? 2 : 1) << r.err;
            } else {
                // The command's own output is whole; the one line it has for standard error, the status
                // warning, fails the run as a write to a closed descriptor does.
                EXPECT_EQ(r.code, args[0] == "status" ? 1 : 0);
                EXPECT_NE(r.out, "");
            }
            for (const std::string& line : logLines())
                EXPECT_TRUE(nlohmann::json::accept(line) && line.front() == '{') << line;
        }
    }
}

// The root's pre-run hook runs before a completion script as before any other command, so the script
// needs a loadable system.yaml; help, a group's help included, does not.
TEST_F(OutputErrors, CompletionNeedsLoadableSettingsAndHelpDoesNot) {
    std::filesystem::remove(box_.host_path("/opt/quorvi/vmx/tarnel/configs/system.yaml"));
    auto r = box_.run({"completion", "bash"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("Error: read config file /opt/quorvi/vmx/tarnel/configs/system.yaml: "));
    EXPECT_EQ(r.out, "");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"completion"}, {"help", "completion"}, {"completion", "bash", "--help"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        r = box_.run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("Usage:\n  tarnel completion"));
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace output_errors_test
