// Tests of the NPU binding options on the two supported boards and on boards without NPU binding.
#include "common/npu_binding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/common_params.h"
#include "common/npu_binding_testing.h"
#include "common/svr_cmdline.h"
#include "support/parse_api_cmdline.h"
#include "support/temp_dir.h"

namespace npu_binding_test {

namespace {

using zelmot::drovik::common_params;

// Points the board reader at a soc_id fixture file in a private folder.
class NpuBinding : public testing::Test {
  protected:
    // Each test gets a new folder, and an empty path would put the fixture at /soc_id, so the test
    // stops there. The reader is pointed at soc_file_ before anything is written, so a test that
    // never calls board() sees a missing file.
    void SetUp() override {
        dir_ = drovik_test::make_temp_dir("npu_binding_test.");
        ASSERT_FALSE(dir_.empty());
        soc_file_ = dir_ + "/soc_id";
        zelmot::drovik::set_soc_id_path_for_testing(soc_file_);
    }
    // The override is cleared first, so later tests, including those outside this fixture, do not
    // read the deleted file. The file is removed before the folder because std::remove only
    // deletes an empty folder.
    void TearDown() override {
        zelmot::drovik::set_soc_id_path_for_testing("");
        std::remove(soc_file_.c_str());
        std::remove(dir_.c_str());
    }
    // The temporary stream truncates the file and closes at the end of the statement, so the next
    // read sees exactly this content.
    void board(const std::string& content) { std::ofstream(soc_file_) << content; }

    static constexpr auto parse = &drovik_test::parse_api_cmdline;

    std::string dir_;
    std::string soc_file_;
};

// Trailing spaces, tabs and line ends are trimmed, a file holding only whitespace yields an empty
// id, and only the first line counts.
TEST_F(NpuBinding, ReadsAndTrimsTheSocId) {
    board("676  \t\n");
    EXPECT_EQ(zelmot::drovik::read_soc_id(), "676");
    board(" \r\n");
    EXPECT_EQ(zelmot::drovik::read_soc_id(), "");
    board("690\nsecond line\n");
    EXPECT_EQ(zelmot::drovik::read_soc_id(), "690");  // read again on every call, not cached
}

// board() is never called here, so the soc_id file is missing. Parsing still returns rc 0 but asks
// to exit, leaves the id at -1, and prints a warning before the board error.
TEST_F(NpuBinding, MissingSocIdFileWarnsThenRefusesTheOption) {
    auto p = parse({"--bind_pyrrow_npu_id", "0", "--device", "cpu"});
    EXPECT_EQ(p.rc, 0);
    EXPECT_TRUE(p.exit_requested);
    EXPECT_EQ(p.params.cmdline_params.bind_pyrrow_npu_id, -1);
    EXPECT_EQ(p.params.cmdline_params.device, "dsp");  // nothing after the refusal is applied
    // rfind at position 0 can only match at the start, so this checks that the warning comes first
    // and leaves the system's reason after the colon unchecked.
    EXPECT_EQ(p.err.rfind("WARNING: Failed to read " + soc_file_ + ": ", 0), 0u) << p.err;
    EXPECT_NE(
        p.err.find("\nERROR: --bind_pyrrow_npu_id is only supported on qcs9075 (soc_id=676) and sa8797p "
                   "(soc_id=690), current board may not support this option.\n"),
        std::string::npos)
        << p.err;
}

// 519 is neither supported board. The file reads fine, so err holds only the error line, naming
// whichever of the four options was given.
TEST_F(NpuBinding, UnknownBoardRefusesEveryBindingOption) {
    board("519\n");
    for (const char* opt : {"--bind_fennic_npu_id", "--bind_pyrrow_npu_id", "--bind_fennic_npu_core_ids",
                            "--bind_pyrrow_npu_core_ids"}) {
        SCOPED_TRACE(opt);
        auto p = parse({opt, "0"});
        EXPECT_TRUE(p.exit_requested);
        EXPECT_EQ(
            p.err,
            std::string("ERROR: ") + opt +
                " is only supported on qcs9075 (soc_id=676) and sa8797p (soc_id=690), current board may "
                "not support this option.\n");
    }
}

// Board 676 accepts device ids 0 and 1, and board 690 accepts only 0. -1 is refused as a value
// even though it is also the stored default.
TEST_F(NpuBinding, DeviceIdsPerBoard) {
    struct row {
        const char* soc;
        const char* option;
        const char* value;
        bool accepted;
        std::string err;
    };
    const std::vector<row> rows = {
        {"676", "--bind_pyrrow_npu_id", "1", true, ""},
        {"676", "--bind_fennic_npu_id", "0", true, ""},
        {"676", "--bind_pyrrow_npu_id", "2", false,
         "ERROR: --bind_pyrrow_npu_id value 2 is invalid for qcs9075 (soc_id=676). Supported values: 0, 1\n"},
        {"676", "--bind_pyrrow_npu_id", "-1", false,
         "ERROR: --bind_pyrrow_npu_id value -1 is invalid for qcs9075 (soc_id=676). Supported values: 0, "
         "1\n"},
        {"690", "--bind_fennic_npu_id", "0", true, ""},
        {"690", "--bind_fennic_npu_id", "1", false,
         "ERROR: --bind_fennic_npu_id value 1 is invalid for sa8797p (soc_id=690). Supported values: 0\n"},
        {"690", "--bind_pyrrow_npu_id", "-1", false,
         "ERROR: --bind_pyrrow_npu_id value -1 is invalid for sa8797p (soc_id=690). Supported values: 0\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.soc) + " " + r.option + " " + r.value);
        board(r.soc);
        auto p = parse({r.option, r.value});
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.exit_requested, !r.accepted);
        EXPECT_EQ(p.err, r.err);
        const auto& c = p.params.cmdline_params;
        const int stored =
            std::string(r.option) == "--bind_pyrrow_npu_id" ? c.bind_pyrrow_npu_id : c.bind_fennic_npu_id;
        // Accepted rows store the parsed number, so "1" gives 1. Refused rows leave the field at
        // -1.
        EXPECT_EQ(stored, r.accepted ? std::atoi(r.value) : -1);
    }
}

// Board 690 accepts cores 0 to 3 and board 676 only core 0. Accepted lists keep their order and
// trimmed entries, and an empty value stores an empty list without error.
TEST_F(NpuBinding, CoreIdListsPerBoard) {
    struct row {
        const char* soc;
        const char* value;
        bool accepted;
        std::vector<uint32_t> stored;
        std::string err;
    };
    const std::vector<row> rows = {
        {"690", "0,3, 2", true, {0, 3, 2}, ""},
        {"690",
         "0,4",
         false,
         {},
         "ERROR: --bind_pyrrow_npu_core_ids value 4 is invalid for sa8797p (soc_id=690). "
         "Supported values: 0, 1, 2, 3\n"},
        {"676", "0", true, {0}, ""},
        {"676",
         "0,1",
         false,
         {},
         "ERROR: --bind_pyrrow_npu_core_ids value 1 is invalid for qcs9075 (soc_id=676). "
         "Supported values: 0\n"},
        {"676", "", true, {}, ""},
        {"690", "", true, {}, ""},
        {"690", ",x,1,", true, {1}, "WARNING: Failed to parse 'x' as unsigned integer, skipping.\n"},
        // A negative text wraps through the unsigned conversion and is then refused, never stored.
        {"690",
         "-1",
         false,
         {},
         "ERROR: --bind_pyrrow_npu_core_ids value 4294967295 is invalid for sa8797p "
         "(soc_id=690). Supported values: 0, 1, 2, 3\n"},
    };
    // In the ",x,1," row the empty pieces are dropped silently, while 'x' is warned about and
    // skipped, so only 1 is stored.
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.soc) + " '" + r.value + "'");
        board(r.soc);
        auto p = parse({"--bind_pyrrow_npu_core_ids", r.value});
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.exit_requested, !r.accepted);
        EXPECT_EQ(p.err, r.err);
        // A refused list is never partly stored: "0,4" leaves the field empty, not {0}.
        EXPECT_EQ(p.params.cmdline_params.bind_pyrrow_npu_core_ids, r.stored);
    }
}

// The second list replaces the first instead of extending it, so {3} is stored rather than {1, 2,
// 3}.
TEST_F(NpuBinding, RepeatedCoreIdOptionKeepsTheLastList) {
    board("690");
    auto p = parse({"--bind_fennic_npu_core_ids", "1,2", "--bind_fennic_npu_core_ids", "3"});
    EXPECT_FALSE(p.exit_requested);
    EXPECT_EQ(p.params.cmdline_params.bind_fennic_npu_core_ids, (std::vector<uint32_t>{3}));
    EXPECT_TRUE(p.params.cmdline_params.bind_pyrrow_npu_core_ids.empty());
}

TEST(NpuListParsing, SplitAndParseUintList) {
    using zelmot::drovik::split_by_char;
    // An empty input gives no pieces at all and a trailing separator adds none, but empty pieces
    // at the front or in the middle are kept.
    EXPECT_EQ(split_by_char("", ','), std::vector<std::string>{});
    EXPECT_EQ(split_by_char("a,,b,", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split_by_char(",a", ','), (std::vector<std::string>{"", "a"}));

    testing::internal::CaptureStderr();
    // " 7 " is trimmed to 7. 4294967297 is 2^32 + 1, so it becomes 1. The 23-digit piece is too
    // large to parse and is the only one dropped.
    auto ids = zelmot::drovik::parse_uint_list(" 7 ,12abc, 99999999999999999999999 ,4294967297");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids, (std::vector<uint32_t>{7, 12, 1}));  // digits then junk count; low 32 bits kept
    // Only the out-of-range piece warns; "12abc" and the wrapped value pass silently.
    EXPECT_EQ(err, "WARNING: Unsigned integer '99999999999999999999999' out of range, skipping.\n");
}

// With an unreadable soc_id file these checks return true for any id or core list, while the
// command-line path above refuses the options. This test has no fixture, so the path is reset by
// hand.
TEST(NpuChecks, AnyValuePassesOnOtherBoards) {
    zelmot::drovik::set_soc_id_path_for_testing("/nonexistent/soc_id");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(zelmot::drovik::check_npu_id(7, "--x"));
    EXPECT_TRUE(zelmot::drovik::check_npu_core_ids({9}, "--x"));
    testing::internal::GetCapturedStderr();
    zelmot::drovik::set_soc_id_path_for_testing("");
}

}  // namespace

}  // namespace npu_binding_test
