// Early log, level names and the formatted formal-log helpers.
#include <gtest/gtest.h>

#include <string>

#include "common/svr_log.h"
#include "support/capture_fd.h"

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

}  // namespace log_test
