// Early log, level names and the formatted formal-log helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/svr_log.h"
#include "support/capture_fd.h"
#include "support/temp_dir.h"
#include "svr/stdio_redirect.h"

namespace log_test {

using namespace zelmot::drovik;

TEST(ParseLogLevel, NamesAreExactAndEverythingElseIsError) {
    const struct {
        const char* text;
        int level;
    } cases[] = {
        {"INFO", 0},    {"WARNING", 1}, {"ERROR", 2}, {"FATAL", 3}, {"info", 2},
        {"Warning", 2}, {"", 2},        {"DEBUG", 2}, {"INFO ", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_log_level(c.text), c.level) << '"' << c.text << '"';
}

TEST(EarlyLog, WritesPrefixAndMessageWithoutAddingNewline) {
    drovik_test::capture_fd out(1);
    early_log("Pyrrow SDK ABI version: 0x%x\n", 3u);
    early_log("no newline");
    EXPECT_EQ(out.text(), "[EARLY_LOG][SVR] Pyrrow SDK ABI version: 0x3\n[EARLY_LOG][SVR] no newline");
}

TEST(EarlyLog, LongMessagesAreCutAt511CharactersInAll) {
    for (size_t msg_len : {494u, 495u, 600u, 5000u}) {
        const std::string msg(msg_len, 'x');
        drovik_test::capture_fd out(1);
        early_log("%s", msg.c_str());
        const std::string text = out.text();
        EXPECT_EQ(text.size(), std::min<size_t>(17 + msg_len, 511)) << msg_len;
        EXPECT_EQ(text.rfind("[EARLY_LOG][SVR] x", 0), 0u);
    }
}

TEST(FormalLogHelpers, FormatTheirTextAndTag) {
    drovik_test::capture_fd out(1);
    SVR_LOGF_ERROR("model_id = {} not exsit, please check it.", "m9");
    SLOT_LOG_FN(2, "update_slots", 0, 17, "failed to clean slot , error info = %s", "gone");
    const std::string text = out.text();
    EXPECT_NE(text.find("[SVR] model_id = m9 not exsit, please check it."), std::string::npos) << text;
    EXPECT_NE(
        text.find("[SLOT]         update_slots: id  0 | task 17 | failed to clean slot , error info = gone"),
        std::string::npos)
        << text;
}

TEST(LogSvrText, GoesToTheEarlyLogUntilTheSwitch) {
    ASSERT_FALSE(formal_log_active.load());
    drovik_test::capture_fd out(1);
    log_svr_text(SVR_LOG_LEVEL_ERROR, "fail to open cfg-file = x", __FILE__, __LINE__);
    EXPECT_EQ(out.text(), "[EARLY_LOG][SVR] fail to open cfg-file = x\n");
}

// Client text reaches the log on one line: control characters (C0, DEL, C1) and bytes that are no
// UTF-8 are escaped, other text is kept as it is, and a long text is cut on a character boundary with
// the count of bytes left out.
TEST(LogText, EscapesControlsAndCutsLongTexts) {
    const struct {
        const char* name;
        std::string text;
        size_t omitted;
        std::string logged;
    } cases[] = {
        {"plain", "hello, \"world\" \\ 1+1", 0, "hello, \"world\" \\ 1+1"},
        {"forged line", "hi\n2026-01-01 00:00:00.000 I 1 x.cpp:1 [SVR] forged\r", 0,
         "hi\\n2026-01-01 00:00:00.000 I 1 x.cpp:1 [SVR] forged\\r"},
        {"tab, escape, bell, delete", std::string("a\tb\x1b[31mc\x07\x7f", 11), 0,
         "a\\tb\\u001b[31mc\\u0007\\u007f"},
        {"nul", std::string("a\0b", 3), 0, "a\\u0000b"},
        {"C1 next line and CSI", "a\xc2\x85z\xc2\x9b", 0, "a\\u0085z\\u009b"},
        {"UTF-8 kept", "caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80", 0,
         "caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80"},
        {"invalid bytes", "a\xff\xc3(\xed\xa0\x80", 0, "a\\xff\\xc3(\\xed\\xa0\\x80"},
        {"truncated sequence at the end", "ok\xe4\xbd", 0, "ok\\xe4\\xbd"},
        {"omitted by the caller", "head", 10, "head...(10 more bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_text(c.text, c.omitted), c.logged) << c.name;

    const std::string ascii(LOG_TEXT_LIMIT + 100, 'x');
    EXPECT_EQ(log_text(ascii), std::string(LOG_TEXT_LIMIT, 'x') + "...(100 more bytes)");
    EXPECT_EQ(log_text(ascii, 5), std::string(LOG_TEXT_LIMIT, 'x') + "...(105 more bytes)");
    EXPECT_EQ(log_text(std::string(LOG_TEXT_LIMIT, 'y')), std::string(LOG_TEXT_LIMIT, 'y'));

    // A three-byte character across the limit is left out whole.
    const std::string wide = std::string(LOG_TEXT_LIMIT - 1, 'x') + "\xe4\xbd\xa0" + "tail";
    EXPECT_EQ(log_text(wide), std::string(LOG_TEXT_LIMIT - 1, 'x') + "...(7 more bytes)");

    // A 10 MB text costs one short line.
    EXPECT_LT(log_text(std::string(10'000'000, '\n')).size(), 2 * LOG_TEXT_LIMIT + 64);
}

namespace {

constexpr size_t kChunk = 1u << 20;

// Writes chunk `k` (kChunk bytes starting "chunk <k>") to fd and runs the check, as each log line does.
void write_chunk(int fd, int k) {
    std::string text = "chunk " + std::to_string(k) + " ";
    text.resize(kChunk - 1, '.');
    text += '\n';
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    bound_stream_files();
}

// The chunk numbers in a file, in order.
std::vector<int> chunks_in(const std::string& path) {
    std::vector<int> out;
    const std::string text = drovik_test::readAll(path);
    for (size_t at = text.find("chunk "); at != std::string::npos; at = text.find("chunk ", at + 1))
        out.push_back(std::stoi(text.substr(at + 6)));
    return out;
}

ino_t inode_of_fd(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A stream (a descriptor of the test's own, not a standard one) redirected into `path`; the watch is
// dropped at the end so that later tests' descriptors of the same numbers are never touched.
struct redirected_stream {
    explicit redirected_stream(const std::string& path) : target(open("/dev/null", O_WRONLY | O_CLOEXEC)) {
        result = redirect_std_fd_to_file(holder, path, target);
    }
    ~redirected_stream() {
        watch_stream_file(target, -1, "");
        close(target);
    }
    redirect_fd_holder holder;
    int target;
    int result = -1;
};

}  // namespace

// A redirected stream's file rotates once it reaches its size: two full files are kept, the stream and
// the held descriptor (flushed on a crash) both continue in the fresh file, which is not inherited.
TEST(StreamRotation, FullFileRotatesAndBothDescriptorsFollowTheFreshFile) {
    drovik_test::TempDir dir;
    const std::string path = dir / "stdout.log";
    redirected_stream s(path);
    ASSERT_EQ(s.result, 0);
    const int per_file = static_cast<int>(STREAM_FILE_BYTES / kChunk);
    const int total = 3 * per_file + 3;
    for (int k = 0; k < total; ++k) write_chunk(s.target, k);

    std::vector<int> kept;
    for (const std::string& name : {path + ".2", path + ".1", path}) {
        ASSERT_TRUE(std::filesystem::exists(name)) << name;
        EXPECT_LE(std::filesystem::file_size(name), static_cast<uintmax_t>(STREAM_FILE_BYTES)) << name;
        for (int k : chunks_in(name)) kept.push_back(k);
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".3"));
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    std::vector<int> expected;
    for (int k = per_file; k < total; ++k) expected.push_back(k);
    EXPECT_EQ(kept, expected);

    struct stat current {};
    ASSERT_EQ(stat(path.c_str(), &current), 0);
    EXPECT_EQ(inode_of_fd(s.target), current.st_ino);
    EXPECT_EQ(inode_of_fd(s.holder.fd), current.st_ino);
    EXPECT_NE(fcntl(s.holder.fd, F_GETFD) & FD_CLOEXEC, 0);
}

// Left alone: a file the stream no longer writes to (redirected elsewhere since). Emptied in place: a
// full file when no fresh one can be opened (a folder is in its way).
TEST(StreamRotation, StreamMovedAwayIsLeftAloneAndAFailedOpenEmptiesInPlace) {
    drovik_test::TempDir dir;
    {
        const std::string path = dir / "moved.log";
        redirected_stream s(path);
        ASSERT_EQ(s.result, 0);
        // The stream now writes into another file (a host redirected it again): that file fills up,
        // and neither it nor the stream is ours to rotate.
        const std::string other = dir / "other.log";
        const int moved = open(other.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_EQ(dup2(moved, s.target), s.target);
        close(moved);
        const int chunks = static_cast<int>(STREAM_FILE_BYTES / kChunk) + 1;
        for (int k = 0; k < chunks; ++k) write_chunk(s.target, k);
        EXPECT_FALSE(std::filesystem::exists(path + ".1"));
        EXPECT_EQ(chunks_in(other).size(), static_cast<size_t>(chunks));
        struct stat st {};
        ASSERT_EQ(stat(other.c_str(), &st), 0);
        EXPECT_EQ(inode_of_fd(s.target), st.st_ino);
    }
    {
        const std::string path = dir / "stuck.log";
        ASSERT_EQ(mkdir((path + ".new").c_str(), 0700), 0);
        redirected_stream s(path);
        ASSERT_EQ(s.result, 0);
        for (int k = 0; k < STREAM_FILE_BYTES / static_cast<int64_t>(kChunk); ++k) write_chunk(s.target, k);
        EXPECT_FALSE(std::filesystem::exists(path + ".1"));
        EXPECT_EQ(chunks_in(path), std::vector<int>{}) << "emptied at the chunk that filled it";
        write_chunk(s.target, 99);
        EXPECT_EQ(chunks_in(path), std::vector<int>{99});
    }
}

}  // namespace log_test
