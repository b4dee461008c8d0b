// Staging folders: made beside their target, locked while in use, moved into place whole.
#include "pkg/file_util/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/file_util/file_util.h"
#include "pkg/sigguard/sig_guard.h"

namespace file_util {
namespace {

constexpr std::string_view kPrefix = "..partial-";
// A regular file in every folder this code made, so that the clean-up never empties one it did not make.
constexpr char kMarker[] = ".tarnel-staging";

void removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Removes `name` in the folder `at`, a folder with all it holds, `depth` levels down at most. A signal
// step runs it, so it makes only async-signal-safe calls.
void removeTreeNow(int at, const char* name, int depth) {
    if (::unlinkat(at, name, 0) == 0 || errno != EISDIR) return;
    int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    alignas(dirent64) char buf[2048];
    // Removing entries while reading may skip some: read again from the start until a pass finds none.
    bool found = true;
    for (int pass = 0; found && depth > 0 && pass < 64; ++pass) {
        found = false;
        ::lseek(fd, 0, SEEK_SET);
        for (ssize_t n; (n = ::getdents64(fd, buf, sizeof buf)) > 0;) {
            for (ssize_t off = 0; off < n;) {
                const auto* e = reinterpret_cast<const dirent64*>(buf + off);
                off += e->d_reclen;
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                removeTreeNow(fd, e->d_name, depth - 1);
                found = true;
            }
        }
    }
    ::close(fd);
    (void)::unlinkat(at, name, AT_REMOVEDIR);
}

// The prefix and the six letters or digits that mkdtemp puts in.
bool stagingName(std::string_view name) {
    if (name.size() != kPrefix.size() + 6 || name.substr(0, kPrefix.size()) != kPrefix) return false;
    return std::all_of(name.begin() + kPrefix.size(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Removes the staging folders in `parent` that no living object holds.
void removeAbandoned(const std::string& parent) {
    DIR* dir = ::opendir(parent.c_str());
    if (dir == nullptr) return;
    // A folder just made by another process is unlocked until its maker locks it: each one taken here
    // stays locked until it is gone, so that maker fails its lock and makes another.
    std::vector<std::pair<std::string, int>> abandoned;
    while (dirent* e = ::readdir(dir)) {
        if (!stagingName(e->d_name)) continue;
        int fd = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            abandoned.emplace_back(parent + "/" + e->d_name, fd);
            continue;
        }
        ::close(fd);
    }
    ::closedir(dir);
    for (const auto& [path, fd] : abandoned) {
        struct stat marker {};
        // One without the marker was not made here, or its maker died before marking it: only an empty
        // one goes.
        if (::fstatat(fd, kMarker, &marker, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(marker.st_mode))
            removeTree(path);
        else
            (void)::rmdir(path.c_str());
        ::close(fd);
    }
}

// Marks the locked folder `fd` as made here and makes its work folder; false with errno set.
bool fill(int fd) {
    int marker = ::openat(fd, kMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (marker < 0) return false;
    ::close(marker);
    return ::mkdirat(fd, "new", 0700) == 0 && ::fchmodat(fd, "new", 0755, 0) == 0;
}

// Makes and locks a fresh folder from `tmpl`; -1 with errno set when it cannot.
int makeLocked(std::string& path, const std::string& tmpl) {
    // Another process's clean-up may take a folder in the moment before it is locked: then try again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr) return -1;
        path = buf.data();
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) continue;
        if (fd < 0) return -1;
        struct stat held {
        }, named{};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
            ::lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            if (fill(fd)) return fd;
            int err = errno;
            removeTree(path);
            ::close(fd);
            errno = err;
            return -1;
        }
        ::close(fd);
    }
    errno = EBUSY;
    return -1;
}

std::string parentOf(const std::string& path) {
    std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

// Renames `from` to `to` unless `to` exists: 0, EEXIST, or the errno of the failure.
int moveNoReplace(RenameAt2 rename, const std::string& from, const std::string& to) {
    if (rename(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // No flags here: a plain rename never replaces a file or a folder holding anything, so at worst an
    // empty folder made in the moment after this look goes.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    if (rename(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return 0;
    return errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR ? EEXIST : errno;
}

}  // namespace

// The path in a fixed buffer, since the signal step may only make async-signal-safe calls.
struct StagingFolder::Pending {
    char path[PATH_MAX] = {};
    std::optional<sigguard::Guard> guard;
};

namespace {

void removePending(const void* path) { removeTreeNow(AT_FDCWD, static_cast<const char*>(path), 32); }

}  // namespace

StagingFolder::StagingFolder(std::string target, std::string path, int fd)
    : target_(std::move(target)), path_(std::move(path)), work_(path_ + "/new"), fd_(fd) {
    // A path that does not fit is still removed on the ordinary ways out, or by the next clean-up.
    if (path_.size() >= PATH_MAX) return;
    pending_ = std::make_unique<Pending>();
    std::memcpy(pending_->path, path_.c_str(), path_.size() + 1);
    pending_->guard.emplace(removePending, pending_->path);
}

errs::Result<std::unique_ptr<StagingFolder>> StagingFolder::For(const std::string& target) {
    if (auto err = MkdirAll(parentOf(target), 0755); err.Failed()) return err;
    // A link stays: the new folder goes where it points.
    const std::string place = ResolveLink(target);
    std::error_code ec;
    if (std::filesystem::is_symlink(place, ec)) return PathError("open", target, ELOOP);
    const std::string parent = parentOf(place);
    removeAbandoned(parent);
    const std::string tmpl = parent + "/" + std::string(kPrefix) + "XXXXXX";
    std::string path;
    int fd = makeLocked(path, tmpl);
    if (fd < 0) return PathError("mkdtemp", tmpl, errno);
    return std::unique_ptr<StagingFolder>(new StagingFolder(place, path, fd));
}

StagingFolder::~StagingFolder() {
    // Still locked while it goes, so no clean-up takes it halfway.
    removeTree(path_);
    ::close(fd_);
}

errs::Error StagingFolder::Commit(bool replace, RenameAt2 rename) {
    if (rename == nullptr) rename = ::renameat2;
    int err = moveNoReplace(rename, work_, target_);
    if (err == 0) return {};
    if (err != EEXIST) return PathError("rename", work_, err);
    if (replace) return swapIn(rename);
    // A folder there counts as the target (another run put it there); anything else never does.
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("rename", target_, ENOTDIR);
}

errs::Error StagingFolder::swapIn(RenameAt2 rename) {
    // Only a folder is replaced: a file, FIFO or device there (a link's target too) is not ours to remove.
    struct stat st {};
    if (::lstat(target_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return PathError("rename", target_, ENOTDIR);
    if (rename(AT_FDCWD, work_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return PathError("rename", work_, errno);
    // No exchange here: the old target stands aside inside this locked folder, out of every clean-up's
    // reach, and goes back when the new one cannot take its place.
    const std::string aside = path_ + "/old";
    if (rename(AT_FDCWD, target_.c_str(), AT_FDCWD, aside.c_str(), 0) != 0)
        return PathError("rename", target_, errno);
    if (rename(AT_FDCWD, work_.c_str(), AT_FDCWD, target_.c_str(), 0) != 0) {
        int err = errno;
        (void)rename(AT_FDCWD, aside.c_str(), AT_FDCWD, target_.c_str(), 0);
        return PathError("rename", work_, err);
    }
    return {};
}

}  // namespace file_util
