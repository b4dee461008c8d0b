// Contract of the stand-in murkel logger: thresholds by severity, whole lines, files under the prefix.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "murkel.h"
#include "murkel_testing.h"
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

// The numbers n of the lines "... msg n<n> ..." of a file, in order.
std::vector<int> line_numbers(const std::string& path) {
    std::vector<int> numbers;
    for (const std::string& line : lines_of(read_all(path))) {
        size_t at = line.find(" msg n");
        if (at != std::string::npos) numbers.push_back(std::stoi(line.substr(at + 6)));
    }
    return numbers;
}

uintmax_t size_of(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// Rotation: a full file moves to ".1", ".1" to ".2", and the oldest is dropped; every file stays within
// its size, the kept lines are the newest ones, whole and in order.
TEST_F(StandinMurkel, FullFilesRotateIntoTwoNumberedFilesAndTheOldestIsDropped) {
    drovik_test::TempDir dir;
    const std::string base = dir.path() + "/rot.log";
    ASSERT_TRUE(mk::mrklger("rot", dir.path() + "/rot", 2));
    mk::mrkl_set_console_level(mk::LOG_LEVEL_FATAL);
    const std::string filler(50000, 'r');
    constexpr int LINES = 600;  // about 29 MiB: four full files and a part
    for (int i = 0; i < LINES; ++i)
        mk::mrkl_log("rot", mk::LOG_LEVEL_ERROR, "r.cpp", 1, "msg n%d %s", i, filler.c_str());
    mk::mrkl_set_console_level(mk::LOG_LEVEL_INFO);

    std::vector<int> kept;
    for (const std::string& name : {base + ".2", base + ".1", base}) {
        ASSERT_TRUE(std::filesystem::exists(name)) << name;
        EXPECT_LE(size_of(name), mk::testing::FILE_BYTES) << name;
        for (int n : line_numbers(name)) kept.push_back(n);
    }
    EXPECT_FALSE(std::filesystem::exists(base + ".3"));
    EXPECT_FALSE(std::filesystem::exists(base + ".new"));
    // The rotated files are full: nothing but the newest lines was dropped.
    EXPECT_GT(size_of(base + ".1") + 50100, mk::testing::FILE_BYTES);
    EXPECT_GT(size_of(base + ".2") + 50100, mk::testing::FILE_BYTES);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), LINES - 1);
    for (size_t i = 1; i < kept.size(); ++i)
        ASSERT_EQ(kept[i], kept[i - 1] + 1) << "line after n" << kept[i - 1];
    EXPECT_LT(kept.front(), LINES - 2 * static_cast<int>(mk::testing::FILE_BYTES / 50100));
}

// The size comes from the file: a nearly full file left by an earlier run (or written by another
// process) rotates at the first line that would overfill it; a line too long for any file is cut.
TEST_F(StandinMurkel, NearlyFullFileFromBeforeRotatesAndOverlongLinesAreCut) {
    drovik_test::TempDir dir;
    const std::string base = dir.path() + "/pre.log";
    std::ofstream(base) << std::string(mk::testing::FILE_BYTES - 100, 'o') << '\n';
    ASSERT_TRUE(mk::mrklger("pre", dir.path() + "/pre", 2));
    mk::mrkl_set_console_level(mk::LOG_LEVEL_FATAL);
    // Two-byte characters after one or two ASCII ones: whatever the cut's parity, it splits none.
    std::string accents;
    for (int i = 0; i < 100000; ++i) accents += "é";
    mk::mrkl_log("pre", mk::LOG_LEVEL_ERROR, "p.cpp", 1, "msg n1 x%s", accents.c_str());
    mk::mrkl_log("pre", mk::LOG_LEVEL_ERROR, "p.cpp", 1, "msg n2 xx%s", accents.c_str());
    mk::mrkl_set_console_level(mk::LOG_LEVEL_INFO);

    EXPECT_EQ(size_of(base + ".1"), mk::testing::FILE_BYTES - 99);
    const std::vector<std::string> lines = lines_of(read_all(base));
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        EXPECT_LE(line.size() + 1, mk::testing::LINE_BYTES);
        EXPECT_GT(line.size() + 1, mk::testing::LINE_BYTES - 2);
        EXPECT_EQ(line.substr(line.size() - 2), "é") << "a character was split";
    }
}

// When the fresh file cannot be made (here a folder is in its way), the full file is emptied in place:
// the bound holds and logging goes on.
TEST_F(StandinMurkel, FullFileIsEmptiedInPlaceWhenNoFreshFileCanBeOpened) {
    drovik_test::TempDir dir;
    const std::string base = dir.path() + "/stuck.log";
    ASSERT_EQ(mkdir((base + ".new").c_str(), 0700), 0);
    std::ofstream(base) << std::string(mk::testing::FILE_BYTES - 10, 's') << '\n';
    ASSERT_TRUE(mk::mrklger("stuck", dir.path() + "/stuck", 2));
    mk::mrkl_set_console_level(mk::LOG_LEVEL_FATAL);
    mk::mrkl_log("stuck", mk::LOG_LEVEL_ERROR, "s.cpp", 1, "msg n7 after");
    mk::mrkl_set_console_level(mk::LOG_LEVEL_INFO);
    EXPECT_EQ(line_numbers(base), std::vector<int>{7});
    EXPECT_LT(size_of(base), 200u);
    EXPECT_FALSE(std::filesystem::exists(base + ".1"));
}

// Several threads across a rotation: every line whole, none lost.
TEST_F(StandinMurkel, ConcurrentCallersAcrossARotationLoseNoLine) {
    drovik_test::TempDir dir;
    const std::string base = dir.path() + "/mt.log";
    ASSERT_TRUE(mk::mrklger("mt", dir.path() + "/mt", 2));
    mk::mrkl_set_console_level(mk::LOG_LEVEL_FATAL);
    constexpr int THREADS = 4, LINES = 50;  // about 10 MiB: one rotation
    const std::string filler(50000, 'q');
    std::vector<std::thread> pool;
    for (int t = 0; t < THREADS; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i)
                mk::mrkl_log("mt", mk::LOG_LEVEL_ERROR, "t.cpp", t, "msg n%d %s end", t * LINES + i,
                             filler.c_str());
        });
    for (std::thread& th : pool) th.join();
    mk::mrkl_set_console_level(mk::LOG_LEVEL_INFO);

    ASSERT_TRUE(std::filesystem::exists(base + ".1")) << "no rotation happened";
    std::vector<int> seen = line_numbers(base + ".1");
    for (int n : line_numbers(base)) seen.push_back(n);
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), static_cast<size_t>(THREADS * LINES));
    for (int i = 0; i < THREADS * LINES; ++i) ASSERT_EQ(seen[i], i);
    const std::string tail = " " + filler + " end";
    for (const std::string& name : {base + ".1", base})
        for (const std::string& line : lines_of(read_all(name)))
            ASSERT_TRUE(line.size() > tail.size() &&
                        line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                << line.substr(0, 80);
}

}  // namespace standin_murkel_test
