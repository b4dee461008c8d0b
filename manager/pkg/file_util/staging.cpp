// Staging folders: made beside their target, locked while in use, moved into place whole.
#include "pkg/file_util/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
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

constexpr char kAside[] = "old";
// How long the removal that a signal runs may take: an interrupted command ends within seconds, whatever
// the tree; what is left keeps its marker for the next clean-up.
constexpr int kSignalRemovalSeconds = 3;

// Whether `until` (none: never) has come. Async-signal-safe.
bool passed(const timespec* until) { return until != nullptr && sigguard::Passed(*until); }

bool dotOrDotDot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// Writes "..r-<serial in hex>" into `out` (at least 32 bytes). Async-signal-safe.
void freshName(char* out, uint64_t serial) {
    std::memcpy(out, "..r-", 4);
    char* at = out + 4;
    do {
        *at++ = "0123456789abcdef"[serial & 15];
        serial >>= 4;
    } while (serial != 0);
    *at = '\0';
}

// Empties the folder `name` in `dir` one level deep: removes its files and empty folders, and moves the
// folders that hold anything up into `dir` under fresh names. True when it changed anything.
bool hoist(int dir, const char* name, uint64_t& serial) {
    int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return false;
    alignas(dirent64) char buf[4096];
    bool changed = false;
    for (ssize_t n; (n = ::getdents64(sub, buf, sizeof buf)) > 0;) {
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + off);
            off += e->d_reclen;
            if (dotOrDotDot(e->d_name)) continue;
            if (::unlinkat(sub, e->d_name, 0) == 0 || ::unlinkat(sub, e->d_name, AT_REMOVEDIR) == 0) {
                changed = true;
                continue;
            }
            // A name already taken is tried again with the next one; anything else leaves the entry.
            for (int tries = 0; tries < 4; ++tries) {
                char fresh[32];
                freshName(fresh, serial++);
                if (::renameat(sub, e->d_name, dir, fresh) == 0) {
                    changed = true;
                    break;
                }
                if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR) break;
            }
        }
    }
    ::close(sub);
    return changed;
}

// Empties the folder open as `dir` of all but its marker, never following a link, with no recursion and
// two descriptors at most: a file goes at once, and a folder that holds anything loses its files and moves
// the folders it holds up into `dir`, where a later pass meets them. Each entry is moved once at most and
// each pass looks only at what `dir` holds then, so the time is linear in the tree, whatever its depth.
// False when something stays, or `until` came first. Async-signal-safe.
bool emptyFolder(int dir, const timespec* until) {
    alignas(dirent64) char buf[4096];
    uint64_t serial = 0;
    for (;;) {
        // Entries moved up, or read past while others were removed, may not have been read: passes go on
        // until one changes nothing.
        bool changed = false, left = false;
        ::lseek(dir, 0, SEEK_SET);
        ssize_t n;
        while ((n = ::getdents64(dir, buf, sizeof buf)) > 0) {
            for (ssize_t off = 0; off < n;) {
                const auto* e = reinterpret_cast<const dirent64*>(buf + off);
                off += e->d_reclen;
                if (dotOrDotDot(e->d_name) || std::strcmp(e->d_name, kMarker) == 0) continue;
                if (passed(until)) return false;
                if (::unlinkat(dir, e->d_name, 0) == 0) {
                    changed = true;
                    continue;
                }
                if (errno != EISDIR && errno != EPERM) {
                    left = left || errno != ENOENT;
                    continue;
                }
                // A folder: removed when empty, else emptied into `dir` first.
                if (::unlinkat(dir, e->d_name, AT_REMOVEDIR) == 0) {
                    changed = true;
                    continue;
                }
                if (errno == ENOENT) continue;
                if (errno == ENOTEMPTY || errno == EEXIST) changed = hoist(dir, e->d_name, serial) || changed;
                if (::unlinkat(dir, e->d_name, AT_REMOVEDIR) == 0)
                    changed = true;
                else if (errno != ENOENT)
                    left = true;
            }
        }
        if (n < 0) return false;
        if (!changed) return !left;
    }
}

// Removes the staging folder `path` with all it holds, its marker last: a removal cut short (a folder it
// cannot empty, `until`, SIGKILL) leaves a folder that the next clean-up still knows for its own. True when
// it is gone. Async-signal-safe.
bool removeStaging(const char* path, const timespec* until) {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    const bool emptied = emptyFolder(fd, until);
    if (emptied) (void)::unlinkat(fd, kMarker, 0);
    ::close(fd);
    return emptied && (::rmdir(path) == 0 || errno == ENOENT);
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
            (void)removeStaging(path.c_str(), nullptr);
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
            (void)removeStaging(path.c_str(), nullptr);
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

// The paths in fixed buffers, since the signal step may only make async-signal-safe calls.
struct StagingFolder::Pending {
    char path[PATH_MAX] = {};
    char aside[PATH_MAX] = {};
    char target[PATH_MAX] = {};
    std::atomic<bool> standingAside{false};  // the old target may be at `aside` (swapIn without exchange)
    std::optional<sigguard::Guard> guard;
};

void StagingFolder::removeOnSignal(const void* arg) {
    const auto* p = static_cast<const Pending*>(arg);
    // The old target goes back first: a signal never takes it. Where the new folder took its place
    // already, the rename fails and the old one goes with the rest.
    if (p->standingAside.load()) (void)::rename(p->aside, p->target);
    const timespec until = sigguard::DeadlineIn(kSignalRemovalSeconds);
    (void)removeStaging(p->path, &until);
}

namespace {

// Copies `text` into `buf` of PATH_MAX bytes; false when it does not fit.
bool fits(char* buf, const std::string& text) {
    if (text.size() >= PATH_MAX) return false;
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

StagingFolder::StagingFolder(std::string target, std::string path, int fd)
    : target_(std::move(target)), path_(std::move(path)), work_(path_ + "/new"), fd_(fd) {
    // Paths that do not fit are still removed on the ordinary ways out, or by the next clean-up.
    auto pending = std::make_unique<Pending>();
    if (!fits(pending->path, path_) || !fits(pending->aside, path_ + "/" + kAside) ||
        !fits(pending->target, target_))
        return;
    pending_ = std::move(pending);
    pending_->guard.emplace(removeOnSignal, pending_.get());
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
    (void)removeStaging(path_.c_str(), nullptr);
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
    // reach, and goes back when the new one cannot take its place, or when a signal comes meanwhile.
    const std::string aside = path_ + "/" + kAside;
    if (pending_ != nullptr) pending_->standingAside.store(true);
    errs::Error err;
    if (rename(AT_FDCWD, target_.c_str(), AT_FDCWD, aside.c_str(), 0) != 0) {
        err = PathError("rename", target_, errno);
    } else if (rename(AT_FDCWD, work_.c_str(), AT_FDCWD, target_.c_str(), 0) != 0) {
        err = PathError("rename", work_, errno);
        (void)rename(AT_FDCWD, aside.c_str(), AT_FDCWD, target_.c_str(), 0);
    }
    if (pending_ != nullptr) pending_->standingAside.store(false);
    return err;
}

}  // namespace file_util
