// Start-up and stop of the built launcher `api` (and of the entry point in-process): early-log order,
// SDK version refusals, output redirection, stop signals, the fatal-signal stack trace.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/api_work_folder.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "svr/svr_main.h"
#include "svr/svr_status.h"

namespace startup_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using drovik_test::child_process;
using drovik_test::spawn_options;

namespace {

// Each test starts the built `api` as a child process in a fresh work folder made by ApiFixture,
// then reads its console output or the files it redirects into logs/, sends it signals and checks
// its exit code. Environment variables given to the child change the SDK versions it checks at
// start, so refusals can be tested without other libraries. The last two tests call
// oaiapi_svr_main in this process instead: one on a thread, watched through query_svr_status and
// stopped with terminate_svr, the other in a forked child so that its redirection of the standard
// streams stays out of the test runner.
const std::string kApi = drovik_test::bin_dir() + "/api";
const std::string kModelCfg = drovik_test::source_dir() + "/examples/models/standin-echo-llm/model_cfg.json";

// A missing file yields an empty text rather than an error, so the polling loop in the
// fatal-signal test simply keeps waiting until the server creates stdout.log.
std::string read_file(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
}

// The next search starts one past the last match, so overlapping matches count: "aa" occurs 3
// times in "aaaa".
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// A work directory with api_cfg.json serving the example stand-in model on a free loopback port.
class ApiFixture : public ::testing::Test {
  protected:
    // A failed ASSERT here ends the test before its body runs. The configured log folder is
    // ./svr_logs/, resolved against the child's cwd; the redirected console files are looked for
    // under logs/ instead.
    void SetUp() override {
        dir_ = drovik_test::make_temp_dir("drovik_startup_");
        port_ = drovik_test::free_loopback_port();
        ASSERT_GT(port_, 0);
        std::ofstream(dir_ + "/api_cfg.json") << drovik_test::api_cfg_text(
            {.port = port_, .work_folder = dir_, .cfg_path = kModelCfg, .log_folder = "./svr_logs/"});
    }
    // Runs even after a failed test, so each test's folder and port leave nothing behind for the
    // next.
    void TearDown() override { fs::remove_all(dir_); }

    // Every child runs with the work folder as cwd, so the relative log folders land inside dir_.
    spawn_options in_dir(std::map<std::string, std::string> env = {}) const {
        spawn_options o;
        o.cwd = dir_;
        o.env = std::move(env);
        return o;
    }
    // Extra arguments follow "--config <path>", so "--bogus" reaches the parser after a valid
    // option.
    std::vector<std::string> api_args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {kApi, "--config", dir_ + "/api_cfg.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::string dir_;
    int port_ = 0;
};

// Each entry is matched as a prefix. The two API-version lines end early because the version text
// after them is not fixed.
const char* const kEarlyLines[] = {
    "[EARLY_LOG][SVR] Pyrrow SDK ABI version: 0x3\n",
    "[EARLY_LOG][SVR] Pyrrow SDK API version: ",
    "[EARLY_LOG][SVR] Pyrrow SDK ABI version check passed (== 0x3).\n",
    "[EARLY_LOG][SVR] Pyrrow SDK API version check passed (>= V2.4.0.139).\n",
    "[EARLY_LOG][SVR] Fennic SDK ABI version: 0x2050000\n",
    "[EARLY_LOG][SVR] Fennic SDK API version: ",
    "[EARLY_LOG][SVR] Fennic SDK ABI version check passed (== 0x2050000).\n",
    "[EARLY_LOG][SVR] Fennic SDK API version check passed (>= V2.5.0.284).\n",
    "[EARLY_LOG][SVR] intall signal cb done ... ...\n",
    "[EARLY_LOG][SVR] parse cmdline start ... ...\n",
    "[EARLY_LOG][SVR] parse cmdline done ... ...\n",
    "[EARLY_LOG][SVR] parse config start ... ...\n",
    "[EARLY_LOG][SVR] parse config done ... ...\n",
    "[EARLY_LOG][SVR] formal logging system is now active, switching from early_log.\n",
    "[SVR] formal logging system started.",
};

// A fresh child for each signal: SIGINT and SIGTERM must each end the run with exit code 0.
TEST_F(ApiFixture, StartsWithEarlyLogInOrderAndStopSignalsEndItWithZero) {
    for (int sig : {SIGINT, SIGTERM}) {
        child_process api(api_args(), in_dir());
        ASSERT_TRUE(api.started());
        ASSERT_TRUE(api.wait_for_stdout("[SVR] formal logging system started.", 30s))
            << api.out() << api.err();
        api.send_signal(sig);
        EXPECT_EQ(api.wait_exit(30s), 0) << strsignal(sig) << "\n" << api.out() << api.err();

        // Each search begins one past the previous match, so a line found only before its
        // predecessor fails as out of order.
        size_t pos = 0;
        for (const char* line : kEarlyLines) {
            const size_t at = api.out().find(line, pos);
            ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << api.out();
            pos = at + 1;
        }
    }
}

// Waiting for the handler-install line makes sure SIGINT arrives after the handlers exist; exit 0
// shows the stop was kept until start-up could act on it.
TEST_F(ApiFixture, StopSignalDuringStartUpIsNotLost) {
    child_process api(api_args(), in_dir());
    ASSERT_TRUE(api.wait_for_stdout("intall signal cb done", 30s)) << api.out();
    api.send_signal(SIGINT);  // may land anywhere in the rest of start-up
    EXPECT_EQ(api.wait_exit(30s), 0) << api.out() << api.err();
}

// The absent "intall signal cb done" line proves each version check runs, and exits nonzero,
// before any signal handler is installed.
TEST_F(ApiFixture, UnsupportedSdkVersionsAreRefusedBeforeTheSignalHandlers) {
    const struct {
        const char* var;
        const char* value;
        std::vector<std::string> lines;
    } cases[] = {
        {"PYRROW_STANDIN_ABI_VERSION",
         "4",
         {"[EARLY_LOG][SVR] ERROR: Pyrrow SDK ABI version must be == 0x3, current version: 0x4\n",
          "[EARLY_LOG][SVR] Service will exit due to unsupported SDK ABI version.\n"}},
        {"PYRROW_STANDIN_LIBRARY_VERSION",
         "V2.4.0.138",
         {"[EARLY_LOG][SVR] ERROR: Pyrrow SDK API version must be >= V2.4.0.139, current version: "
          "V2.4.0.138\n",
          "[EARLY_LOG][SVR] Service will exit due to unsupported SDK API version.\n"}},
        {"FENNIC_STANDIN_ABI_VERSION",
         "0x2040000",
         {"[EARLY_LOG][SVR] ERROR: Fennic SDK ABI version must be == 0x2050000, current version: 0x2040000\n",
          "[EARLY_LOG][SVR] Service will exit due to unsupported SDK ABI version.\n"}},
        {"FENNIC_STANDIN_LIBRARY_VERSION",
         "V2.5.0.283",
         {"[EARLY_LOG][SVR] ERROR: Fennic SDK API version must be >= V2.5.0.284, current version: "
          "V2.5.0.283\n",
          "[EARLY_LOG][SVR] Service will exit due to unsupported SDK API version.\n"}},
    };
    for (const auto& c : cases) {
        child_process api(api_args(), in_dir({{c.var, c.value}}));
        EXPECT_NE(api.wait_exit(30s), 0) << c.var;
        std::string expected;
        for (const auto& l : c.lines) expected += l;
        EXPECT_NE(api.out().find(expected), std::string::npos) << c.var << "\n" << api.out();
        EXPECT_EQ(api.out().find("intall signal cb done"), std::string::npos) << c.var;
    }
}

// Exit code 255 from the parse failure, with both console streams empty, shows the redirection is
// set up before the arguments are parsed.
TEST_F(ApiFixture, Stdio2fileRedirectsBothStreamsEvenWhenParsingFails) {
    fs::create_directory(dir_ + "/logs");
    child_process api(api_args({"--bogus", "--enable_stdio2file"}), in_dir());
    EXPECT_EQ(api.wait_exit(30s), 255);
    EXPECT_EQ(api.out(), "");
    EXPECT_EQ(api.err(), "");
    const std::string out = read_file(dir_ + "/logs/stdout.log");
    const std::string err = read_file(dir_ + "/logs/stderr.log");
    EXPECT_NE(out.find("[EARLY_LOG][SVR] enable stdio2file feature done ... ...\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[EARLY_LOG][SVR] Parse argc/argv failure.\n"), std::string::npos) << out;
    EXPECT_NE(err.find("error: invalid argument: --bogus"), std::string::npos) << err;
}

// With custom_argv0 the first element becomes argv[0], so "--enable_stdio2file" is only the
// program name: no stdout.log is made, and the parse error still reaches the console.
TEST_F(ApiFixture, Stdio2fileAsProgramNameDoesNotRedirect) {
    fs::create_directory(dir_ + "/logs");
    spawn_options o = in_dir();
    o.custom_argv0 = true;
    o.program = kApi;
    child_process api({"--enable_stdio2file", "--bogus"}, o);
    EXPECT_EQ(api.wait_exit(30s), 255);
    EXPECT_FALSE(fs::exists(dir_ + "/logs/stdout.log"));
    EXPECT_NE(api.err().find("error: invalid argument: --bogus"), std::string::npos) << api.err();
}

// Without logs/ both opens fail, one report per stream, and the server still starts and stops
// normally on the console.
TEST_F(ApiFixture, Stdio2fileWithoutLogsFolderReportsTwiceAndGoesOn) {
    child_process api(api_args({"--enable_stdio2file"}), in_dir());
    ASSERT_TRUE(api.wait_for_stdout("[SVR] formal logging system started.", 30s)) << api.out() << api.err();
    api.send_signal(SIGINT);
    EXPECT_EQ(api.wait_exit(30s), 0);
    EXPECT_EQ(count_of(api.err(), "open() failure: "), 2u) << api.err();
    EXPECT_NE(api.out().find("enable stdio2file feature done"), std::string::npos);
}

TEST_F(ApiFixture, FatalSignalPrintsStackTraceAndExitsOne) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer intercepts signals itself; under it the fatal path never completes.
    GTEST_SKIP() << "fatal-signal path is not observable under ThreadSanitizer";
#endif
    // Once on the console, once redirected: the redirected file must be flushed before the exit.
    for (bool redirected : {false, true}) {
        // The second pass makes logs/ so the stack trace must land in stderr.log, flushed before
        // the exit code 1.
        if (redirected) fs::create_directory(dir_ + "/logs");
        child_process api(api_args(redirected ? std::vector<std::string>{"--enable_stdio2file"}
                                              : std::vector<std::string>{}),
                          in_dir());
        const std::string ready = "[SVR] formal logging system started.";
        if (redirected) {
            // Polls for up to 300 × 100 ms = 30 s; the signal is sent even if the ready line never
            // shows, and the later checks then report the failure.
            for (int i = 0; i < 300 && read_file(dir_ + "/logs/stdout.log").find(ready) == std::string::npos;
                 ++i)
                std::this_thread::sleep_for(100ms);
        } else {
            ASSERT_TRUE(api.wait_for_stdout(ready, 30s)) << api.out();
        }
        api.send_signal(SIGSEGV);
        EXPECT_EQ(api.wait_exit(30s), 1);
        const std::string err = redirected ? read_file(dir_ + "/logs/stderr.log") : api.err();
        // The expected header: a rule of 70 dashes, the signal name, a second rule, then the first
        // frame "#0 ".
        const std::string rule = "<" + std::string(70, '-') + "> \n";
        const std::string head =
            rule + "ReceiveSignal: " + strsignal(SIGSEGV) + "\n" + rule + "STACK_TRACE(): \n#0 ";
        EXPECT_NE(err.find(head), std::string::npos) << (redirected ? "redirected\n" : "console\n") << err;
    }
}

// The entry point in this process: the status word across a refused start and a normal run.
TEST_F(ApiFixture, StatusWordStaysZeroOnSdkRefusalAndReturnsToZeroAfterStop) {
    namespace api = zelmot::vendarapi;
    // argv must end with nullptr and point into `args`, which outlives both calls; argc is 3.
    std::string cfg = dir_ + "/api_cfg.json";
    std::vector<std::string> args = {"api", "--config", cfg};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // A refused start returns -1 and must leave the status word at 0, the value checked here
    // before any run.
    ASSERT_EQ(api::query_svr_status(), 0);
    setenv("PYRROW_STANDIN_LIBRARY_VERSION", "V2.4.0.138", 1);
    EXPECT_EQ(api::oaiapi_svr_main(3, argv.data(), nullptr), -1);
    unsetenv("PYRROW_STANDIN_LIBRARY_VERSION");
    EXPECT_EQ(api::query_svr_status(), 0);

    // The config's log folder is relative, so the run needs dir_ as the process cwd; the old cwd
    // is restored once the run has ended.
    const auto old_cwd = fs::current_path();
    fs::current_path(dir_);
    int result = -99;
    std::thread run([&] { result = api::oaiapi_svr_main(3, argv.data(), nullptr); });
    // Waits up to 3000 × 10 ms = 30 s for status 2, the value checked as the running state.
    for (int i = 0; i < 3000 && api::query_svr_status() != 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(api::query_svr_status(), 2);
    // terminate_svr(0) ends the thread's run, which must return 0 and reset the status to 0.
    api::terminate_svr(0);
    run.join();
    fs::current_path(old_cwd);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(api::query_svr_status(), 0);

    // The handlers stay installed after the run; a late stop request must not reach its dead context.
    api::terminate_svr(0);
    // A second stop after the run has ended; after 200 ms the status must still read 0.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(api::query_svr_status(), 0);
}

// A host may pass no work directory: it counts as an empty text, so the files land in ./logs/.
TEST_F(ApiFixture, NullWorkDirWithStdio2fileUsesTheCurrentDirectory) {
    fs::create_directory(dir_ + "/logs");
    // Forked because the entry point redirects this process's stdout and stderr; the child's _exit
    // skips the test runner's own exit handlers.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string a0 = "api", a1 = "--enable_stdio2file", a2 = "--bogus";
        char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
        // Code 99 marks a failed chdir, distinct from the 255 the parse failure gives.
        if (chdir(dir_.c_str()) != 0) _exit(99);
        // Only the low 8 bits reach the parent, so the entry point's -1 shows up as 255.
        _exit(zelmot::vendarapi::oaiapi_svr_main(3, argv, nullptr) & 0xff);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_NE(read_file(dir_ + "/logs/stdout.log").find("Parse argc/argv failure."), std::string::npos);
    EXPECT_NE(read_file(dir_ + "/logs/stderr.log").find("error: invalid argument: --bogus"),
              std::string::npos);
}

}  // namespace
}  // namespace startup_test
