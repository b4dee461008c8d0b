// Tests of the server library's version texts.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/svr_version.h"

namespace version_test {

namespace {

TEST(Version, TextsAreFixed) {
    // Calling get_version twice checks that repeated calls return the same text.
    EXPECT_EQ(zelmot::drovik::get_version(), "V1.5.0");
    EXPECT_EQ(zelmot::drovik::get_version(), "V1.5.0");
    // The three parts are joined as strings, so major 1, minor 5 and patch 0 give "150" rather
    // than a numeric sum.
    EXPECT_EQ(zelmot::drovik::get_version_major() + zelmot::drovik::get_version_minor() +
                  zelmot::drovik::get_version_patch(),
              "150");
    EXPECT_EQ(zelmot::drovik::get_svr_abi_version(), 0x1000000u);
}

// The pattern's "[ 0-9]\d" accepts a day padded with a space, as date prints days below 10.
TEST(Version, BuildDateAndCommitComeFromTheBuild) {
    // `date` in the C locale: "Mon Dec 14 15:18:25 UTC 2026".
    EXPECT_TRUE(
        std::regex_match(zelmot::drovik::get_build_date(),
                         std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \S+ \d{4})")))
        << zelmot::drovik::get_build_date();
    const std::string id = zelmot::drovik::get_build_commit_id();
    // A build without commit information reports "unknown"; any other id must be a full 40-digit
    // lowercase hex hash.
    EXPECT_TRUE(id == "unknown" || std::regex_match(id, std::regex("[0-9a-f]{40}"))) << id;
}

}  // namespace

}  // namespace version_test
