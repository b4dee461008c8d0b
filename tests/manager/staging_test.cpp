// Staging folders: concurrent users of one target never take each other's live folder, the clean-up
// removes only abandoned folders of its own, and a commit works where renameat2 takes no flags.
#include "pkg/file_util/staging.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/forked_call.h"
#include "support/temp_dir.h"

namespace staging_test {

using drovik_test::TempDir;
namespace fs = std::filesystem;

// The names in `dir`, sorted, one a line; "" when it cannot be read.
std::string names(const std::string& dir) {
    std::vector<std::string> all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) all.push_back(e.path().filename().string());
    std::sort(all.begin(), all.end());
    std::string out;
    for (const auto& n : all) out += n + "\n";
    return out;
}

void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// A barrier of `count` processes, in memory the processes forked after it share.
class SharedBarrier {
  public:
    explicit SharedBarrier(unsigned count) {
        void* at = ::mmap(nullptr, sizeof(pthread_barrier_t), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return;
        barrier_ = static_cast<pthread_barrier_t*>(at);
        pthread_barrierattr_t attr;
        pthread_barrierattr_init(&attr);
        pthread_barrierattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_barrier_init(barrier_, &attr, count);
        pthread_barrierattr_destroy(&attr);
    }
    ~SharedBarrier() {
        if (barrier_ == nullptr) return;
        pthread_barrier_destroy(barrier_);
        ::munmap(barrier_, sizeof(pthread_barrier_t));
    }
    SharedBarrier(const SharedBarrier&) = delete;
    SharedBarrier& operator=(const SharedBarrier&) = delete;

    bool Ok() const { return barrier_ != nullptr; }
    // Returns once every process has come here.
    void Wait() { pthread_barrier_wait(barrier_); }

  private:
    pthread_barrier_t* barrier_ = nullptr;
};

// Rounds in step with the other users: all make their folders at once (each one's clean-up meeting the
// others' folders just made), fill them, and once every one has, each checks that its own file is still
// there. The rounds that could not make a folder or whose live folder lost its file.
int churn(const std::string& target, int rounds, SharedBarrier& step) {
    int lost = 0;
    for (int i = 0; i < rounds; ++i) {
        step.Wait();
        auto staging = file_util::StagingFolder::For(target);
        std::string file;
        if (staging.Ok()) {
            file = (*staging)->Path() + "/part";
            int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        } else {
            std::fprintf(stderr, "staging folder: %s\n", staging.Err().Message().c_str());
        }
        step.Wait();
        struct stat st {};
        if (!staging.Ok() || ::stat(file.c_str(), &st) != 0) {
            std::fprintf(stderr, "staging folder lost its file\n");
            ++lost;
        }
    }
    return std::min(lost, 100);
}

TEST(StagingFolder, ConcurrentUsersOfOneTargetKeepTheirOwnFolders) {
    TempDir dir;
    const std::string target = dir / "kb";
    constexpr int kProcs = 6;
    SharedBarrier step(kProcs);
    ASSERT_TRUE(step.Ok());
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(churn(target, 500, step));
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

int gRaiseAt = 0;  // the plain rename after which gRaised is raised
int gRaised = 0;

// No exchange; the signal gRaised comes right after the gRaiseAt-th plain rename.
int signalBetweenRenames(int od, const char* op, int nd, const char* np, unsigned flags) {
    if ((flags & RENAME_EXCHANGE) != 0) return errno = EINVAL, -1;
    int rc = ::renameat2(od, op, nd, np, flags);
    if (flags == 0 && ++gPlainRenames == gRaiseAt) ::raise(gRaised);
    return rc;
}

// A signal between the two renames of a replacement without the exchange: the target is as it was or the
// new folder whole, and the staging folder goes.
TEST(StagingFolder, ASignalBetweenTheRenamesLeavesTheOldTargetOrTheNewOne) {
    struct Case {
        int sig;
        int after;  // the plain rename the signal follows: 1 the old target aside, 2 the new one in place
        const char* left;
    };
    const Case cases[] = {{SIGINT, 1, "old"}, {SIGTERM, 1, "old"}, {SIGHUP, 1, "old"}, {SIGINT, 2, "new"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + " after rename " + std::to_string(c.after));
        TempDir dir;
        put(dir / "kb/f", "old");
        put(dir / "kb/g", "old");
        pid_t pid = ::fork();
        if (pid == 0) {
            auto staging = file_util::StagingFolder::For(dir / "kb");
            if (!staging.Ok()) ::_exit(1);
            put((*staging)->Path() + "/f", "new");
            gPlainRenames = 0;
            gRaiseAt = c.after;
            gRaised = c.sig;
            (void)(*staging)->Commit(true, signalBetweenRenames);
            ::_exit(2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
        EXPECT_EQ(names(dir.path()), "kb\n");
        EXPECT_EQ(drovik_test::readAll(dir / "kb/f"), c.left);
        EXPECT_EQ(names(dir / "kb"), c.after == 1 ? "f\ng\n" : "f\n");
    }
}

// A tree of `depth` folders "d" below `path`, with a file at every level.
void deepTree(const std::string& path, int depth) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; ++i) {
        ::close(::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ::mkdirat(fd, "d", 0755);
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd >= 0) ::close(fd);
}

// However a staging folder goes, a deep tree goes with it: with the object, by a
// signal that ends the process, or by the next clean-up once its maker died.
TEST(StagingFolder, EveryWayOutRemovesADeepTree) {
    enum class Way { kObject, kSignal, kNextCleanUp };
    for (Way way : {Way::kObject, Way::kSignal, Way::kNextCleanUp}) {
        SCOPED_TRACE(static_cast<int>(way));
        TempDir dir;
        auto r = drovik_test::forked_call(
            [&] {
                auto staging = file_util::StagingFolder::For(dir / "kb");
                ASSERT_TRUE(staging.Ok());
                deepTree((*staging)->Path(), 200);
                if (way == Way::kSignal) ::raise(SIGTERM);
                if (way == Way::kNextCleanUp) ::_exit(0);  // without the destructor, as a killed run
            },
            std::chrono::seconds(60));
        EXPECT_EQ(r.code, way == Way::kSignal ? 128 + SIGTERM : 0) << r.err;
        if (way == Way::kNextCleanUp) {
            EXPECT_TRUE(file_util::StagingFolder::For(dir / "other").Ok());
        }
        EXPECT_EQ(names(dir.path()), "");
    }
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

// While set, the next flock on a staging folder that has no marker yet first has another run's clean-up
// take that folder and yet another run make one of the same name.
std::atomic<bool> gTakeBeforeLock{false};

}  // namespace staging_test

// Stands in for the C library's flock in this test program, so that a test can act in the moment between
// a folder's making and its lock.
extern "C" int flock(int fd, int operation) {
    static auto* real = reinterpret_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "flock"));
    char link[64], path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = staging_test::gTakeBeforeLock ? ::readlink(link, path, sizeof path - 1) : -1;
    if (n > 0) {
        path[n] = '\0';
        struct stat marker {};
        if (std::strstr(path, "/..partial-") != nullptr &&
            ::fstatat(fd, ".tarnel-staging", &marker, 0) != 0 && ::rmdir(path) == 0) {
            ::mkdir(path, 0700);
            staging_test::gTakeBeforeLock = false;
        }
    }
    return real(fd, operation);
}

namespace staging_test {

// A folder taken by another run's clean-up before it was locked, its name made again by yet another run:
// the maker leaves the folder that now bears the name alone and makes another.
TEST(StagingFolder, AFolderTakenBeforeItIsLockedIsLeftToWhoeverHasItsName) {
    TempDir dir;
    gTakeBeforeLock = true;
    auto staging = file_util::StagingFolder::For(dir / "kb");
    ASSERT_FALSE(gTakeBeforeLock) << "the flock stand-in never ran";
    ASSERT_TRUE(staging.Ok()) << staging.Err().Message();
    const std::string left = names(dir.path());
    ASSERT_EQ(std::count(left.begin(), left.end(), '\n'), 2) << left;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path().string() + "/new" == (*staging)->Path()) continue;
        EXPECT_EQ(names(e.path().string()), "") << "the other run's folder was used or emptied";
    }
    EXPECT_TRUE(fs::exists((*staging)->Path() + "/../.tarnel-staging"));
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
