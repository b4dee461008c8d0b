// End-to-end tests of the built tarnel: help and version without system.yaml, exit statuses and error
// texts, configuration errors through the parser, and a bash completion script that bash can use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/child_process.h"
#include "support/paths.h"
#include "support/tarnel_sandbox.h"

namespace cli_test {

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// System configuration path inside the sandbox; the configuration errors quote it.
const char* kConfigPath = "/opt/quorvi/vmx/tarnel/configs/system.yaml";

// Expected help text is read from tests/manager/golden; a missing file reads as empty, and the
// comparison then fails.
std::string golden(const std::string& name) {
    std::ifstream in(std::filesystem::path(drovik_test::source_dir()) / "tests/manager/golden" / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TarnelCli : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tarnel_test::sandbox::usable()) GTEST_SKIP() << "needs root and unshare -m";
    }
    tarnel_test::sandbox box_;
};

// Every help form exits 0 with golden output and empty stderr even though no system.yaml has been
// written.
TEST_F(TarnelCli, HelpAndVersionNeedNoConfiguration) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "root.txt"},
        {{"--help"}, "root.txt"},
        {{"help"}, "root.txt"},
        {{"start"}, "start.txt"},
        {{"help", "start", "rag"}, "start_rag.txt"},
        {{"trovella", "get", "--help"}, "trovella_download.txt"},
    };
    for (const auto& [args, file] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto r = box_.run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, golden(file));
        EXPECT_EQ(r.err, "");
    }
    auto v = box_.run({"--version"});
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "tarnel version 3.3.0 (commit 2e44b8e, built 2026-08-27T06:20:45Z)\n");
}

// Parser errors exit 1 and leave stdout empty; stderr starts with the error and the usage line of
// the command that was reached.
TEST_F(TarnelCli, ParserErrorsExitOneWithUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string head;
    };
    const Case cases[] = {
        {{"frobnicate"},
         "Error: unknown command \"frobnicate\" for \"tarnel\"\nUsage:\n  tarnel [command]\n"},
        {{"download", "api", "m", "--dir"},
         "Error: flag needs an argument: --dir\nUsage:\n  tarnel download api [model_url] [flags]\n"},
        {{"install", "api", "rag"},
         "Error: accepts 1 arg(s), received 2\nUsage:\n  tarnel install [pkg] [flags]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = box_.run(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.err, StartsWith(c.head));
        EXPECT_EQ(r.out, "");
    }
}

// Missing, malformed and unreadable configurations are all reported with the "read config file"
// prefix and exit 1.
TEST_F(TarnelCli, ConfigurationErrorsComeThroughTheParser) {
    const std::string prefix = std::string("Error: read config file ") + kConfigPath + ": ";
    auto missing = box_.run({"status", "api"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_THAT(missing.err,
                StartsWith(prefix + "open " + kConfigPath +
                           ": no such file or directory\nUsage:\n  tarnel status api [flags]\n"));

    box_.write_config("api: [unclosed\n");
    auto malformed = box_.run({"list", "api"});
    EXPECT_EQ(malformed.code, 1);
    EXPECT_THAT(malformed.err, StartsWith(prefix + "While parsing config: yaml: line "));

    // Mode 0600 with a run as nobody makes the file unreadable, which gives "permission denied".
    box_.write_config("api:\n    host: 127.0.0.1\n", 0600);
    auto unreadable = box_.run({"status", "api"}, /*as_nobody=*/true);
    EXPECT_EQ(unreadable.code, 1);
    EXPECT_THAT(unreadable.err, StartsWith(prefix + "open " + kConfigPath + ": permission denied\nUsage:\n"));
}

// Once a valid configuration is loaded, status reaches the service, which reports that nothing is
// installed.
TEST_F(TarnelCli, LoadedConfigurationReachesTheService) {
    box_.write_config("log:\n    filePath: /opt/quorvi/vmx/tarnel/logs/tarnel.log\napi:\n    port: 8888\n");
    auto r = box_.run({"status", "api"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Api server is not installed, please install it first.\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(TarnelCli, BashCompletionScriptCompletesCommandsAliasesAndFlags) {
    box_.write_config("api:\n    host: 127.0.0.1\n");
    auto r = box_.run({"completion", "bash"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The generated completion script is saved in the sandbox root so bash can source it.
    auto script = box_.root() / "tarnel.bash";
    std::ofstream(script) << r.out;

    struct Case {
        std::string words;  // the command line as typed, the last word being completed
        std::string expected;
    };
    const Case cases[] = {
        {"tarnel st", "start status stop"},   {"tarnel search ''", "api rag"},
        {"tarnel start api --mo", "--model"}, {"tarnel login -a bob ''", "aiot tarnel-cms"},
        {"tarnel install ''", "api rag ui"},  {"tarnel trovella get --", "--dir --help --zelmot"},
        {"tarnel token m", "modelscope"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        // COMP_WORDS holds the typed words, and COMP_CWORD points at the last one. _tarnel fills
        // COMPREPLY, which is echoed space-joined; the script path arrives as $1 after "bash" as
        // $0.
        std::string prog =
            "source \"$1\" && COMP_WORDS=(" + c.words +
            ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _tarnel && echo \"${COMPREPLY[*]}\"";
        drovik_test::child_process bash({"/bin/bash", "-c", prog, "bash", script.string()});
        ASSERT_EQ(bash.wait_exit(std::chrono::seconds(20)), 0) << bash.err();
        EXPECT_EQ(bash.out(), c.expected + "\n");
        EXPECT_EQ(bash.err(), "");
    }
}

}  // namespace

}  // namespace cli_test
