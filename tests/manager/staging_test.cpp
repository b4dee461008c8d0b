// Staging folders: concurrent users of one target never take each other's live folder.
#include "pkg/file_util/staging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "support/temp_dir.h"

namespace staging_test {

using drovik_test::TempDir;

// Rounds of make, fill and drop; the rounds that could not make a folder or whose live folder lost its
// file (at most 100).
int churn(const std::string& target, int rounds) {
    int lost = 0;
    for (int i = 0; i < rounds && lost < 100; ++i) {
        auto staging = file_util::StagingFolder::For(target);
        if (!staging.Ok()) {
            std::fprintf(stderr, "staging folder: %s\n", staging.Err().Message().c_str());
            ++lost;
            continue;
        }
        const std::string file = (*staging)->Path() + "/part";
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        for (int y = 0; y < 20; ++y) sched_yield();
        struct stat st {};
        if (fd < 0 || ::stat(file.c_str(), &st) != 0) {
            std::fprintf(stderr, "staging folder lost its file (fd %d)\n", fd);
            ++lost;
        }
    }
    return lost;
}

TEST(StagingFolder, ConcurrentUsersOfOneTargetKeepTheirOwnFolders) {
    TempDir dir;
    const std::string target = dir / "kb";
    constexpr int kProcs = 6;
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(churn(target, 1500));
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    int lost = 0;
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        lost += WEXITSTATUS(status);
    }
    EXPECT_EQ(lost, 0) << "live staging folders removed by another user of the same target";
    // Every user has gone, so nothing of theirs may stay.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace staging_test
