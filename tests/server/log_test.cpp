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

}  // namespace log_test
