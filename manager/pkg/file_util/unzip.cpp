// Zip extraction that keeps every entry inside the target folder (it runs as root).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "pkg/file_util/file_util.h"
#include "pkg/logger/logger.h"

namespace file_util {
namespace {

// Creator-system codes as the entry's external attributes report them; entryKind reads Unix-style
// modes for 3 and 19 and MS-DOS attribute bits for 0, 11 and 14, and leaves perm at 0 for any
// other creator.
constexpr uint8_t kCreatorFat = 0, kCreatorUnix = 3, kCreatorNtfs = 11, kCreatorVfat = 14,
                  kCreatorMacOsx = 19;
constexpr uint32_t kMsdosDir = 0x10, kMsdosReadOnly = 0x01;

// Decides which steps extractEntry takes: folders only, a file, or (for a link) none, since Unzip
// skips links before extracting.
struct EntryKind {
    bool dir = false;
    bool symlink = false;
    mode_t perm = 0;  // permission bits only: setuid, setgid and sticky are never applied
};

// The entry's type and permissions from its external attributes, as the archiver recorded them.
EntryKind entryKind(zip_t* za, zip_uint64_t index, const std::string& name) {
    EntryKind k;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0) {
        if (opsys == kCreatorUnix || opsys == kCreatorMacOsx) {
            // The Unix mode sits in the upper 16 bits, so an attr of 0x81A40000 gives mode
            // 0100644: a regular file with perm 0644.
            mode_t mode = attr >> 16;
            k.dir = S_ISDIR(mode);
            k.symlink = S_ISLNK(mode);
            k.perm = mode & 0777;
        } else if (opsys == kCreatorFat || opsys == kCreatorNtfs || opsys == kCreatorVfat) {
            k.dir = (attr & kMsdosDir) != 0;
            k.perm = k.dir ? 0777 : 0666;
            // A read-only entry loses every write bit, so a file's 0666 becomes 0444.
            if (attr & kMsdosReadOnly) k.perm &= ~0222;
        }
    }
    // A trailing slash makes the entry a folder whatever its attributes say, including entries
    // whose creator gave no attributes.
    if (!name.empty() && name.back() == '/') k.dir = true;
    return k;
}

std::string absolute(const std::string& path) {
    // Unzip builds both the root and each entry's path with this function in the same working
    // folder, so the prefix check there compares like with like.
    if (!path.empty() && path.front() == '/') return CleanPath(path);
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return CleanPath(path);
    return CleanPath(std::string(cwd) + "/" + path);
}

std::string zipError(zip_t* za) { return zip_strerror(za); }

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens the folder `parts[0..count)` below `rootFd`, making missing ones with `mode`. Every component is
// opened without following a link, so a link already in the folder cannot lead an entry outside it.
// `root` names the folder in errors.
errs::Result<int> openFolders(int rootFd, const std::vector<std::string>& parts, size_t count, mode_t mode,
                              const std::string& root) {
    // A duplicate, so closing folders along the way never closes the caller's root descriptor.
    int fd = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return PathError("open", root, errno);
    std::string shown = root;
    for (size_t i = 0; i < count; ++i) {
        shown += "/" + parts[i];
        // An existing entry of any kind is accepted here; the openat below then refuses it unless
        // it is a real folder, since O_DIRECTORY fails on a file and O_NOFOLLOW fails on a link.
        // Only folders made here get `mode`; existing ones keep theirs.
        if (::mkdirat(fd, parts[i].c_str(), mode) != 0 && errno != EEXIST) {
            int err = errno;
            ::close(fd);
            return PathError("mkdir", shown, err);
        }
        int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        ::close(fd);
        // The parent descriptor is closed before the check, so on failure no descriptor leaks and
        // on success only the newest one stays open.
        if (next < 0) return PathError("open", shown, err);
        fd = next;
    }
    return fd;
}

// Writes the entry's bytes through `fd`, taking them from `budget` (the bytes the extraction may still
// write).
errs::Error copyEntry(zip_t* za, zip_uint64_t index, const std::string& name, int fd, const std::string& path,
                      uint64_t& budget) {
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> zf(zip_fopen_index(za, index, 0), zip_fclose);
    if (!zf) return errs::Error("open " + name + " in zip: " + zipError(za));
    char buf[32 * 1024];
    for (;;) {
        zip_int64_t n = zip_fread(zf.get(), buf, sizeof buf);
        if (n < 0) return errs::Error("read " + name + " in zip: " + zip_file_strerror(zf.get()));
        if (n == 0) break;
        // Counted as inflated, whatever the archive declares.
        if (static_cast<uint64_t>(n) > budget)
            return errs::Error("zip exceeds the extraction size limit at " + name);
        budget -= static_cast<uint64_t>(n);
        for (zip_int64_t done = 0; done < n;) {
            ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
            // An interrupted write wrote nothing, so the same range is tried again.
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return PathError("write", path, errno);
            done += w;
        }
    }
    return {};
}

errs::Error extractFile(zip_t* za, zip_uint64_t index, const std::string& name, int dirFd,
                        const std::string& leaf, const std::string& path, mode_t perm, uint64_t& budget) {
    // O_NOFOLLOW makes the open fail if the leaf is a link, so an earlier entry cannot redirect
    // this file's bytes; an existing file is truncated and keeps its own mode, while a new one
    // gets `perm`, reduced by the umask.
    int fd = ::openat(dirFd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
    if (fd < 0) return PathError("open", path, errno);
    errs::Error err = copyEntry(za, index, name, fd, path, budget);
    // A close error only replaces the result when the copy succeeded, so the first failure is the
    // one reported.
    if (::close(fd) != 0 && !err.Failed()) err = PathError("close", path, errno);
    if (err.Failed()) ::unlinkat(dirFd, leaf.c_str(), 0);  // never a cut file that looks whole
    return err;
}

// Writes one entry at `path`, which lies below `root` (open as `rootFd`).
errs::Error extractEntry(zip_t* za, zip_uint64_t index, const std::string& name, const EntryKind& kind,
                         int rootFd, const std::string& root, const std::string& path, uint64_t& budget) {
    // An entry that cleans to the target folder itself has nothing to make.
    if (path == root) return {};
    std::vector<std::string> parts;
    // Splits the part after "root/"; for root "/t" and path "/t/a/b.txt" this gives "a" then
    // "b.txt", and stops once `at` passes the end.
    for (size_t at = root.size() + 1; at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    // A file's last part is its own name, so only the parts before it are folders; a file's parent
    // folders are made 0755, while a folder entry's own perm is used for every folder it makes.
    size_t folders = kind.dir ? parts.size() : parts.size() - 1;
    auto dir = openFolders(rootFd, parts, folders, kind.dir ? kind.perm : 0755, root);
    if (!dir.Ok()) return dir.Err();
    Fd held{*dir};
    if (kind.dir) return {};
    return extractFile(za, index, name, held.fd, parts.back(), path, kind.perm, budget);
}

}  // namespace

errs::Error Unzip(const std::string& archive, const std::string& directory, const UnzipLimits& limits) {
    // Opening first gives a missing or unreadable archive an errno-based error instead of
    // libzip's.
    int probe = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) return PathError("open", archive, errno);
    ::close(probe);
    int code = 0;
    // zip_discard closes the read-only archive without writing anything back.
    std::unique_ptr<zip_t, void (*)(zip_t*)> za(zip_open(archive.c_str(), ZIP_RDONLY, &code), zip_discard);
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, code);
        std::string why = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return errs::Error("open " + archive + ": " + why);
    }
    if (auto err = MkdirAll(directory, 0755); err.Failed()) return err;
    const std::string root = absolute(directory);
    Fd rootFd{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (rootFd.fd < 0) return PathError("open", directory, errno);

    // A negative count (libzip's error value) skips the limit and the loop, so such an archive
    // extracts nothing and reports success.
    zip_int64_t count = zip_get_num_entries(za.get(), 0);
    // The entry limit is checked before anything is written, so an archive over it leaves no
    // entries behind.
    if (count > 0 && static_cast<uint64_t>(count) > limits.maxEntries)
        return errs::Error("zip exceeds the extraction entry limit: " + std::to_string(count) + " entries");
    uint64_t budget = limits.maxBytes;
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_GUESS);
        if (!raw) return errs::Error("read zip entry name: " + zipError(za.get()));
        std::string name = raw;
        std::string path = absolute(directory + "/" + name);
        // Comparing with root plus a slash keeps a sibling such as "/t2/x" from passing for root
        // "/t", while an entry that cleans to the root itself is let through.
        if (path != root && path.compare(0, root.size() + 1, root + "/") != 0)
            return errs::Error("illegal file path in zip: " + name);

        EntryKind kind = entryKind(za.get(), index, name);
        if (kind.symlink) {
            logger::GlobalLogger().Warn("skipping symbolic link in zip", {logger::String("name", name)});
            continue;
        }
        // The first failing entry stops the extraction; entries already written stay on disk.
        if (auto err = extractEntry(za.get(), index, name, kind, rootFd.fd, root, path, budget); err.Failed())
            return err;
    }
    return {};
}

}  // namespace file_util
