// End-to-end tests of the built tarnel whose standard output cannot be written: a full device and a pipe
// whose reader has gone while SIGPIPE is ignored. Every command ends with one "Error:" line and status 1,
// never an abort, never a success; completion needs no settings.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_package_server.h"
#include "support/tarnel_sandbox.h"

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

const std::vector<std::vector<std::string>> kCommands = {
    {"list", "rag"}, {"remote-list", "api"}, {"system", "--list"}, {"--help"}};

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
        tarnel_test::run_options opts;
        opts.stdout_fd = full;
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
        tarnel_test::run_options opts;
        opts.stdout_fd = head.fd();
        opts.ignore_sigpipe = true;
        auto r = box_.run(args, opts);
        expectOneOutputError(r);
        EXPECT_THAT(r.err, HasSubstr("broken pipe"));
    }
}

TEST_F(OutputErrors, CompletionNeedsNoSettings) {
    std::filesystem::remove(box_.host_path("/opt/quorvi/vmx/tarnel/configs/system.yaml"));
    auto r = box_.run({"completion", "bash"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("complete -o default -F _tarnel tarnel"));
    EXPECT_EQ(r.err, "");
}

}  // namespace output_errors_test
