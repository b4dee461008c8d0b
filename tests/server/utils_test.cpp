// Text tests, path canonicalisation and signal installation.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/svr_utils.h"
#include "support/capture_fd.h"
#include "support/temp_dir.h"

namespace utils_test {

using namespace zelmot::drovik;
namespace fs = std::filesystem;

// An empty affix matches any text, including empty text. An affix longer than the text never
// matches.
TEST(TextTests, StartsAndEndsWith) {
    const struct {
        const char* text;
        const char* affix;
        bool starts;
        bool ends;
    } cases[] = {
        {"abc", "", true, true},     {"", "", true, true},
        {"", "a", false, false},     {"abc", "ab", true, false},
        {"abc", "bc", false, true},  {"abc", "abc", true, true},
        {"ab", "abc", false, false}, {"/v1/models", "/v1/", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(starts_with(c.text, c.affix), c.starts) << c.text << " / " << c.affix;
        EXPECT_EQ(ends_with(c.text, c.affix), c.ends) << c.text << " / " << c.affix;
    }
}

// Only a leading "/" makes a path absolute. An empty string is not absolute.
TEST(PathTests, IsAbsolutePath) {
    EXPECT_TRUE(is_absolute_path("/"));
    EXPECT_TRUE(is_absolute_path("/opt/x"));
    EXPECT_FALSE(is_absolute_path(""));
    EXPECT_FALSE(is_absolute_path("./x"));
    EXPECT_FALSE(is_absolute_path("x/"));
}

class DirPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = drovik_test::make_temp_dir("drovik_utils_");
        fs::create_directories(root_ + "/x/sub");
        // creat makes an empty file with mode 0644 and returns a descriptor, which is closed at
        // once since only the file's existence matters.
        close(creat((root_ + "/x/file.txt").c_str(), 0644));
        // The working directory is saved because tests change it, and TearDown restores it before
        // removing the folder.
        old_cwd_ = fs::current_path();
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        fs::remove_all(root_);
    }
    std::string root_;
    fs::path old_cwd_;
};

// Existing directories come back canonical with exactly one trailing "/". "//" and "sub/.."
// collapse to x/, relative names resolve against the current directory, and an empty path stays
// empty.
TEST_F(DirPathTest, DirectoriesGetOneTrailingSlashOtherPathsStayAsCanonicalised) {
    fs::current_path(root_ + "/x");
    const std::string x = root_ + "/x/";
    EXPECT_EQ(get_dir_path("."), x);
    EXPECT_EQ(get_dir_path(root_ + "/x/"), x);
    EXPECT_EQ(get_dir_path(root_ + "/x//sub/.."), x);
    EXPECT_EQ(get_dir_path("sub"), x + "sub/");
    EXPECT_EQ(get_dir_path("file.txt"), x + "file.txt");  // a file keeps no slash
    EXPECT_EQ(get_dir_path(""), "");
}

// A missing path is returned exactly as given, and the realpath failure line appears once: its
// first and last positions coincide.
TEST_F(DirPathTest, MissingPathIsReturnedUnchangedAndReportedOnce) {
    const std::string missing = root_ + "/nope/inner";
    drovik_test::capture_fd out(1);
    EXPECT_EQ(get_dir_path(missing), missing);
    const std::string text = out.text();
    const std::string line = "realpath(): path = " + missing + ", No such file or directory\n";
    ASSERT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line));
}

namespace {
// volatile sig_atomic_t is the type a signal handler may portably write, so the test can read the
// handler's result afterwards.
volatile sig_atomic_t seen_signal = 0;
void remember_signal(int sig) { seen_signal = sig; }
}  // namespace

TEST(SignalHandler, InstallsAndReportsFailure) {
    EXPECT_EQ(set_signal_handler(SIGUSR1, remember_signal), 0);
    // raise delivers the signal to the calling thread and runs the handler before returning, so
    // seen_signal can be checked immediately.
    raise(SIGUSR1);
    EXPECT_EQ(seen_signal, SIGUSR1);

    drovik_test::capture_fd err(2);
    EXPECT_EQ(set_signal_handler(SIGKILL, remember_signal), -1);  // SIGKILL cannot be caught
    // The failure is written to descriptor 2 and begins with "sigaction(", the signal's strsignal
    // name, and "): ".
    EXPECT_EQ(err.text().rfind(std::string("sigaction(") + strsignal(SIGKILL) + "): ", 0), 0u);
}

}  // namespace utils_test
