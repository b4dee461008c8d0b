// Staging folders: concurrent users of one target never take each other's live folder, the clean-up
// removes only abandoned folders of its own, and a commit works where renameat2 takes no flags.
#include "pkg/file_util/staging.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace staging_test {

using drovik_test::TempDir;
namespace fs = std::filesystem;

// The names in `dir`, sorted, one a line.
std::string names(const std::string& dir) {
    std::vector<std::string> all;
    for (const auto& e : fs::directory_iterator(dir)) all.push_back(e.path().filename().string());
    std::sort(all.begin(), all.end());
    std::string out;
    for (const auto& n : all) out += n + "\n";
    return out;
}

void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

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

namespace staging_test {

// A file system whose renameat2 knows no exchange.
int noExchange(int od, const char* op, int nd, const char* np, unsigned flags) {
    if ((flags & RENAME_EXCHANGE) != 0) return errno = EINVAL, -1;
    return ::renameat2(od, op, nd, np, flags);
}
// A file system whose renameat2 takes no flags at all.
int noFlags(int od, const char* op, int nd, const char* np, unsigned flags) {
    if (flags != 0) return errno = EINVAL, -1;
    return ::renameat2(od, op, nd, np, flags);
}

// Commit on file systems with and without renameat2's flags: a missing target is taken, an existing
// folder stays or is replaced whole, and what is no folder is never counted as the target.
TEST(StagingFolder, CommitsWithAndWithoutRenameFlags) {
    const std::vector<std::pair<const char*, file_util::RenameAt2>> systems = {
        {"renameat2", nullptr}, {"no exchange", noExchange}, {"no flags", noFlags}};
    for (const auto& [what, rename] : systems) {
        SCOPED_TRACE(what);
        TempDir dir;
        auto stage = [&](const std::string& target, const std::string& text) {
            auto staging = file_util::StagingFolder::For(dir / target);
            EXPECT_TRUE(staging.Ok());
            put((*staging)->Path() + "/f", text);
            return std::move(*staging);
        };
        EXPECT_FALSE(stage("new", "new")->Commit(false, rename).Failed());
        put(dir / "kept/f", "old");
        EXPECT_FALSE(stage("kept", "new")->Commit(false, rename).Failed());
        put(dir / "replaced/f", "old");
        put(dir / "replaced/g", "old");
        EXPECT_FALSE(stage("replaced", "new")->Commit(true, rename).Failed());
        put(dir / "file", "keep");
        auto err = stage("file", "new")->Commit(false, rename);
        EXPECT_EQ(err.Message(), "rename " + dir / "file" + ": not a directory");

        EXPECT_EQ(drovik_test::readAll(dir / "new/f"), "new");
        EXPECT_EQ(drovik_test::readAll(dir / "kept/f"), "old");
        EXPECT_EQ(names(dir / "replaced"), "f\n");
        EXPECT_EQ(drovik_test::readAll(dir / "replaced/f"), "new");
        EXPECT_EQ(drovik_test::readAll(dir / "file"), "keep");
        EXPECT_EQ(names(dir.path()), "file\nkept\nnew\nreplaced\n");
    }
}

std::string gCleanupTarget;
int gPlainRenames = 0;

// No exchange; the move of the new folder into place is refused, after another run's clean-up has gone
// through the folder in the moment the old target stood aside.
int cleanupBetweenRenames(int od, const char* op, int nd, const char* np, unsigned flags) {
    if ((flags & RENAME_EXCHANGE) != 0) return errno = EINVAL, -1;
    if (flags == 0 && ++gPlainRenames == 2) {
        EXPECT_TRUE(file_util::StagingFolder::For(gCleanupTarget).Ok());
        return errno = EIO, -1;
    }
    return ::renameat2(od, op, nd, np, flags);
}

TEST(StagingFolder, TheOldTargetStandsAsideOutOfAConcurrentCleanUpsReach) {
    TempDir dir;
    gCleanupTarget = dir / "kb";
    gPlainRenames = 0;
    put(dir / "kb/f", "old");
    auto staging = file_util::StagingFolder::For(dir / "kb");
    ASSERT_TRUE(staging.Ok());
    put((*staging)->Path() + "/f", "new");
    auto err = (*staging)->Commit(true, cleanupBetweenRenames);
    EXPECT_EQ(gPlainRenames, 3) << "the old target was not put back";
    EXPECT_THAT(err.Message(), ::testing::HasSubstr("input/output error"));
    EXPECT_EQ(drovik_test::readAll(dir / "kb/f"), "old");
}

// Abandoned folders of its own go; folders it cannot tell are its own stay, whatever their names.
TEST(StagingFolder, TheCleanUpRemovesOnlyItsOwnAbandonedFolders) {
    TempDir dir;
    pid_t pid = ::fork();
    if (pid == 0) {
        auto dead = file_util::StagingFolder::For(dir / "kb");
        if (dead.Ok()) put((*dead)->Path() + "/part", "x");
        ::_exit(dead.Ok() ? 0 : 1);  // without the destructor, as a killed run
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);
    const std::string left = names(dir.path());
    ASSERT_EQ(std::count(left.begin(), left.end(), '\n'), 1) << left;
    // Legal names, or a marker but not the exact form (a knowledge base's archive may hold any file), or
    // the form without the marker.
    const std::vector<std::string> others = {".kb.partial-abcdef/.tarnel-staging",
                                             ".kb.partial-old/notes.txt", "..partial-/.tarnel-staging",
                                             "..partial-AbC12345/.tarnel-staging", "..partial-AbC123/f"};
    for (const auto& file : others) put(dir / file, "mine");
    auto live = file_util::StagingFolder::For(dir / "other");
    ASSERT_TRUE(live.Ok());

    auto next = file_util::StagingFolder::For(dir / "kb");
    ASSERT_TRUE(next.Ok());
    EXPECT_FALSE(fs::exists(dir / left.substr(0, left.size() - 1))) << "an abandoned folder stayed";
    for (const auto& file : others) EXPECT_TRUE(fs::exists(dir / file)) << file;
    EXPECT_TRUE(fs::is_directory((*live)->Path()));
}

// Staging names do not grow with the target's: a target of the longest folder name is staged beside it.
TEST(StagingFolder, ATargetOfTheLongestNameIsStaged) {
    TempDir dir;
    const std::string target = dir / std::string(255, 'n');
    auto staging = file_util::StagingFolder::For(target);
    ASSERT_TRUE(staging.Ok()) << staging.Err().Message();
    put((*staging)->Path() + "/f", "new");
    EXPECT_FALSE((*staging)->Commit(false).Failed());
    EXPECT_EQ(drovik_test::readAll(target + "/f"), "new");
}

}  // namespace staging_test
