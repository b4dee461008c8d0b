// Contract of the stand-in murkel logger: thresholds by severity, whole lines, files under the prefix.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "murkel.h"
#include "support/capture_fd.h"
#include "support/murkel_scope.h"
#include "support/temp_dir.h"

namespace standin_murkel_test {

namespace mk = Quorvi::Murkel;

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string temp_dir() { return drovik_test::make_temp_dir("standin_murkel_"); }

const mk::LogLevel ALL_LEVELS[] = {mk::LOG_LEVEL_DEBUG, mk::LOG_LEVEL_INFO, mk::LOG_LEVEL_WARNING,
                                   mk::LOG_LEVEL_ERROR, mk::LOG_LEVEL_FATAL};

// The words after "msg " of each line, in order, e.g. "L1 L2 L3" for the lines of log_every_level.
std::string levels_seen(const std::string& text) {
    std::string seen;
    for (const std::string& line : lines_of(text)) {
        size_t at = line.find(" msg ");
        if (at == std::string::npos) continue;
        if (!seen.empty()) seen += ' ';
        seen += line.substr(at + 5);
    }
    return seen;
}

void log_every_level(const char* tag = "") {
    for (mk::LogLevel l : ALL_LEVELS)
        mk::mrkl_log(tag, l, __FILE__, __LINE__, "msg L%d", static_cast<int>(l));
}

}  // namespace

// Every test leaves murkel as a fresh process has it, whatever it created or changed.
class StandinMurkel : public ::testing::Test {
    drovik_test::murkel_scope murkel_;
};

// Needs a state without any logger, as every test of this file leaves it.
TEST_F(StandinMurkel, ConsoleOnlyBeforeAnyLoggerThenTheFirstLoggerIsTheDefault) {
    ASSERT_FALSE(mk::is_logger_exists("api_svr"));
    mk::mrkl_set_console_level(mk::LOG_LEVEL_INFO);
    drovik_test::capture_fd out(1);
    mk::mrkl_log("", mk::LOG_LEVEL_INFO, "/src/server/svr_main.cpp", 42, "[SVR] %s = %d", "early", 7);
    const std::string text = out.text();
    EXPECT_NE(text.find("svr_main.cpp:42 [SVR] early = 7\n"), std::string::npos) << text;
    EXPECT_EQ(lines_of(text).size(), 1u);

    // The first logger created becomes the one an empty (or unknown) tag selects.
    const std::string dir = temp_dir();
    ASSERT_TRUE(mk::mrklger("first", dir + "/first", 2));
    ASSERT_TRUE(mk::mrklger("second", dir + "/second", 2));
    mk::mrkl_log("", mk::LOG_LEVEL_ERROR, "a.cpp", 1, "msg to-default");
    mk::mrkl_log("second", mk::LOG_LEVEL_ERROR, "a.cpp", 2, "msg to-second");
    mk::mrkl_log("unknown", mk::LOG_LEVEL_ERROR, "a.cpp", 3, "msg unknown-to-default");
    EXPECT_EQ(levels_seen(read_all(dir + "/first.log")), "to-default unknown-to-default");
    EXPECT_EQ(levels_seen(read_all(dir + "/second.log")), "to-second");
    std::remove((dir + "/first.log").c_str());
    std::remove((dir + "/second.log").c_str());
    rmdir(dir.c_str());
}

TEST_F(StandinMurkel, ConsoleThresholdComparesBySeverityWithDebugLeast) {
    const struct {
        mk::LogLevel threshold;
        const char* seen;
    } cases[] = {
        {mk::LOG_LEVEL_DEBUG, "L4 L0 L1 L2 L3"},
        {mk::LOG_LEVEL_INFO, "L0 L1 L2 L3"},
        {mk::LOG_LEVEL_WARNING, "L1 L2 L3"},
        {mk::LOG_LEVEL_ERROR, "L2 L3"},
        {mk::LOG_LEVEL_FATAL, "L3"},
    };
    for (const auto& c : cases) {
        mk::mrkl_set_console_level(c.threshold);
        drovik_test::capture_fd out(1);
        log_every_level();
        EXPECT_EQ(levels_seen(out.text()), c.seen) << "threshold " << static_cast<int>(c.threshold);
    }
    mk::mrkl_set_console_level(mk::LOG_LEVEL_INFO);
}

TEST_F(StandinMurkel, FileUnderThePrefixHasItsOwnThreshold) {
    const std::string dir = temp_dir();
    const std::string prefix = dir + "/oai_api_svr";
    EXPECT_TRUE(mk::mrklger("file_test", prefix, 2));
    EXPECT_TRUE(mk::is_logger_exists("file_test"));
    EXPECT_FALSE(mk::mrklger("file_test", prefix, 2)) << "a second logger of the same name";

    mk::mrkl_set_console_level(mk::LOG_LEVEL_FATAL);
    mk::mrkl_set_log_level("file_test", mk::LOG_LEVEL_WARNING);
    log_every_level("file_test");
    mk::mrkl_set_log_level("file_test", mk::LOG_LEVEL_DEBUG);
    mk::mrkl_log("file_test", mk::LOG_LEVEL_DEBUG, "x.cpp", 1, "msg debug-now-on");
    mk::mrkl_set_log_level("no_such_logger", mk::LOG_LEVEL_DEBUG);  // ignored
    mk::mrkl_set_console_level(mk::LOG_LEVEL_INFO);

    const std::string text = read_all(prefix + ".log");
    EXPECT_EQ(levels_seen(text), "L1 L2 L3 debug-now-on") << text;
    std::remove((prefix + ".log").c_str());
    rmdir(dir.c_str());
}

TEST_F(StandinMurkel, MissingFolderKeepsTheLoggerOnTheConsole) {
    drovik_test::capture_fd err(2);
    EXPECT_FALSE(mk::mrklger("nofolder", "/nonexistent/dir/prefix", 2));
    EXPECT_NE(err.text().find("/nonexistent/dir/prefix.log"), std::string::npos);
    EXPECT_TRUE(mk::is_logger_exists("nofolder"));
    drovik_test::capture_fd out(1);
    mk::mrkl_log("nofolder", mk::LOG_LEVEL_ERROR, "a.cpp", 1, "msg still-shown");
    EXPECT_EQ(levels_seen(out.text()), "still-shown");
}

TEST_F(StandinMurkel, LongLinesAreWholeAndBadLevelsCountAsErrors) {
    mk::mrkl_set_console_level(mk::LOG_LEVEL_ERROR);
    const std::string long_text(5000, 'y');
    drovik_test::capture_fd out(1);
    mk::mrkl_log("", mk::LOG_LEVEL_ERROR, "a.cpp", 1, "msg %s", long_text.c_str());
    mk::mrkl_log("", static_cast<mk::LogLevel>(9), "a.cpp", 2, "msg out-of-range");
    mk::mrkl_log("", static_cast<mk::LogLevel>(-1), "a.cpp", 3, "msg negative");
    mk::mrkl_set_console_level(mk::LOG_LEVEL_INFO);
    EXPECT_EQ(levels_seen(out.text()), long_text + " out-of-range negative");
}

TEST_F(StandinMurkel, ConcurrentCallersNeverInterleaveLines) {
    const std::string dir = temp_dir();
    ASSERT_TRUE(mk::mrklger("threads", dir + "/threads", 2));
    mk::mrkl_set_console_level(mk::LOG_LEVEL_FATAL);
    constexpr int THREADS = 8, LINES = 400;
    const std::string filler(300, 'z');
    std::vector<std::thread> pool;
    for (int t = 0; t < THREADS; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i)
                mk::mrkl_log("threads", mk::LOG_LEVEL_ERROR, "t.cpp", t, "msg t%d i%d %s end", t, i,
                             filler.c_str());
        });
    for (std::thread& th : pool) th.join();
    mk::mrkl_set_console_level(mk::LOG_LEVEL_INFO);

    const std::vector<std::string> lines = lines_of(read_all(dir + "/threads.log"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(THREADS * LINES));
    const std::regex whole(".* msg t[0-9]+ i[0-9]+ z{300} end");
    for (const std::string& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
    std::remove((dir + "/threads.log").c_str());
    rmdir(dir.c_str());
}

}  // namespace standin_murkel_test
