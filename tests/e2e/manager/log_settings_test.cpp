// Log settings at the edges of their range, by the built tarnel: a maximum age or size too large to count
// means "keep" and "no practical limit", never a wrap that prunes or rotates everything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/paths.h"
#include "support/tarnel_sandbox.h"

namespace log_settings_test {

namespace fs = std::filesystem;

const std::string kLogDir = "/opt/quorvi/vmx/tarnel/logs/";
const std::string kOldArchive = "tarnel-2024-01-02T03-04-05.000.log.gz";

TEST(LogSettings, HugeValuesSaturate) {
    if (!tarnel_test::sandbox::usable()) GTEST_SKIP() << "needs root and unshare";
    struct Case {
        std::string settings;
        size_t earlier;  // bytes already in the log: a full megabyte makes this run rotate and prune
        std::string why;
    };
    const Case cases[] = {
        {"maxSize: 1\n    maxAge: 999999", 1 << 20, "an age past the clock's range pruned every rotated log"},
        {"maxSize: 1\n    maxAge: 106752", 1 << 20, "the first age that overflowed"},
        {"maxSize: 17592186044416\n    maxAge: 0", 100, "a size whose bytes wrap to 0 rotated every record"},
        {"maxSize: 1e300\n    maxAge: 0", 100, "a size past what int64 holds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        tarnel_test::sandbox box;
        box.write_config("log:\n    filePath: " + kLogDir + "tarnel.log\n    " + c.settings +
                         "\nsystem:\n    quorviType: linux\n");
        box.write_file(kLogDir + "tarnel.log", std::string(c.earlier - 1, 'x') + "\n");
        box.write_file(kLogDir + kOldArchive, "an archive of last year");
        box.run({"list", "api"});
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(box.host_path(kLogDir)))
            files.push_back(e.path().filename().string());
        const bool rotates = c.earlier >= (1 << 20);
        EXPECT_THAT(files, ::testing::Contains("tarnel.log"));
        EXPECT_THAT(files, ::testing::Contains(kOldArchive));
        EXPECT_EQ(files.size(), rotates ? 3u : 2u);
        EXPECT_EQ(
            drovik_test::readAll(box.host_path(kLogDir + "tarnel.log")).rfind(std::string(10, 'x'), 0) == 0,
            !rotates);
    }
}

}  // namespace log_settings_test
