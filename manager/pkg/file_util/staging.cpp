// Staging folders: made beside their target, locked while in use, moved into place whole.
#include "pkg/file_util/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "pkg/file_util/file_util.h"

namespace file_util {
namespace {

void removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Removes the staging folders of `prefix` in `parent` that no living object holds.
void removeAbandoned(const std::string& parent, const std::string& prefix) {
    DIR* dir = ::opendir(parent.c_str());
    if (dir == nullptr) return;
    // A folder just made by another process is unlocked until its maker locks it: each one taken here
    // stays locked until it is gone, so that maker fails its lock and makes another.
    std::vector<std::pair<std::string, int>> abandoned;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        int fd = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            abandoned.emplace_back(parent + "/" + name, fd);
            continue;
        }
        ::close(fd);
    }
    ::closedir(dir);
    for (const auto& [path, fd] : abandoned) {
        removeTree(path);
        ::close(fd);
    }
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
            ::fchmod(fd, 0755);
            return fd;
        }
        ::close(fd);
    }
    errno = EBUSY;
    return -1;
}

}  // namespace

errs::Result<std::unique_ptr<StagingFolder>> StagingFolder::For(const std::string& target) {
    std::filesystem::path t(target);
    const std::string parent = t.parent_path().empty() ? "." : t.parent_path().string();
    const std::string prefix = "." + t.filename().string() + ".partial-";
    if (auto err = MkdirAll(parent, 0755); err.Failed()) return err;
    removeAbandoned(parent, prefix);
    std::string path;
    int fd = makeLocked(path, parent + "/" + prefix + "XXXXXX");
    if (fd < 0) return PathError("mkdtemp", parent + "/" + prefix + "XXXXXX", errno);
    return std::unique_ptr<StagingFolder>(new StagingFolder(target, path, fd));
}

StagingFolder::~StagingFolder() {
    if (!committed_) removeTree(path_);
    ::close(fd_);
}

errs::Error StagingFolder::Commit(bool replace, RenameAt2 rename) {
    if (rename == nullptr) rename = ::renameat2;
    if (rename(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
        committed_ = true;
        return {};
    }
    if (errno != EEXIST) return PathError("rename", path_, errno);
    // The target is there: it stays, or the two change places and the old one goes with this object.
    if (!replace) return {};
    if (rename(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno != EINVAL) return PathError("rename", path_, errno);
    // A file system without the exchange: the old target is moved aside first.
    const std::string aside = path_ + ".old";
    if (rename(AT_FDCWD, target_.c_str(), AT_FDCWD, aside.c_str(), 0) != 0)
        return PathError("rename", target_, errno);
    if (rename(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), 0) != 0) {
        int err = errno;
        (void)rename(AT_FDCWD, aside.c_str(), AT_FDCWD, target_.c_str(), 0);
        return PathError("rename", path_, err);
    }
    // The old target now sits where the staged folder was, so it goes with this object.
    (void)rename(AT_FDCWD, aside.c_str(), AT_FDCWD, path_.c_str(), 0);
    return {};
}

}  // namespace file_util
