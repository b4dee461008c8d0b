// The advisory lock that serialises read-modify-write cycles on a file between processes.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "pkg/file_util/file_util.h"

namespace file_util {

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FolderLock LockFolderOf(const std::string& path) {
    // The folder, not the file: a rewrite renames a new file over the old one, and a lock on the old
    // file would not hold back a command that opens the new one. The folder is the one ReplaceFile
    // writes into, also for a link whose target does not exist yet.
    return LockFolder(std::filesystem::path(ResolveLink(path)).parent_path().string());
}

FolderLock LockFolder(const std::string& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return {};
        }
    }
    return FolderLock(fd);
}

}  // namespace file_util
