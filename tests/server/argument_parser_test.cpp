// Tests of the generic command-line parser: usage layout, value conversion and error blocks.
#include "argument_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace argument_parser_test {

namespace {

using my_utils::CMDLineContext;
using my_utils::CMDLineOption;
using my_utils::CMDLineTarget;

// Values the fixture options write; the parser's target carries no record of its own here.
struct seen_values {
    // One field per handler kind, so each test can see which handlers ran and with what value.
    std::string name;
    int count = 0;
    uint64_t big = 0;
    double ratio = 0;
    bool on = false;
    bool flag = false;
};
// The handlers are captureless lambdas that receive only the target and the value, so they report
// through this namespace-level record. run() resets it before every parse.
seen_values seen;

// A small option table covering every handler kind.
void define_fixture(CMDLineContext& ctx) {
    CMDLineOption name;
    name.names = {"--name", "-n"};
    name.value_hint = "STRING";
    name.help = "a name";
    name.handler_string = [](CMDLineTarget&, const std::string& v) { seen.name = v; };
    ctx.options.push_back(name);

    CMDLineOption count;
    count.names = {"--count"};
    count.value_hint = "INT";
    count.help = "how many";
    count.env = "ARGPARSER_TEST_COUNT";
    count.handler_int = [](CMDLineTarget&, int v) { seen.count = v; };
    ctx.options.push_back(count);

    CMDLineOption big;
    big.names = {"--big"};
    big.help = "unsigned";
    big.handler_uint64 = [](CMDLineTarget&, uint64_t v) { seen.big = v; };
    ctx.options.push_back(big);

    CMDLineOption ratio;
    ratio.names = {"--ratio"};
    ratio.help = "real";
    ratio.handler_double = [](CMDLineTarget&, double v) { seen.ratio = v; };
    ctx.options.push_back(ratio);

    CMDLineOption on;
    on.names = {"--on"};
    on.help = "bool";
    on.handler_bool = [](CMDLineTarget&, bool v) { seen.on = v; };
    ctx.options.push_back(on);

    CMDLineOption flag;
    flag.names = {"--flag"};
    flag.help = "void";
    flag.env = "ARGPARSER_TEST_FLAG";
    flag.handler_void = [](CMDLineTarget&) { seen.flag = true; };
    ctx.options.push_back(flag);

    CMDLineOption token;
    token.names = {"--token"};
    token.value_hint = "STRING";
    token.help = "a secret";
    // Marked secret, so argument errors that begin with this name must not echo the rest of the
    // text.
    token.secret = true;
    token.handler_string = [](CMDLineTarget&, const std::string&) {};
    ctx.options.push_back(token);

    CMDLineOption boom;
    boom.names = {"--boom"};
    boom.help = "throws";
    boom.handler_void = [](CMDLineTarget&) { throw std::runtime_error("handler blew up"); };
    ctx.options.push_back(boom);
}

struct run_result {
    bool ok;
    std::string out;
    std::string err;
    CMDLineTarget target;
};

// The program name is prepended to mimic a real argv. argv points into the strings of args, which
// stay unchanged and alive for the call. Both streams are captured so tests can check exactly what
// the parser printed.
run_result run(std::vector<std::string> args) {
    seen = {};
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    run_result r{};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.ok = my_utils::ArgumentParser(define_fixture, static_cast<int>(argv.size()), argv.data(), r.target);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// The option table is rebuilt to fetch one option by its first name, so expected error text uses
// the same formatter as the parser.
CMDLineOption option_of(const char* name) {
    CMDLineContext ctx;
    define_fixture(ctx);
    for (auto& o : ctx.options) {
        if (std::string(o.names[0]) == name) return o;
    }
    throw std::logic_error("no such fixture option");
}

// The names are joined with ", ", and a short first name is padded: "-h," plus four spaces makes 7
// columns. With the rest, "-h,    --help, --usage" is 22 wide, and 18 spaces put help at column
// 40. "--config STRING" is 15 plus 25 spaces, also 40.
TEST(FormatOptionUsage, LaysOutNamesHintAndHelpColumn) {
    CMDLineOption help;
    help.names = {"-h", "--help", "--usage"};
    help.help = "print usage and exit";
    EXPECT_EQ(my_utils::format_option_usage(help),
              "-h,    --help, --usage" + std::string(18, ' ') + "print usage and exit\n");

    CMDLineOption hinted;
    hinted.names = {"--config"};
    hinted.value_hint = "STRING";
    hinted.help = "api json config path";
    EXPECT_EQ(my_utils::format_option_usage(hinted),
              "--config STRING" + std::string(25, ' ') + "api json config path\n");
}

// A 39-column head leaves no room, so the help moves to the next line at column 40. A 36-column
// head still takes four spaces and stays inline.
TEST(FormatOptionUsage, LongHeadMovesHelpToNextLine) {
    CMDLineOption opt;
    opt.names = {"--a_rather_long_option_name_here"};  // 32 characters
    opt.value_hint = "STRING";                         // 39 with the hint: no room before column 40
    opt.help = "x";
    EXPECT_EQ(my_utils::format_option_usage(opt),
              "--a_rather_long_option_name_here STRING\n" + std::string(40, ' ') + "x\n");

    opt.value_hint = "INT";  // 36: still fits
    EXPECT_EQ(my_utils::format_option_usage(opt), "--a_rather_long_option_name_here INT    x\n");
}

// The help text is reflowed across lines that each start at column 40. The double blank before
// GENIE_LOG_LEVEL_INFO disappears because the break falls there.
TEST(FormatOptionUsage, RefillsLongHelpAndDropsDoubleBlanks) {
    CMDLineOption opt;
    opt.names = {"--genie_log_level"};
    opt.value_hint = "INT";
    opt.help =
        "GENIE_LOG_LEVEL_ERROR = 1, GENIE_LOG_LEVEL_WARN = 2,  GENIE_LOG_LEVEL_INFO = 3, "
        "GENIE_LOG_LEVEL_VERBOSE = 4";
    EXPECT_EQ(my_utils::format_option_usage(opt),
              "--genie_log_level INT" + std::string(19, ' ') +
                  "GENIE_LOG_LEVEL_ERROR = 1, GENIE_LOG_LEVEL_WARN = 2,\n" + std::string(40, ' ') +
                  "GENIE_LOG_LEVEL_INFO = 3, GENIE_LOG_LEVEL_VERBOSE = 4\n");
}

// With empty help, the head is still padded to column 40 but no newline is written.
TEST(FormatOptionUsage, EmptyHelpGivesNoLine) {
    CMDLineOption opt;
    opt.names = {"--quiet"};
    EXPECT_EQ(my_utils::format_option_usage(opt), "--quiet" + std::string(33, ' '));
}

// Leading blanks and a sign are accepted. Anything after the digits, a trailing space included, is
// rejected, and every failure uses code 1 with a reason text.
TEST(ParseIntText, ConvertsOrNamesTheReason) {
    struct row {
        const char* text;
        bool ok;
        int64_t value;
        const char* reason;
    };
    const row rows[] = {
        {"42", true, 42, ""},
        {"  -7", true, -7, ""},
        {"+3", true, 3, ""},
        {"", false, 0, "No digits were found"},
        {"abc", false, 0, "No digits were found"},
        {"12x", false, 0, "Invalid characters after number"},
        {"12 ", false, 0, "Invalid characters after number"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto parsed = my_utils::parse_int_text(r.text);
        EXPECT_EQ(parsed.ok, r.ok);
        if (r.ok) {
            EXPECT_EQ(parsed.value, r.value);
        } else {
            EXPECT_EQ(parsed.error.code, 1);
            EXPECT_EQ(parsed.error.message, r.reason);
        }
    }
}

TEST(ArgumentParser, AppliesEveryHandlerKind) {
    // --name is given twice, once through its short form -n. The uint64 handler receives 2^64-1
    // without wrapping.
    auto r = run({"-n", "x", "--name", "y", "--count", "-12", "--big", "18446744073709551615", "--ratio",
                  "0.5", "--on", "true", "--flag"});
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(seen.name, "y");  // a repeated text option keeps the last value
    EXPECT_EQ(seen.count, -12);
    EXPECT_EQ(seen.big, UINT64_MAX);
    EXPECT_DOUBLE_EQ(seen.ratio, 0.5);
    EXPECT_TRUE(seen.on);
    EXPECT_TRUE(seen.flag);
    EXPECT_FALSE(r.target.exit_requested);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// Bad input produces different error layouts. A stray word or --name=x is an invalid argument, a
// missing value gets its own line, and conversion failures append that option's usage block and
// the -h hint. A bad bool instead prints usage first and then the allowed values.
TEST(ArgumentParser, RefusesWithTheExactMessage) {
    const std::string count_block = "\n\nusage:\n" + my_utils::format_option_usage(option_of("--count")) +
                                    "\n\nto show complete usage, run with -h\n";
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<row> rows = {
        {{"stray"}, "error: invalid argument: stray\n"},
        {{"--name=x"}, "error: invalid argument: --name=x\n"},
        {{"--name"}, "argument: --name, expected value\n"},
        {{"--count", "3x"},
         "error while handling argument \"--count\": Invalid characters after number" + count_block},
        {{"--count", ""}, "error while handling argument \"--count\": No digits were found" + count_block},
        // An int handler must not see a wrapped value.
        {{"--count", "2147483648"},
         "error while handling argument \"--count\": Number out of int range" + count_block},
        {{"--count", "-2147483649"},
         "error while handling argument \"--count\": Number out of int range" + count_block},
        {{"--count", "99999999999999999999"},
         "error while handling argument \"--count\": Number out of int range" + count_block},
        {{"--ratio", "1e999"},
         "error while handling argument \"--ratio\": Number out of double range\n\nusage:\n" +
             my_utils::format_option_usage(option_of("--ratio")) +
             "\n\nto show complete usage, run with -h\n"},
        {{"--on", "yes"},
         "error while handling argument \"--on\": " + my_utils::format_option_usage(option_of("--on")) +
             "\n\nusage: only support 'true'/'false'\n"},
    };
    for (const auto& r : rows) {
        // Each row is labelled by its first one or two arguments, so a failure shows which row it
        // was.
        SCOPED_TRACE(r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : ""));
        auto out = run(r.args);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.err, r.err);
        EXPECT_EQ(out.out, "");
    }
}

// Both ends of the 32-bit int range are accepted, one step past either end is refused, as the rows
// above show.
TEST(ArgumentParser, IntBoundsAreAccepted) {
    EXPECT_TRUE(run({"--count", "2147483647"}).ok);
    EXPECT_EQ(seen.count, 2147483647);
    EXPECT_TRUE(run({"--count", "-2147483648"}).ok);
    EXPECT_EQ(seen.count, INT32_MIN);
}

// Handlers run as arguments are read, so "kept" stays applied even though "bogus" fails the parse
// and --flag is never reached.
TEST(ArgumentParser, FirstFailureStopsThePassButEarlierValuesStay) {
    auto r = run({"--name", "kept", "bogus", "--flag"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(seen.name, "kept");
    EXPECT_FALSE(seen.flag);
}

// --help does not stop the pass: later arguments are still applied, then usage is printed on
// stdout under a common-params header and exit_requested is set.
TEST(ArgumentParser, HelpAppliesTheRestThenPrintsUsage) {
    auto r = run({"--help", "--name", "after"});
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.target.exit_requested);
    EXPECT_EQ(seen.name, "after");
    ASSERT_EQ(r.out.rfind("----- common params -----\n\n-h,    --help, --usage", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(my_utils::format_option_usage(option_of("--boom"))), std::string::npos);

    // A later error wins: no usage, failure, and the exit request is withdrawn.
    auto bad = run({"-h", "bogus"});
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(bad.target.exit_requested);
    EXPECT_EQ(bad.out, "");
}

// Both the --token= form and text glued onto --token are invalid arguments. Either way the error
// shows only the option name followed by ***.
TEST(ArgumentParser, SecretOptionValueNeverEchoed) {
    for (const char* arg : {"--token=hunter2", "--tokenhunter2"}) {
        auto r = run({arg});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
        EXPECT_EQ(r.err, "error: invalid argument: --token***\n");
    }
}

// The environment fills options not given on the command line, and a command-line value replaces
// the environment value with a warning on stderr. All checks here are non-fatal, so the unsetenv
// calls at the end always run.
TEST(ArgumentParser, EnvironmentSuppliesOptionsAndArgumentsOverride) {
    setenv("ARGPARSER_TEST_COUNT", "5", 1);
    setenv("ARGPARSER_TEST_FLAG", "true", 1);
    auto r = run({});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(seen.count, 5);
    EXPECT_TRUE(seen.flag);

    r = run({"--count", "9"});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(seen.count, 9);
    EXPECT_EQ(r.err,
              "warn: ARGPARSER_TEST_COUNT environment variable is set, but will be overwritten by command "
              "line argument --count\n");

    // "5000000000" exceeds int, so the parse fails. The reported error has no usage block, only
    // the trailing blank lines.
    setenv("ARGPARSER_TEST_FLAG", "yes", 1);  // only "1" and "true" switch a flag on
    setenv("ARGPARSER_TEST_COUNT", "5000000000", 1);
    r = run({});
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(seen.flag);
    EXPECT_EQ(
        r.err,
        "error while handling environment variable \"ARGPARSER_TEST_COUNT\": Number out of int range\n\n\n");
    unsetenv("ARGPARSER_TEST_COUNT");
    unsetenv("ARGPARSER_TEST_FLAG");
}

// A handler exception fails the parse and is reported on stdout, not stderr.
TEST(ArgumentParser, ExceptionInHandlerIsReportedOnStdout) {
    auto r = run({"--boom"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "ArgumentParser: Exception: handler blew up\n");
}

// --stop sets halt_requested, which ends the pass right there. The earlier -h prints no usage, the
// invalid argument after it is never read, and the parse still returns true with no output.
TEST(ArgumentParser, HaltEndsThePassWithoutUsage) {
    auto define = [](CMDLineContext& ctx) {
        define_fixture(ctx);
        CMDLineOption stop;
        stop.names = {"--stop"};
        stop.handler_void = [](CMDLineTarget& t) { t.halt_requested = true; };
        ctx.options.push_back(stop);
    };
    std::vector<std::string> args = {"prog", "-h", "--stop", "not-an-option"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    CMDLineTarget target;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = my_utils::ArgumentParser(define, 4, argv.data(), target);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(target.halt_requested);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

}  // namespace

}  // namespace argument_parser_test
