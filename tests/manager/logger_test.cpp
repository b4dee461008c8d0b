// Tests of the structured log: record layout, dropped debug records, size rotation, pruning and compression.
#include "pkg/logger/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/logger/rotating_file.h"

namespace logger_test {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Reads the whole file as raw bytes.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Decompresses a gzip file with zlib in 4096-byte chunks. A file that can't be opened gives an
// empty string, and reading stops at the first gzread result that is not positive.
std::string gunzip(const fs::path& p) {
    gzFile gz = gzopen(p.c_str(), "rb");
    if (!gz) return {};
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    gzclose(gz);
    return out;
}

// std::getline drops each '\n', and a final newline adds no empty element, so the count equals the
// number of records.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

// Gives each test its own folder under the temp directory, named from the process id and the test
// name, and removes it before and after. The "logs" folder is never created here, so the logger
// must make it.
class LogDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("logger_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        path_ = dir_ / "logs" / "manager.log";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Names of the rotated files (everything but the active file) in the log folder.
    std::set<std::string> rotated() const {
        // Every entry except the active file counts, so unrelated files appear too and tests
        // remove them themselves.
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(path_.parent_path()))
            if (e.path() != path_) out.insert(e.path().filename().string());
        return out;
    }
    // Creates the log folder if needed and writes a file into it.
    void touch(const std::string& name, const std::string& content = "old\n") {
        fs::create_directories(path_.parent_path());
        std::ofstream(path_.parent_path() / name) << content;
    }

    fs::path dir_;
    fs::path path_;
};

// TZ "CST-8" is POSIX notation for eight hours ahead of UTC, so 06:20:45.123 UTC prints as
// 14:20:45.123+0800.
TEST(LogRecord, MembersInOrderWithTypedFields) {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    auto when = sys_days{year{2026} / 8 / 27} + hours{6} + minutes{20} + seconds{45} + milliseconds{123};
    std::string line = logger::EncodeRecord(
        logger::Level::Warn, when, "api/service.cpp:42", "pull failed",
        {logger::String("model", "qwen\"3<"), logger::Int("size", -7), logger::Err(errs::Error("disk full")),
         logger::Duration("elapsed", duration<double>(1.5)), logger::Duration("whole", seconds(2))});
    // The fixed members come first in this order, with appName after msg, then the fields in call
    // order. Err is written under "error" and durations as seconds (1.5 and 2). The quote is
    // escaped while "<" is not.
    EXPECT_EQ(
        line,
        R"({"level":"warn","time":"2026-08-27T14:20:45.123+0800","file":"api/service.cpp:42","msg":"pull failed",)"
        R"("appName":"tarnel","model":"qwen\"3<","size":-7,"error":"disk full","elapsed":1.5,"whole":2})");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(LogRecord, CallerIsDirectoryFileAndLine) {
    // The full source path is cut down to its last folder and file name before the line number is
    // added.
    auto loc = std::source_location::current();
    EXPECT_EQ(logger::CallerText(loc), "manager/logger_test.cpp:" + std::to_string(loc.line()));
}

// The umask is set so that the modes checked below are predictable. The options are the path, the
// size limit in megabytes, the age and the backup count, as the other tests use them.
TEST_F(LogDir, WritesOneObjectPerLineDropsDebugAndNeverTheSecret) {
    mode_t old = ::umask(022);
    {
        // The block ends the logger before the file is read.
        logger::Logger log({path_.string(), 1, 0, 0});
        log.Debug("hidden");
        log.Info("first", {logger::Int("n", 1)});
        // A secret field writes only its length, under the name plus "Len": "s3cr3t-value" has 12
        // characters.
        log.Error("second", {logger::Secret("token", "s3cr3t-value")});
    }
    std::string text = readText(path_);
    auto ls = lines(text);
    ASSERT_EQ(ls.size(), 2u) << text;
    auto first = nlohmann::ordered_json::parse(ls[0]);
    std::vector<std::string> keys;
    for (auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"level", "time", "file", "msg", "appName", "n"}));
    EXPECT_EQ(first["level"], "info");
    EXPECT_TRUE(std::regex_match(first["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})")));
    EXPECT_EQ(nlohmann::json::parse(ls[1])["level"], "error");
    EXPECT_EQ(nlohmann::json::parse(ls[1])["tokenLen"], 12);
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    ::umask(old);
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms(0644));
    // Under umask 022, both created folders get 0744 and the file gets 0644.
    EXPECT_EQ(fs::status(path_.parent_path()).permissions() & fs::perms::all, fs::perms(0744));
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms(0744))
        << "parents get the same mode";
}

// The active file starts empty with mode 0600. 1100 records of over 1000 bytes each pass the 1 MB
// limit once but stay under 2 MB, so exactly one rotation happens.
TEST_F(LogDir, RotatesBySizeAndCompressesTheRotatedFile) {
    fs::create_directories(path_.parent_path());
    { std::ofstream(path_) << ""; }
    fs::permissions(path_, fs::perms(0600));
    logger::Logger log({path_.string(), 1, 0, 0});
    std::string big(1000, 'x');
    for (int i = 0; i < 1100; ++i) log.Info(big, {logger::Int("i", i)});
    // Compression runs apart from the writes, so the test waits for it before listing the folder.
    log.WaitForHousekeeping();

    auto names = rotated();
    ASSERT_EQ(names.size(), 1u);
    const std::string& name = *names.begin();
    EXPECT_TRUE(
        std::regex_match(name, std::regex(R"(manager-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)")))
        << name;
    auto oldLines = lines(gunzip(path_.parent_path() / name));
    auto newLines = lines(readText(path_));
    ASSERT_FALSE(oldLines.empty());
    EXPECT_LT(fs::file_size(path_), 1024u * 1024u);
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms(0600))
        << "new file must keep the old mode";
    // Each record lies wholly in one of the two files: the rotated file starts with i 0 and the
    // active file ends with i 1099.
    EXPECT_EQ(oldLines.size() + newLines.size(), 1100u) << "a record was lost or split at rotation";
    EXPECT_EQ(nlohmann::json::parse(oldLines.front())["i"], 0);
    EXPECT_EQ(nlohmann::json::parse(newLines.back())["i"], 1099);
}

TEST_F(LogDir, ZeroSizeMeansOneHundredMegabytes) {
    fs::create_directories(path_.parent_path());
    // With a size of 0, the limit is 100 MiB, which is 104857600 bytes.
    const uintmax_t limit = 100u * 1024 * 1024;
    {
        // Sparse files keep this cheap; a 200-byte record fits below the limit, so no rotation.
        { std::ofstream(path_) << ""; }
        // resize_file leaves the file sparse, so the large size costs no disk space.
        fs::resize_file(path_, limit - 1000);
        logger::Logger log({path_.string(), 0, 0, 0});
        log.Info("fits");
        log.WaitForHousekeeping();
        EXPECT_TRUE(rotated().empty());
    }
    {
        // Ten bytes below the limit, a record no longer fits. The file is rotated before the
        // write, so the new active file holds only this one record.
        fs::resize_file(path_, limit - 10);
        logger::Logger log({path_.string(), 0, 0, 0});
        log.Info("reaches the limit");
        log.WaitForHousekeeping();
        EXPECT_EQ(rotated().size(), 1u);
        EXPECT_EQ(lines(readText(path_)).size(), 1u);
    }
}

TEST_F(LogDir, PrunesByCountAndByAge) {
    // The names are built with the logger's own RotatedName, so they have the form of real rotated
    // files. d1 and d9 are compressed and d2 is plain; they are one, two and nine days old.
    auto now = system_clock::now();
    auto name = [&](system_clock::duration ago, bool gz) {
        return fs::path(logger::detail::RotatedName(path_.string(), now - ago)).filename().string() +
               (gz ? ".gz" : "");
    };
    struct Case {
        // maxAge is in days, since nine days counts as past five; maxBackups counts rotated files.
        // A value of 0 means no limit for both.
        int64_t maxAge, maxBackups;
        std::vector<std::string> expectKept;  // besides the file made by this rotation
    };
    const std::string d1 = name(hours(24 * 1), true), d2 = name(hours(24 * 2), false),
                      d9 = name(hours(24 * 9), true);
    const Case cases[] = {
        {0, 0, {d1, d2 + ".gz", d9}},  // no limits: all kept, the plain one compressed
        {0, 2, {d1}},                  // the new rotation plus the newest old one
        {5, 0, {d1, d2 + ".gz"}},      // nine days old is past five
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh folder holding the three old files, an unrelated file and
        // a 2 MB active file.
        fs::remove_all(path_.parent_path());
        touch(d1);
        touch(d2, "two days\n");
        touch(d9);
        touch("unrelated.txt");
        touch("manager.log", std::string(2 * 1024 * 1024, 'x'));  // forces a rotation on the first write
        {
            logger::Logger log({path_.string(), 1, c.maxAge, c.maxBackups});
            log.Info("after rotation");
            log.WaitForHousekeeping();
        }
        auto names = rotated();
        // erase returning 1 shows the unrelated file was neither removed nor renamed.
        EXPECT_EQ(names.erase("unrelated.txt"), 1u);
        std::set<std::string> expect(c.expectKept.begin(), c.expectKept.end());
        std::string fresh;
        // The one name that is not expected is the file made by this rotation.
        for (const auto& n : names)
            if (!expect.count(n)) fresh = n;
        EXPECT_EQ(names.size(), expect.size() + 1) << "maxAge " << c.maxAge << " maxBackups " << c.maxBackups;
        for (const auto& n : expect) EXPECT_TRUE(names.count(n)) << n << " missing";
        EXPECT_TRUE(fresh.size() > 3 && fresh.substr(fresh.size() - 3) == ".gz") << fresh;
        // When the plain two-day file is kept, it is compressed without any change to its content.
        if (names.count(d2 + ".gz")) {
            EXPECT_EQ(gunzip(path_.parent_path() / (d2 + ".gz")), "two days\n");
        }
    }
}

TEST_F(LogDir, RecordsFromSeveralThreadsStayWholeAcrossRotations) {
    // Four threads of 400 records near 1 KB each write about 1.6 MB against a 1 MB limit, so a
    // rotation happens while the threads are writing.
    constexpr int kThreads = 4, kEach = 400;
    {
        logger::Logger log({path_.string(), 1, 0, 0});
        std::vector<std::thread> threads;
        std::string pad(900, 'p');
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) log.Warn(pad, {logger::Int("t", t), logger::Int("i", i)});
            });
        for (auto& th : threads) th.join();
        log.WaitForHousekeeping();
    }
    std::vector<std::string> all = lines(readText(path_));
    for (const auto& name : rotated()) {
        auto more = lines(gunzip(path_.parent_path() / name));
        all.insert(all.end(), more.begin(), more.end());
    }
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    std::set<std::pair<int, int>> seen;
    for (const auto& l : all) {
        // Parsing without exceptions marks a torn line as discarded instead of throwing.
        auto j = nlohmann::json::parse(l, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "torn record: " << l.substr(0, 80);
        seen.emplace(j["t"].get<int>(), j["i"].get<int>());
    }
    // 1600 distinct (t, i) pairs among 1600 lines means no record was lost or written twice.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(LogDir, PlantedLinksAndOtherUsersFilesAreNeverWrittenRotatedOrCompressed) {
    // Changing a file's owner to another user needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
    fs::create_directories(path_.parent_path());
    const fs::path secret = dir_ / "secret";
    std::ofstream(secret) << "secret\n";
    const std::string big(2 * 1024 * 1024, 'x');  // past the 1 MB limit: the first write rotates

    // The log's name as a link: not followed.
    fs::create_symlink(secret, path_);
    {
        logger::Logger log({path_.string(), 1, 0, 0});
        log.Info("through the link");
    }
    // The link's target is unchanged, so the log did not write through the link.
    EXPECT_EQ(readText(secret), "secret\n");
    fs::remove(path_);

    // A world-writable file of another user: not written, not rotated, its mode never copied.
    std::ofstream(path_) << big;
    // Gives the file another user's ids and mode 0666. At 2 MB it would otherwise rotate on the
    // first write.
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    fs::permissions(path_, fs::perms(0666));
    {
        logger::Logger log({path_.string(), 1, 0, 0});
        log.Info("into the planted file");
        log.WaitForHousekeeping();
    }
    // The file was neither rotated nor appended to: it keeps exactly its planted content.
    EXPECT_TRUE(rotated().empty());
    EXPECT_EQ(readText(path_), big);
    fs::remove(path_);

    // A link named like a rotated file: not compressed into the folder, left where it is.
    auto planted = fs::path(logger::detail::RotatedName(path_.string(), system_clock::now() - hours(1)));
    fs::create_symlink(secret, planted);
    std::ofstream(path_) << big;
    {
        logger::Logger log({path_.string(), 1, 0, 0});
        log.Info("rotates our own file");
        log.WaitForHousekeeping();
    }
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_FALSE(fs::exists(planted.string() + ".gz"));
    for (const auto& name : rotated()) {
        if (name.ends_with(".gz")) {
            // No compressed file may hold the secret's text.
            EXPECT_NE(gunzip(path_.parent_path() / name), "secret\n") << name;
        }
    }
    // The logger's own file was rotated, and the new one holds the single record.
    EXPECT_EQ(lines(readText(path_)).size(), 1u);
}

TEST_F(LogDir, UnwritableLogLosesRecordsQuietly) {
    // The log path lies below a regular file, so its folder can't be made. Logging must neither
    // throw nor create the file.
    fs::create_directories(dir_);
    std::ofstream(dir_ / "plain-file") << "x";
    logger::Logger log({(dir_ / "plain-file" / "manager.log").string(), 1, 0, 0});
    log.Error("lost");
    log.Info("also lost");
    EXPECT_FALSE(fs::exists(dir_ / "plain-file" / "manager.log"));
}

}  // namespace

}  // namespace logger_test
