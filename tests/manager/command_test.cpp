// Tests of the command tree: help texts against golden files, parser errors, argument rules, the hook,
// the options each leaf hands to its service, and the printers that end commands.
#include "internal/command/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/cobra_util/completion.h"
#include "pkg/cobra_util/exit.h"
#include "support/paths.h"

namespace command_test {

namespace fs = std::filesystem;
using application::ApiDownloadOptions;
using application::ApiStartOptions;
using application::RagStartOptions;
using application::SystemCheckOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Services that record what the commands hand them.
struct Calls {
    // Every fake appends the operation it received, in call order, so a test can check which
    // service ran and that nothing else did.
    std::vector<std::string> log;
    // Each options field keeps the last value a command passed; every call overwrites it.
    ApiStartOptions start;
    RagStartOptions ragStart;
    ApiDownloadOptions download;
    SystemCheckOptions system;
    std::vector<std::string> names;
    std::string account;
};

// Each override logs its operation and, where options are passed, stores them. The comma operator
// does both in a single statement.
struct FakeApi : application::APIService {
    explicit FakeApi(Calls& c) : c_(c) {}
    void Install() override { c_.log.push_back("api.Install"); }
    void Start(const ApiStartOptions& o) override { c_.log.push_back("api.Start"), c_.start = o; }
    void Stop() override { c_.log.push_back("api.Stop"); }
    void Status() override { c_.log.push_back("api.Status"); }
    void Pull(const std::string& url) override { c_.log.push_back("api.Pull " + url); }
    void RemoteList() override { c_.log.push_back("api.RemoteList"); }
    void List() override { c_.log.push_back("api.List"); }
    void Delete(const std::vector<std::string>& n) override { c_.log.push_back("api.Delete"), c_.names = n; }
    void Download(const std::string& url, const ApiDownloadOptions& o) override {
        c_.log.push_back("api.Download " + url), c_.download = o;
    }
    // Returns an empty Error, which the command treats as success.
    errs::Error RefreshModelScopeToken() override {
        return c_.log.push_back("api.RefreshModelScopeToken"), errs::Error();
    }
    Calls& c_;
};

struct FakeRag : application::RAGService {
    // The RAGService base takes a constructor argument; nullptr is passed because no override here
    // uses it.
    explicit FakeRag(Calls& c) : RAGService(nullptr), c_(c) {}
    void RagInstall() override { c_.log.push_back("rag.Install"); }
    void RagStart(const RagStartOptions& o) override { c_.log.push_back("rag.Start"), c_.ragStart = o; }
    void RagStop() override { c_.log.push_back("rag.Stop"); }
    void RagStatus() override { c_.log.push_back("rag.Status"); }
    void RagPull(const std::string& n) override { c_.log.push_back("rag.Pull " + n); }
    void RagRemoteList() override { c_.log.push_back("rag.RemoteList"); }
    void RagList() override { c_.log.push_back("rag.List"); }
    void RagDelete(const std::vector<std::string>& n) override {
        c_.log.push_back("rag.Delete"), c_.names = n;
    }
    Calls& c_;
};

struct FakeUi : application::UIService {
    explicit FakeUi(Calls& c) : c_(c) {}
    void Install() override { c_.log.push_back("ui.Install"); }
    void Start() override { c_.log.push_back("ui.Start"); }
    void Stop() override { c_.log.push_back("ui.Stop"); }
    void Status() override { c_.log.push_back("ui.Status"); }
    Calls& c_;
};

struct FakeSystem : application::SystemService {
    explicit FakeSystem(Calls& c) : c_(c) {}
    void Check(const SystemCheckOptions& o) override { c_.log.push_back("system.Check"), c_.system = o; }
    Calls& c_;
};

// Only login, upsert and clear are replaced. The 30 and the path just satisfy the base
// constructor.
struct FakeAuth : auth::AuthManager {
    explicit FakeAuth(Calls& c) : AuthManager(30, "unused"), c_(c) {}
    // Reads the value the parser bound to the account flag through its target pointer. A test can
    // then see whether the flag reached the leaf, even when it was given on the parent command.
    errs::Result<auth::Credentials> GetCredentials(const cobra_util::Command& cmd) override {
        const cobra_util::Flag* f = cmd.LookupFlag("account");
        c_.account = f ? *static_cast<std::string*>(f->target) : "";
        return auth::Credentials{c_.account, "digest"};
    }
    errs::Result<domain::TokenInfo> LoginCMS(const std::string&, const std::string&) override {
        c_.log.push_back("auth.LoginCMS");
        return domain::TokenInfo{};
    }
    // Always fails, so the login test can check how a leaf reports a service error.
    errs::Result<domain::TokenInfo> LoginAiot(const std::string&, const std::string&) override {
        c_.log.push_back("auth.LoginAiot");
        return errs::Error("gateway refused");
    }
    errs::Error UpsertAuthToken(const domain::TokenInfo&) override {
        return c_.log.push_back("auth.Upsert"), errs::Error();
    }
    errs::Error ClearToken() override { return c_.log.push_back("auth.Clear"), errs::Error(); }
    Calls& c_;
};

// Hub replies chosen by the options, so the child process of a death test shows what it was given.
struct FakeTrovella : application::TrovellaService {
    FakeTrovella() : TrovellaService(nullptr) {}
    errs::Result<domain::TrovellaAPIResponse> List(const application::TrovellaListOptions& o) override {
        // A model name of busy gives exit code 3 and a message, for the exit test.
        if (o.ModelName == "busy") return domain::TrovellaAPIResponse{0, 3, "hub busy", ""};
        // Any option that differs from what the list test passes gives code 9, so a wrong parse
        // shows up as a wrong exit code in the child process.
        bool expected = o.ModelName == "yolo" && o.Index == 2 && o.Limit == 5 && o.Language == "zh";
        return domain::TrovellaAPIResponse{0, expected ? 0 : 9, "table\n", ""};
    }
    errs::Result<application::TrovellaDownloadResult> Download(
        const application::TrovellaDownloadOptions& o) override {
        // The saved path is built as Dir/RepoName.zip from the options.
        return application::TrovellaDownloadResult{{0, 0, "ok\n", ""}, o.Dir + "/" + o.RepoName + ".zip"};
    }
};

// Each test gets fresh fakes, a counting hook and empty output streams.
class Cli : public ::testing::Test {
  protected:
    Cli() {
        // The hook stands in for loading the configuration. Counting its calls shows whether a
        // command ran it, and setting initError_ makes it fail.
        deps_.Initialize = [this] {
            ++inits_;
            return initError_;
        };
        deps_.API = std::make_unique<FakeApi>(calls_);
        deps_.RAG = std::make_unique<FakeRag>(calls_);
        deps_.UI = std::make_unique<FakeUi>(calls_);
        deps_.AuthManager = std::make_unique<FakeAuth>(calls_);
        deps_.System = std::make_unique<FakeSystem>(calls_);
        deps_.Trovella = std::make_unique<FakeTrovella>();
    }

    // Runs the tree; true when it succeeded.
    bool run(const std::vector<std::string>& args) {
        // Both streams are cleared, so each run is judged only on its own output.
        out_.str("");
        err_.str("");
        // Execute reports failure through the returned Error instead of exiting, so failures can
        // be checked in-process.
        return !command::Execute(deps_, args, &out_, &err_).Failed();
    }

    bootstrap::Dependencies deps_;
    Calls calls_;
    int inits_ = 0;
    errs::Error initError_;
    std::ostringstream out_, err_;
};

std::string readGolden(const std::string& name) {
    // A missing golden file reads as an empty string, so the comparison fails and shows the actual
    // text.
    std::ifstream in(fs::path(drovik_test::source_dir()) / "tests/manager/golden" / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// TARNEL_UPDATE_GOLDEN=1 rewrites the files from the current output (review the diff before committing).
void checkGolden(const std::string& name, const std::string& actual) {
    // Any value of the variable, even an empty one, turns on rewriting. The test then passes
    // without comparing.
    if (std::getenv("TARNEL_UPDATE_GOLDEN")) {
        std::ofstream(fs::path(drovik_test::source_dir()) / "tests/manager/golden" / name) << actual;
        return;
    }
    EXPECT_EQ(actual, readGolden(name)) << "golden file " << name;
}

TEST_F(Cli, HelpTextsMatchGoldenFilesAndNeedNoConfiguration) {
    // Aliases share files: rlist with remote-list, ms with modelscope, get with download. A group
    // run with no subcommand prints its own help, and the root with no arguments prints the root
    // help.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "root.txt"},
        {{"--help"}, "root.txt"},
        {{"help"}, "root.txt"},
        {{"login", "--help"}, "login.txt"},
        {{"login", "tarnel-cms", "-h"}, "login_tarnel-cms.txt"},
        {{"logout", "-h"}, "logout.txt"},
        {{"start"}, "start.txt"},
        {{"start", "api", "--help"}, "start_api.txt"},
        {{"help", "start", "rag"}, "start_rag.txt"},
        {{"stop", "-h"}, "stop.txt"},
        {{"restart", "-h"}, "restart.txt"},
        {{"restart", "api", "-h"}, "restart_api.txt"},
        {{"status"}, "status.txt"},
        {{"status", "ui", "-h"}, "status_ui.txt"},
        {{"install", "-h"}, "install.txt"},
        {{"pull"}, "pull.txt"},
        {{"pull", "api", "-h"}, "pull_api.txt"},
        {{"remote-list"}, "remote-list.txt"},
        {{"rlist"}, "remote-list.txt"},
        {{"list", "--help"}, "list.txt"},
        {{"rm"}, "rm.txt"},
        {{"rm", "rag", "-h"}, "rm_rag.txt"},
        {{"system", "-h"}, "system.txt"},
        {{"download"}, "download.txt"},
        {{"download", "api", "-h"}, "download_api.txt"},
        {{"token"}, "token.txt"},
        {{"help", "token", "ms"}, "token_modelscope.txt"},
        {{"trovella"}, "trovella.txt"},
        {{"trovella", "list", "-h"}, "trovella_list.txt"},
        {{"trovella", "get", "-h"}, "trovella_download.txt"},
        {{"help", "help"}, "help.txt"},
        {{"completion", "-h"}, "completion.txt"},
    };
    for (const auto& [args, golden] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // Help ends in success and writes to the output stream, with nothing on the error stream.
        ASSERT_TRUE(run(args)) << err_.str();
        checkGolden(golden, out_.str());
        EXPECT_EQ(err_.str(), "");
    }
    EXPECT_EQ(inits_, 0) << "help must not load system.yaml";
    EXPECT_TRUE(calls_.log.empty());
}

TEST_F(Cli, VersionLine) {
    // The long and short forms print the same single line.
    for (const char* flag : {"--version", "-v"}) {
        ASSERT_TRUE(run({flag}));
        EXPECT_EQ(out_.str(), "tarnel version 3.3.0 (commit 2e44b8e, built 2026-08-27T06:20:45Z)\n");
    }
    EXPECT_EQ(inits_, 0);
    // Only the root knows --version.
    EXPECT_FALSE(run({"start", "api", "--version"}));
    EXPECT_THAT(err_.str(),
                StartsWith("Error: unknown flag: --version\nUsage:\n  tarnel start api [flags]\n"));
}

TEST_F(Cli, ParseAndArgumentErrorsPrintTheCommandsUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string usageLine;  // first line under "Usage:"
        int inits;              // whether the hook ran before the failure
    };
    // Messages follow the strconv wording for bad numbers and booleans, and a mistyped command
    // gets close names as suggestions. Only the required-flag check runs after the hook, which is
    // why only that case expects one initialisation.
    const Case cases[] = {
        {{"foo"}, "unknown command \"foo\" for \"tarnel\"", "tarnel [command]", 0},
        {{"stat"},
         "unknown command \"stat\" for \"tarnel\"\n\nDid you mean this?\n\tstart\n\tstatus\n\tstop\n",
         "tarnel [command]",
         0},
        {{"install", "foo"},
         "invalid argument \"foo\" for \"tarnel install\"",
         "tarnel install [pkg] [flags]",
         0},
        {{"install", "api", "rag"}, "accepts 1 arg(s), received 2", "tarnel install [pkg] [flags]", 0},
        {{"install"}, "accepts 1 arg(s), received 0", "tarnel install [pkg] [flags]", 0},
        {{"pull", "api"}, "accepts 1 arg(s), received 0", "tarnel pull api <model_url> [flags]", 0},
        {{"start", "api", "extra"},
         "unknown command \"extra\" for \"tarnel start api\"",
         "tarnel start api [flags]",
         0},
        {{"start", "api", "--model"}, "flag needs an argument: --model", "tarnel start api [flags]", 0},
        {{"download", "api", "x", "-d"},
         "flag needs an argument: 'd' in -d",
         "tarnel download api [model_url] [flags]",
         0},
        {{"start", "api", "-t", "abc"},
         "invalid argument \"abc\" for \"-t, --timeout\" flag: strconv.ParseInt: parsing \"abc\": invalid "
         "syntax",
         "tarnel start api [flags]",
         0},
        {{"trovella", "list", "--index=1x"},
         "invalid argument \"1x\" for \"--index\" flag: strconv.ParseInt: parsing \"1x\": invalid syntax",
         "tarnel trovella list [model-name] [flags]",
         0},
        {{"system", "--list=maybe"},
         "invalid argument \"maybe\" for \"--list\" flag: strconv.ParseBool: parsing \"maybe\": invalid "
         "syntax",
         "tarnel system [flags]",
         0},
        {{"start", "rag", "--bogus"}, "unknown flag: --bogus", "tarnel start rag [flags]", 0},
        {{"start", "rag", "-x"}, "unknown shorthand flag: 'x' in -x", "tarnel start rag [flags]", 0},
        {{"trovella", "list", "a", "b"},
         "accepts at most 1 arg(s), received 2",
         "tarnel trovella list [model-name] [flags]",
         0},
        {{"token", "ms", "x"},
         "unknown command \"x\" for \"tarnel token modelscope\"",
         "tarnel token modelscope [flags]",
         0},
        // Required flags are checked after the configuration has loaded.
        {{"trovella", "download"},
         "required flag(s) \"zelmot\" not set",
         "tarnel trovella download [flags]",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        inits_ = 0;
        EXPECT_FALSE(run(c.args));
        // The error line is followed by the failing command's usage, and the output ends with a
        // blank line.
        EXPECT_THAT(err_.str(), StartsWith("Error: " + c.message + "\nUsage:\n  " + c.usageLine + "\n"));
        EXPECT_THAT(err_.str(), ::testing::EndsWith("\n\n"));
        // Nothing goes to the output stream on failure.
        EXPECT_EQ(out_.str(), "");
        EXPECT_EQ(inits_, c.inits);
    }
    // No service ran in any of the failing cases.
    EXPECT_TRUE(calls_.log.empty());
}

// The hook's error is printed with the usage and stops every command, including logout and
// completion, before any service call.
TEST_F(Cli, ConfigurationErrorStopsTheCommandBeforeItsService) {
    initError_ = errs::Error(
        "read config file /opt/quorvi/vmx/tarnel/configs/system.yaml: open "
        "/opt/quorvi/vmx/tarnel/configs/system.yaml: no such file or directory");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status", "api"}, {"list", "rag"}, {"logout"}, {"completion", "bash"}}) {
        EXPECT_FALSE(run(args));
        EXPECT_THAT(err_.str(), StartsWith("Error: " + initError_.Message() + "\nUsage:\n"));
    }
    EXPECT_TRUE(calls_.log.empty());
}

TEST_F(Cli, LeavesHandTheirOptionsToTheirService) {
    // Repeated --api_key flags and commas inside one value both add keys, giving a, b and c.
    ASSERT_TRUE(run({"start", "api", "--api_key", "a,b", "--api_key", "c"}));
    EXPECT_THAT(calls_.start.ApiKey, ElementsAre("a", "b", "c"));
    // The defaults when no flag is given are a timeout of 30000, port 8888 and version 240.
    EXPECT_EQ(calls_.start.TimeOut, 30000);
    EXPECT_EQ(calls_.start.Port, "8888");
    EXPECT_EQ(calls_.start.QnnVer, "240");
    EXPECT_FALSE(calls_.start.ApiDebug);

    // This run mixes spellings: a shorthand with its value attached (-dnpu gives device npu),
    // -b=genie, and a hexadecimal timeout 0x10 that parses as 16.
    ASSERT_TRUE(run({"start",
                     "api",
                     "-m",
                     "qwen",
                     "-dnpu",
                     "-b=genie",
                     "--timeout",
                     "0x10",
                     "-p",
                     "9000",
                     "--debug",
                     "--show-log=true",
                     "--dbg_opt",
                     "trace",
                     "--qnn_ver",
                     "248",
                     "--llamacpp",
                     "v",
                     "--bind_fennic_npu_id",
                     "1",
                     "--bind_pyrrow_npu_id",
                     "2",
                     "--bind_fennic_npu_core_ids",
                     "0,1",
                     "--bind_pyrrow_npu_core_ids",
                     "2,3"}));
    const ApiStartOptions& s = calls_.start;
    EXPECT_EQ(s.ApiModel, "qwen");
    EXPECT_EQ(s.Device, "npu");
    EXPECT_EQ(s.Backend, "genie");
    EXPECT_EQ(s.TimeOut, 16);
    EXPECT_EQ(s.Port, "9000");
    EXPECT_TRUE(s.ApiDebug);
    EXPECT_TRUE(s.ShowLog);
    EXPECT_EQ(s.DbgOpt, "trace");
    EXPECT_EQ(s.QnnVer, "248");
    EXPECT_EQ(s.Llamacpp, "v");
    EXPECT_EQ(s.BindFennicNpuId, "1");
    EXPECT_EQ(s.BindPyrrowNpuId, "2");
    EXPECT_EQ(s.BindFennicNpuCoreIds, "0,1");
    EXPECT_EQ(s.BindPyrrowNpuCoreIds, "2,3");
    // The keys from the first run are gone, so options are built fresh on each run.
    EXPECT_TRUE(s.ApiKey.empty());

    calls_.log.clear();
    ASSERT_TRUE(run({"restart", "api", "--model", "m2"}));
    ASSERT_TRUE(run({"restart", "rag", "-n", "kb"}));
    ASSERT_TRUE(run({"restart", "ui"}));
    // Restart stops each service and then starts it, in that order.
    EXPECT_THAT(calls_.log,
                ElementsAre("api.Stop", "api.Start", "rag.Stop", "rag.Start", "ui.Stop", "ui.Start"));
    EXPECT_EQ(calls_.start.ApiModel, "m2");
    EXPECT_EQ(calls_.ragStart.RagName, "kb");
}

TEST_F(Cli, EachLeafCallsItsOperation) {
    // search and find are aliases for remote-list. rm with no names and system with no flags are
    // both accepted.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"install", "api"}, "api.Install"},
        {{"install", "rag"}, "rag.Install"},
        {{"install", "ui"}, "ui.Install"},
        {{"start", "rag"}, "rag.Start"},
        {{"start", "ui"}, "ui.Start"},
        {{"stop", "api"}, "api.Stop"},
        {{"stop", "rag"}, "rag.Stop"},
        {{"stop", "ui"}, "ui.Stop"},
        {{"status", "api"}, "api.Status"},
        {{"status", "rag"}, "rag.Status"},
        {{"status", "ui"}, "ui.Status"},
        {{"pull", "api", "zelmot/q"}, "api.Pull zelmot/q"},
        {{"pull", "rag", "tesla"}, "rag.Pull tesla"},
        {{"search", "api"}, "api.RemoteList"},
        {{"find", "rag"}, "rag.RemoteList"},
        {{"list", "api"}, "api.List"},
        {{"list", "rag"}, "rag.List"},
        {{"rm", "api"}, "api.Delete"},
        {{"rm", "rag", "a"}, "rag.Delete"},
        {{"system"}, "system.Check"},
        {{"download", "api", "zelmot/x"}, "api.Download zelmot/x"},
        {{"token", "modelscope"}, "api.RefreshModelScopeToken"},
        {{"logout"}, "auth.Clear"},
    };
    for (const auto& [args, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        calls_.log.clear();
        inits_ = 0;
        ASSERT_TRUE(run(args)) << err_.str();
        EXPECT_THAT(calls_.log, ElementsAre(expected));
        // Every leaf runs the hook exactly once before its operation.
        EXPECT_EQ(inits_, 1);
    }
}

TEST_F(Cli, ArgumentsAndFlagsOfListsDownloadsAndSystem) {
    ASSERT_TRUE(run({"rm", "api"}));
    // rm with no names hands over an empty list rather than failing.
    EXPECT_TRUE(calls_.names.empty());
    ASSERT_TRUE(run({"rm", "api", "a", "b"}));
    EXPECT_THAT(calls_.names, ElementsAre("a", "b"));
    // "--" ends the flags, so a name may start with a dash.
    ASSERT_TRUE(run({"rm", "rag", "--", "-odd"}));
    EXPECT_THAT(calls_.names, ElementsAre("-odd"));

    ASSERT_TRUE(run({"download", "api", "m"}));
    // Without --dir the download goes to the current directory.
    EXPECT_EQ(calls_.download.Dir, ".");
    ASSERT_TRUE(run({"download", "api", "--dir", "/data/models", "m"}));
    EXPECT_EQ(calls_.download.Dir, "/data/models");

    // The space-separated and = forms both work. A bare --list sets true, while --clear keeps its
    // default of false.
    ASSERT_TRUE(run({"system", "--sys", "linux", "--soc=8550", "--list"}));
    EXPECT_EQ(calls_.system.Sys, "linux");
    EXPECT_EQ(calls_.system.Soc, "8550");
    EXPECT_TRUE(calls_.system.List);
    EXPECT_FALSE(calls_.system.Clear);

    ASSERT_TRUE(run({"token", "ms"}));
    EXPECT_EQ(
        out_.str(),
        "ModelScope token ciphertext has been written to system.yaml (system.modelScopeAccessTokenEnc).\n");
}

TEST_F(Cli, LoginCommandsReturnTheirErrorsAndSeeTheAccountFlag) {
    // The account flag is given on the login group before the leaf name, yet the leaf sees it, so
    // the flag is shared down the tree.
    ASSERT_TRUE(run({"login", "--account", "bob", "tarnel-cms"}));
    EXPECT_EQ(calls_.account, "bob");
    EXPECT_EQ(out_.str(), "认证服务登录成功\n本地登录信息已保存。\n");
    // A successful login saves the token through UpsertAuthToken.
    EXPECT_THAT(calls_.log, ElementsAre("auth.LoginCMS", "auth.Upsert"));

    // -a is the short form. The leaf wraps the service's error with a login-failed prefix and
    // prints its usage.
    EXPECT_FALSE(run({"login", "aiot", "-a", "eve"}));
    EXPECT_EQ(calls_.account, "eve");
    EXPECT_THAT(err_.str(),
                StartsWith("Error: 登录失败: gateway refused\nUsage:\n  tarnel login aiot [flags]\n"));
}

TEST_F(Cli, TrovellaLeavesEndThroughTheHubsExitCode) {
    // The list leaf exits the process with the hub's code and writes the message to stderr.
    // EXPECT_EXIT runs it in a child process.
    EXPECT_EXIT(run({"trovella", "list", "busy"}), ::testing::ExitedWithCode(3), "^hub busy$");
    // With matching options the exit code is 0 and nothing reaches stderr, which also shows run
    // never returned to print the marker.
    EXPECT_EXIT(
        {
            run({"trovella", "list", "yolo", "--index", "2", "--limit", "5", "--language", "zh"});
            std::cerr << "not reached";
        },
        ::testing::ExitedWithCode(0), "^$");
}

TEST_F(Cli, CompletionRunsTheHookAndPrintsAScript) {
    // Completion runs the hook like any other leaf.
    ASSERT_TRUE(run({"completion", "bash"}));
    EXPECT_EQ(inits_, 1);
    EXPECT_THAT(out_.str(), HasSubstr("complete -o default -F _tarnel tarnel"));
    for (const char* shell : {"zsh", "fish", "powershell"}) {
        ASSERT_TRUE(run({"completion", shell}));
        EXPECT_THAT(out_.str(), HasSubstr("remote-list")) << shell;
        // Hidden flags such as dbg_opt are left out of every script.
        EXPECT_THAT(out_.str(), ::testing::Not(HasSubstr("dbg_opt"))) << shell << " offers a hidden flag";
    }
    // An unknown shell is no runnable subcommand: the group's help, as for any group.
    ASSERT_TRUE(run({"completion", "tcsh"}));
    // An unknown shell prints the completion group's help and still succeeds.
    EXPECT_THAT(out_.str(),
                StartsWith("Generate the autocompletion script for tarnel for the specified shell."));
}

TEST(TrovellaOutcome, EndsByErrorReplyOrMessage) {
    struct Case {
        bool hasReply;
        domain::TrovellaAPIResponse reply;
        std::string saved;
        errs::Error error;
        int code;
        std::string out, err;
    };
    // A code of 3 is kept, but 256 and -2 both become 1, since an exit status keeps only 0 to 255
    // and 256 would read as success. With code 0 and no saved path, the message goes to out
    // unchanged. Elsewhere, inner newlines become \x0a and only a final one is kept. "ok\nDownload
    // complete: /x" with a saved path therefore prints as one line, with the download line
    // appended directly after it.
    const Case cases[] = {
        {false, {}, "", errs::Error("需要登录"), 1, "", "需要登录\n"},
        {false, {}, "", {}, 1, "", "empty Trovella response\n"},
        {true, {0, 3, "quota exceeded", ""}, "", {}, 3, "", "quota exceeded"},
        {true, {0, 256, "wraps", ""}, "", {}, 1, "", "wraps"},
        {true, {0, -2, "negative", ""}, "", {}, 1, "", "negative"},
        {true, {0, 0, "table\n", ""}, "", {}, 0, "table\n", ""},
        {true, {0, 0, "ok\n", ""}, "/d/m.zip", {}, 0, "ok\nDownload complete: /d/m.zip\n", ""},
        // Only a list's table spans lines: no other message or error can start a line of its own.
        {true, {0, 0, "a\nb\tc\n", ""}, "", {}, 0, "a\nb\tc\n", ""},
        {true, {0, 3, "no\nDownload complete: /x\n", ""}, "", {}, 3, "", "no\\x0aDownload complete: /x\n"},
        {true,
         {0, 0, "ok\nDownload complete: /x", ""},
         "/d/m.zip",
         {},
         0,
         "ok\\x0aDownload complete: /xDownload complete: /d/m.zip\n",
         ""},
        {false,
         {},
         "",
         errs::Error("HTTP 500: a\nDownload complete: /x"),
         1,
         "",
         "HTTP 500: a\\x0aDownload complete: /x\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out, err;
        // Passing nullptr stands for no reply. The returned int is the exit code the caller would
        // use.
        EXPECT_EQ(command::TrovellaOutcome(c.hasReply ? &c.reply : nullptr, c.saved, c.error, out, err),
                  c.code);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), c.err);
    }
}

TEST(LoginStatus, ExpiryAndRemainingTime) {
    using namespace std::chrono;
    // Six hours into the day UTC, with an offset of eight hours, is 14:00 local time, so 65m20s
    // ends at 15:05:20 in the printed local time.
    auto now = sys_days{year{2026} / 8 / 27} + hours{6};
    auto token = [&](system_clock::duration left) {
        domain::TokenInfo t;
        t.expiresAt = now + left;
        t.utcOffsetSeconds = 8 * 3600;
        return errs::Result<domain::TokenInfo>(t);
    };
    EXPECT_EQ(command::LoginStatusText(errs::Error("no file"), now),
              " 未登录或无法读取本地凭证\n请运行 tarnel login tarnel-cms 登录\n");
    // The remaining time is rounded to the nearest minute: 65m20s prints as 1h5m0s and 28m31s as
    // 29m0s.
    EXPECT_EQ(command::LoginStatusText(token(minutes(65) + seconds(20)), now),
              " 已登录（认证服务）\n Token 过期时间: 2026-08-27 15:05:20\n Token 剩余有效期约 1h5m0s\n");
    EXPECT_EQ(command::LoginStatusText(token(minutes(28) + seconds(31)), now),
              " 已登录（认证服务）\n Token 过期时间: 2026-08-27 14:28:31\n Token 剩余有效期约 29m0s\n");
    // Four minutes left counts as soon to expire, and the line says the next request will refresh
    // the token.
    EXPECT_THAT(command::LoginStatusText(token(minutes(4)), now),
                HasSubstr(" Token 即将过期，下次请求时会自动刷新\n"));
    // One second past expiry prints the expired line, which tells the user to log in again.
    EXPECT_THAT(command::LoginStatusText(token(-seconds(1)), now),
                HasSubstr(" Token 已过期，请重新执行 tarnel login tarnel-cms\n"));
}

TEST(ExitPrinters, RichErrorBlock) {
    // With no cause, context or suggestions, the block is one line.
    auto e = cobra_util::NewRichError(1, "permission denied");
    EXPECT_EQ(e.Text(), "✗ Error: permission denied\n");
    // Cause and Suggest return the error so calls can chain. Suggestions are numbered from 1, and
    // a suggestion's own line breaks are kept.
    e.Cause(errs::Error("operation requires superuser privileges"))
        .Suggest("Try running:\n  sudo /bin/tarnel install api");
    EXPECT_EQ(e.Text(),
              "✗ Error: permission denied\n└─ Caused by: operation requires superuser privileges\n\n! "
              "Suggestions:\n"
              "  1. Try running:\n  sudo /bin/tarnel install api\n");
    e.Context("path", "/x");
    // The context goes between the cause and the suggestions, under its own heading.
    EXPECT_THAT(e.Text(), HasSubstr("\nContext:\n  path: /x\n\n! Suggestions:\n"));
    // Exit prints the block to stderr and ends the process with the code given at creation.
    EXPECT_EXIT(e.Exit(), ::testing::ExitedWithCode(1), "✗ Error: permission denied");
}

TEST(ExitPrinters, ErrorLines) {
    // Each error becomes one line on stderr, prefixed with "Error:", before the process exits with
    // the given code.
    EXPECT_EXIT(cobra_util::ExitWithError(1, errs::Error("boom")), ::testing::ExitedWithCode(1),
                "^Error: boom\n$");
    EXPECT_EXIT(cobra_util::ExitWithErrors(1, {errs::Error("first"), errs::Error("second")}),
                ::testing::ExitedWithCode(1), "^Error: first\nError: second\n$");
}

}  // namespace

}  // namespace command_test
