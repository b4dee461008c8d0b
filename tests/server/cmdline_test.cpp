// Tests of the server's command line: option effects on common_params, usage lines and error cases.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/common_params.h"
#include "common/svr_cmdline.h"
#include "common/svr_version.h"
#include "support/child_process.h"
#include "support/parse_api_cmdline.h"
#include "support/paths.h"

namespace cmdline_test {

namespace {

using zelmot::drovik::common_params;

// Runs the command-line parser in-process and returns its status, its exit request, the filled
// params and the captured stdout and stderr.
constexpr auto parse = &drovik_test::parse_api_cmdline;

// Default values with an empty command line: port and http_port both 8888, unset ids and counts at
// -1, and nothing printed.
TEST(ParameterRecord, DefaultsWithoutOptions) {
    auto p = parse({});
    ASSERT_EQ(p.rc, 0);
    EXPECT_FALSE(p.exit_requested);
    const auto& c = p.params.cmdline_params;
    EXPECT_EQ(c.config, "");
    EXPECT_EQ(c.device, "dsp");
    EXPECT_EQ(c.backend, "genie");
    EXPECT_EQ(c.qnn_ver, "248");
    EXPECT_EQ(c.genie_log_level, 1);
    EXPECT_FALSE(c.enable_stdio2file);
    EXPECT_EQ(c.bind_fennic_npu_id, -1);
    EXPECT_EQ(c.bind_pyrrow_npu_id, -1);
    EXPECT_TRUE(c.bind_fennic_npu_core_ids.empty());
    EXPECT_TRUE(c.bind_pyrrow_npu_core_ids.empty());
    EXPECT_EQ(p.params.svr_pid, -1);
    EXPECT_EQ(p.params.port, 8888);
    EXPECT_EQ(p.params.http_port, 8888);
    EXPECT_EQ(p.params.hostname, "127.0.0.1");
    EXPECT_EQ(p.params.http_threads, -1);
    EXPECT_EQ(p.params.n_slots, 1);
    EXPECT_EQ(p.params.max_pending_requests, 2);
    EXPECT_EQ(p.params.n_predict, -1);
    EXPECT_EQ(p.params.result_model_name, "unknown");
    EXPECT_EQ(p.params.config_genie_log_level, -1);
    EXPECT_TRUE(p.params.api_key.empty());
    EXPECT_EQ(p.out + p.err, "");
}

TEST(ServerOptions, EachOptionWritesItsField) {
    // --device is given twice and --api_key twice, to show that a repeated single-value option
    // keeps its last value while --api_key collects every value in order.
    auto p = parse({"--enable_stdio2file",
                    "--config",
                    "a.json",
                    "--default_model_id",
                    "m1",
                    "--device",
                    "cpu",
                    "--backend",
                    "llamacpp",
                    "--dbg_opt",
                    "d",
                    "--llamacpp_extra_cmdlines",
                    "{}",
                    "--genie_log_level",
                    "3",
                    "--qnn_ver",
                    "236",
                    "--api_key",
                    "k1",
                    "--api_key",
                    "k2",
                    "--device",
                    "gpu"});
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_FALSE(p.exit_requested);
    const auto& c = p.params.cmdline_params;
    EXPECT_TRUE(c.enable_stdio2file);
    EXPECT_EQ(c.config, "a.json");
    EXPECT_EQ(c.default_model_id_arg, "m1");
    EXPECT_EQ(c.device, "gpu");  // last one wins; values are not checked against the help's list
    EXPECT_EQ(c.backend, "llamacpp");
    EXPECT_EQ(c.dbg_opt, "d");
    EXPECT_EQ(c.llamacpp_extra_cmdlines, "{}");
    EXPECT_EQ(c.genie_log_level, 3);
    EXPECT_EQ(c.qnn_ver, "236");
    EXPECT_EQ(p.params.api_key, (std::vector<std::string>{"k1", "k2"}));
}

// The deprecated option is accepted with a warning on stderr, and qnn_ver keeps the value from
// --qnn_ver.
TEST(ServerOptions, DeprecatedQnnOptionOnlyWarns) {
    auto p = parse({"--qnn_ver", "240", "--pyrrow_qnn_ver", "236"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.params.cmdline_params.qnn_ver, "240");
    EXPECT_EQ(p.err, "WARNING: --pyrrow_qnn_ver is deprecated and ignored. Use --qnn_ver instead.\n");
}

// Help does not stop parsing: options both before and after it are applied, then exit is requested
// and the usage goes to stdout.
TEST(ServerOptions, HelpAnywhereAppliesTheRestAndRequestsExit) {
    auto p = parse({"--device", "cpu", "--usage", "--backend", "llamacpp"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_TRUE(p.exit_requested);
    EXPECT_EQ(p.params.cmdline_params.device, "cpu");
    EXPECT_EQ(p.params.cmdline_params.backend, "llamacpp");
    EXPECT_EQ(p.out.rfind("----- common params -----\n\n", 0), 0u);

    // When the rest of the line is malformed, the parse fails with -1 and no usage is printed, so
    // the usage is only emitted after the whole line has parsed.
    auto bad = parse({"-h", "--device"});
    EXPECT_EQ(bad.rc, -1);
    EXPECT_FALSE(bad.exit_requested);
    EXPECT_EQ(bad.out, "");
}

// Usage lines laid out by hand from the layout rules: names, hint, help from column 40, refill below 71.
TEST(ServerOptions, UsageGoldenLines) {
    // Each name plus its hint is padded to column 40, for example "--config STRING" (15
    // characters) plus 25 spaces. Wrapped help lines are indented by 40 spaces.
    auto p = parse({"--help"});
    const std::string pad40(40, ' ');
    const std::vector<std::string> expected = {
        "----- common params -----",
        "",
        "-h,    --help, --usage" + std::string(18, ' ') + "print usage and exit",
        "--version" + std::string(31, ' ') + "show version and build info",
        "--enable_stdio2file" + std::string(21, ' ') + "must be first position, redirect stdout/stderr to",
        pad40 + "'work-dir/logs/[stderr.log/stdout.log]'",
        "--config STRING" + std::string(25, ' ') + "api json config path",
        "--default_model_id STRING" + std::string(15, ' ') + "defaultly load model-id, when start api.",
        "--device STRING" + std::string(25, ' ') + "api work on device, now support: cpu/gpu/dsp",
        "--backend STRING" + std::string(24, ' ') + "api inference backend, now support: genie/llamacpp",
        "--dbg_opt STRING" + std::string(24, ' ') + "only used for debug, user shouldn't use it.",
        "--llamacpp_extra_cmdlines STRING" + std::string(8, ' ') +
            "only used for llamacpp backend. you can pass valid-json-file or",
        pad40 + "valid-json-str. example: {\"extra_llamacpp_cmdlines\":[\"arg1\",",
        pad40 + "\"arg1-val\", \"arg2\", \"arg2-val\" ... ...]}",
        "--genie_log_level INT" + std::string(19, ' ') +
            "GENIE_LOG_LEVEL_ERROR = 1, GENIE_LOG_LEVEL_WARN = 2,",
        pad40 + "GENIE_LOG_LEVEL_INFO = 3, GENIE_LOG_LEVEL_VERBOSE = 4",
        "--qnn_ver STRING" + std::string(24, ' ') +
            "QNN version for pyrrow SDK: 236, 240, 248 (default: 248).",
        "--pyrrow_qnn_ver STRING" + std::string(17, ' ') +
            "[DEPRECATED] Use --qnn_ver instead. This option is ignored and has no",
        pad40 + "effect.",
        "--bind_fennic_npu_id INT" + std::string(16, ' ') +
            "Bind fennic NPU device ID. qcs9075 (soc_id=676): 0 or 1; sa8797p",
        pad40 + "(soc_id=690): 0 only.",
        "--bind_pyrrow_npu_id INT" + std::string(16, ' ') +
            "Bind pyrrow NPU device ID. qcs9075 (soc_id=676): 0 or 1; sa8797p",
        pad40 + "(soc_id=690): 0 only.",
        "--bind_pyrrow_npu_core_ids STRING" + std::string(7, ' ') +
            "Bind pyrrow NPU core IDs within the device (comma-separated). qcs9075",
        pad40 + "(soc_id=676): 0 only; sa8797p (soc_id=690): 0, 1, 2, 3.",
        "--bind_fennic_npu_core_ids STRING" + std::string(7, ' ') +
            "Bind fennic NPU core IDs within the device (comma-separated). qcs9075",
        pad40 + "(soc_id=676): 0 only; sa8797p (soc_id=690): 0, 1, 2, 3.",
        "--api_key STRING" + std::string(24, ' ') +
            "API key for authentication (can be specified multiple times). When",
        pad40 + "set, requests must include 'Authorization: Bearer <key>' header.",
        "--spool_folder STRING" + std::string(19, ' ') +
            "folder on disk where request bodies and replies larger than a",
        pad40 + "connection's buffer wait (default: 'spool' beside the log folder).",
    };
    std::string joined;
    for (const auto& line : expected) joined += line + "\n";
    EXPECT_EQ(p.out, joined);
}

// Every failure returns -1 without an exit request and with nothing on stdout. Numeric errors also
// print the usage block for the one offending option and a hint to run with -h.
TEST(ServerOptions, MalformedLinesFailWithTheParserMessage) {
    struct row {
        std::vector<std::string> args;
        std::string err_prefix;
    };
    // Only the "--name value" form is accepted, so "--device=cpu" and a bare word are both
    // invalid. 4294967297 and -4294967296 are outside int and are refused as out of range.
    const std::vector<row> rows = {
        {{"--device"}, "argument: --device, expected value\n"},
        {{"--device=cpu"}, "error: invalid argument: --device=cpu\n"},
        {{"cpu"}, "error: invalid argument: cpu\n"},
        {{"--genie_log_level", "3abc"},
         "error while handling argument \"--genie_log_level\": Invalid characters after number\n\nusage:\n"
         "--genie_log_level INT" +
             std::string(19, ' ') + "GENIE_LOG_LEVEL_ERROR = 1, GENIE_LOG_LEVEL_WARN = 2,\n" +
             std::string(40, ' ') + "GENIE_LOG_LEVEL_INFO = 3, GENIE_LOG_LEVEL_VERBOSE = 4\n" +
             "\n\nto show complete usage, run with -h\n"},
        {{"--genie_log_level", "4294967297"},
         "error while handling argument \"--genie_log_level\": Number out of int range\n\nusage:\n"},
        {{"--bind_pyrrow_npu_id", "-4294967296"},
         "error while handling argument \"--bind_pyrrow_npu_id\": Number out of int range\n\nusage:\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args[0]);
        auto p = parse(r.args);
        EXPECT_EQ(p.rc, -1);
        EXPECT_FALSE(p.exit_requested);
        EXPECT_EQ(p.err.rfind(r.err_prefix, 0), 0u) << p.err;
        EXPECT_EQ(p.out, "");
    }
}

// Both joined spellings are refused, and the error names only the option, never the value that was
// passed in.
TEST(ServerOptions, ApiKeyArgumentNeverEchoed) {
    for (const char* arg : {"--api_key=s3cr3t-value", "--api_keys3cr3t-value"}) {
        auto p = parse({arg});
        EXPECT_EQ(p.rc, -1);
        EXPECT_EQ(p.err.find("s3cr3t"), std::string::npos) << p.err;
        EXPECT_EQ(p.err.rfind("error: invalid argument: --api_key", 0), 0u) << p.err;
    }
}

// --version ends parsing: the earlier --device cpu is kept, the later "junk" and --device gpu are
// never read, and the version block goes to stderr with nothing on stdout.
TEST(ServerOptions, VersionPrintsFourLinesAndStopsTheLine) {
    auto p = parse({"--device", "cpu", "--version", "junk", "--device", "gpu"});
    EXPECT_EQ(p.rc, 0);
    EXPECT_TRUE(p.exit_requested);
    EXPECT_EQ(p.params.cmdline_params.device, "cpu");
    EXPECT_EQ(p.out, "");  // no usage after the version block
    const std::string expected = "version:    V1.5.0\nbuilt-date: " + zelmot::drovik::get_build_date() +
                                 "\nbuilt-id:   " + zelmot::drovik::get_build_commit_id() +
                                 "\nabi-ver:    0x0000000001000000\n";
    EXPECT_EQ(p.err, expected);
}

// The built launcher: help, version and a refused NPU binding end the process with status 0,
// a malformed line with a failure status.
struct launcher_case {
    // Each launcher case lists the expected exit status plus a substring that must appear on
    // stdout and one that must appear on stderr.
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out_part;
    const char* err_part;
};

// Runs the built binary. Parse failures exit with status 255, while help, version and a refused
// NPU binding exit with 0, and no case may reach the "parse config start" step.
TEST(Launcher, ExitStatusOfTheCommandLine) {
    const std::string api = drovik_test::bin_dir() + "/api";
    ASSERT_TRUE(std::filesystem::exists(api)) << "build the api target first";
    std::vector<launcher_case> cases = {
        {"version", {"--version", "junk"}, 0, "parse cmdline start", "version:    V1.5.0\nbuilt-date: "},
        {"help", {"--device", "cpu", "-h"}, 0, "----- common params -----", ""},
        {"missing value",
         {"--device"},
         255,
         "Parse argc/argv failure.",
         "argument: --device, expected value\n"},
        {"joined value",
         {"--device=cpu"},
         255,
         "Parse argc/argv failure.",
         "error: invalid argument: --device=cpu\n"},
    };
    // Without the board file (as on this machine) an NPU binding is refused and the process ends with 0.
    if (!std::filesystem::exists("/sys/devices/soc0/soc_id")) {
        // Without the soc_id file the board is unknown, so the NPU binding is refused with an
        // error on stderr, yet the process still exits with 0.
        cases.push_back({"npu binding on an unknown board",
                         {"--bind_pyrrow_npu_id", "0"},
                         0,
                         "parse cmdline start",
                         "ERROR: --bind_pyrrow_npu_id is only supported on qcs9075 (soc_id=676) and sa8797p "
                         "(soc_id=690), current board may not support this option.\n"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {api};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        drovik_test::child_process child(argv);
        ASSERT_TRUE(child.started());
        // Each child process gets 20 seconds to exit before its status is compared.
        EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), c.status);
        EXPECT_NE(child.out().find(c.out_part), std::string::npos) << child.out();
        EXPECT_NE(child.err().find(c.err_part), std::string::npos) << child.err();
        EXPECT_EQ(child.out().find("parse config start"), std::string::npos) << child.out();
    }
}

}  // namespace

}  // namespace cmdline_test
