// End to end: `tarnel system` shows, sets and clears the platform type and SoC in system.yaml, and a
// refused value leaves the file as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/tarnel_sandbox.h"
#include "support/temp_dir.h"

namespace system_test {

using ::testing::HasSubstr;

const std::string kConfig = "/opt/quorvi/vmx/tarnel/configs/system.yaml";
// The starting file, rewritten before every case; aiotSocType keeps spaces inside its quotes, and
// the list prints it trimmed as "qcs8650".
const std::string kStored =
    "api:\n    host: 127.0.0.1\nsystem:\n    quorviType: android\n    socType: \"8650\"\n    aiotSocType: \" "
    "qcs8650 \"\n";

class TarnelSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tarnel_test::sandbox::usable()) GTEST_SKIP() << "needs root and unshare -m";
    }
    // Reads system.yaml through the sandbox's host path, so the check sees what the command left
    // on disk.
    std::string stored() { return drovik_test::readAll(box_.host_path(kConfig)); }
    tarnel_test::sandbox box_;
};

TEST_F(TarnelSystem, SetsListsAndClears) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::vector<std::string> file;  // lines the file then holds
    };
    // The expected results show how values are handled: " Test " for --soc is saved as plain test,
    // with the system left as android. --list with --clear only lists and leaves socType "8650".
    // --clear with --sys empties both fields and keeps aiotSocType.
    const Case cases[] = {
        {{"--sys", "LINUX", "--soc", "8550"},
         "configuration updated: system=linux soc=8550\n",
         {"quorviType: linux", "socType: \"8550\""}},
        {{"--soc", " Test "}, "configuration updated: system=android soc=test\n", {"socType: test"}},
        {{"--list", "--clear"}, "system: android\nsoc: 8650\naiotSocType: qcs8650\n", {"socType: \"8650\""}},
        {{"--clear", "--sys", "linux"},
         "system and soc configuration cleared.\n",
         {"quorviType: \"\"", "socType: \"\"", "aiotSocType: \" qcs8650 \""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Resetting the file for each case keeps the cases independent of each other's writes.
        box_.write_config(kStored);
        std::vector<std::string> args = {"system"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = box_.run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        // Each case checks only the lines it names, not the whole file.
        for (const std::string& line : c.file) EXPECT_THAT(stored(), HasSubstr(line));
    }
}

TEST_F(TarnelSystem, RefusalsLeaveTheFileAlone) {
    // A valid --sys does not rescue a bad --soc, and " linux" is refused for --sys although --soc
    // trims its spaces.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--soc", "1234"}, "Error: --soc only supports: 8550, 8650, 7675, 6490, 8750, 8625, 9075\n"},
        {{"--sys", "linux", "--soc", "1234"},
         "Error: --soc only supports: 8550, 8650, 7675, 6490, 8750, 8625, 9075\n"},
        {{"--sys", " linux"}, "Error: --sys only supports: linux, android\n"},
        {{}, "Error: you must specify --sys, --soc, --list, or --clear\n"},
    };
    for (const auto& [flags, err] : cases) {
        SCOPED_TRACE(::testing::PrintToString(flags));
        box_.write_config(kStored);
        std::vector<std::string> args = {"system"};
        args.insert(args.end(), flags.begin(), flags.end());
        auto r = box_.run(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, err);
        // After a refusal the file must match kStored byte for byte.
        EXPECT_EQ(stored(), kStored);
    }
}

}  // namespace system_test
