// JSON text, whole-file reads and writes with fixed modes, folder listing, lexical path cleaning and Exists.
#include "pkg/file_util/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "pkg/sigguard/sig_guard.h"

namespace file_util {

namespace fs = std::filesystem;

std::string EncodeJson(const nlohmann::ordered_json& value, const JsonStyle& style) {
    std::string text = value.dump(style.indent > 0 ? style.indent : -1, ' ', false,
                                  nlohmann::ordered_json::error_handler_t::replace);
    if (style.escapeHtml) {
        // These characters only ever appear inside strings, so a plain substitution is exact.
        std::string escaped;
        escaped.reserve(text.size());
        for (char c : text) {
            switch (c) {
                case '<':
                    escaped += "\\u003c";
                    break;
                case '>':
                    escaped += "\\u003e";
                    break;
                case '&':
                    escaped += "\\u0026";
                    break;
                default:
                    escaped += c;
            }
        }
        text = std::move(escaped);
    }
    if (style.trailingNewline) text += '\n';
    return text;
}

size_t NameMax(const std::string& dir) {
    fs::path at = dir.empty() ? fs::path(".") : fs::path(dir);
    for (;;) {
        errno = 0;
        long max = ::pathconf(at.c_str(), _PC_NAME_MAX);
        if (max > 0) return static_cast<size_t>(max);
        if (errno != ENOENT || !at.has_relative_path()) return NAME_MAX;
        at = at.parent_path();
        if (at.empty()) at = ".";
    }
}

std::string TempName(std::string_view prefix, std::string_view name, std::string_view suffix,
                     size_t nameMax) {
    const size_t fixed = prefix.size() + suffix.size();
    if (fixed + name.size() > nameMax) {
        size_t keep = nameMax > fixed ? nameMax - fixed : 0;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name = name.substr(0, keep);
    }
    return std::string(prefix) + std::string(name) + std::string(suffix);
}

errs::Error PathError(std::string_view op, std::string_view path, int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return errs::Error(std::string(op) + " " + std::string(path) + ": " + reason);
}

namespace {

// "<op> <path>: is a directory" for a folder, else "<op> <path>: not a regular file (<kind>)".
errs::Error notRegular(std::string_view op, const std::string& path, mode_t mode) {
    if (S_ISDIR(mode)) return PathError(op, path, EISDIR);
    const char* kind = S_ISCHR(mode)    ? "character device"
                       : S_ISBLK(mode)  ? "block device"
                       : S_ISFIFO(mode) ? "FIFO"
                       : S_ISSOCK(mode) ? "socket"
                       : S_ISLNK(mode)  ? "symbolic link"
                                        : "unknown type";
    return errs::Error(std::string(op) + " " + path + ": not a regular file (" + kind + ")");
}

// Fills `st` for `fd`; an error when it is no regular file.
errs::Error statRegular(int fd, std::string_view op, const std::string& path, struct stat& st) {
    if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
    return S_ISREG(st.st_mode) ? errs::Error() : notRegular(op, path, st.st_mode);
}

}  // namespace

namespace {

// Reads `fd` to its end, and closes it; a text longer than `maxBytes` is an error.
errs::Result<std::string> readToEnd(int fd, const std::string& path, size_t maxBytes) {
    std::string out;
    char buf[16 * 1024];
    for (;;) {
        // One byte past the bound tells a longer file from one of exactly that length.
        const size_t room = maxBytes - std::min(maxBytes, out.size());
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, room == SIZE_MAX ? room : room + 1));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return PathError("read", path, err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > maxBytes) {
            ::close(fd);
            return errs::Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

errs::Result<std::string> ReadFile(const std::string& path) {
    // Checked before the open, which may have effects on a device, and again after it, as the name may
    // change between. O_NONBLOCK: a FIFO never holds the open.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return notRegular("read", path, st.st_mode);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return PathError("open", path, errno);
    if (auto err = statRegular(fd, "read", path, st); err.Failed()) {
        ::close(fd);
        return err;
    }
    return readToEnd(fd, path, SIZE_MAX);
}

errs::Result<std::string> ReadNamedFile(const std::string& path, size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return PathError("open", path, errno);
    return readToEnd(fd, path, maxBytes);
}

namespace {

// False with errno set when a write fails.
bool writeAll(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Opens `path` truncated, writes `data` and closes it.
errs::Error writeFile(const std::string& path, std::string_view data, mode_t mode, int extraFlags) {
    int accmode = (extraFlags & O_RDWR) ? 0 : O_WRONLY;
    // O_NONBLOCK: a FIFO under the name fails the open instead of holding it.
    int fd = ::open(path.c_str(),
                    accmode | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extraFlags, mode);
    if (fd < 0) return PathError("open", path, errno);
    if (!writeAll(fd, data)) {
        int err = errno;
        ::close(fd);
        return PathError("write", path, err);
    }
    if (::close(fd) != 0) return PathError("close", path, errno);
    return {};
}

// The folder refuses a new file or a rename over this one, while the file itself may be writable.
bool folderRefuses(int err) {
    return err == EACCES || err == EPERM || err == EROFS || err == EBUSY || err == EXDEV;
}

// A temporary file a handled signal removes: its name, filled in by mkostemp, and whether it is ours yet.
struct TempOnSignal {
    std::vector<char> name;
    volatile sig_atomic_t made = 0;
};

void removeTempOnSignal(const void* arg) {
    const auto* temp = static_cast<const TempOnSignal*>(arg);
    if (temp->made) ::unlink(temp->name.data());
}

// Writes `data` to a new temporary file next to `target` and renames it over `target`. `failedErrno` is
// set when a step fails.
errs::Error renameOver(const std::string& target, std::string_view data, mode_t mode, const struct stat* old,
                       int& failedErrno) {
    std::string dir = fs::path(target).parent_path().string();
    const std::string folder = dir.empty() ? "." : dir;
    std::string tmpl =
        (fs::path(folder) / TempName(".", fs::path(target).filename().string(), ".XXXXXX", NameMax(folder)))
            .string();
    TempOnSignal temp;
    temp.name.assign(tmpl.begin(), tmpl.end());
    temp.name.push_back('\0');
    // A signal while the file is written removes it: the next run would never know it.
    sigguard::Guard guard(removeTempOnSignal, &temp);
    int fd = ::mkostemp(temp.name.data(), O_CLOEXEC);
    if (fd < 0) {
        failedErrno = errno;
        return PathError("open", target, failedErrno);
    }
    temp.made = 1;
    const char* tmp = temp.name.data();
    auto removeTemp = [&] {
        ::unlink(tmp);
        temp.made = 0;
    };
    auto fail = [&](const char* op) {
        failedErrno = errno;
        ::close(fd);
        removeTemp();
        return PathError(op, target, failedErrno);
    };
    if (!writeAll(fd, data)) return fail("write");
    // The owner first: a change of owner may clear set-id bits that the mode then sets.
    if (old && ::geteuid() == 0) (void)::fchown(fd, old->st_uid, old->st_gid);
    if (::fchmod(fd, mode) != 0) return fail("chmod");
    if (::fsync(fd) != 0) return fail("sync");
    if (::close(fd) != 0) {
        failedErrno = errno;
        removeTemp();
        return PathError("close", target, failedErrno);
    }
    if (::rename(tmp, target.c_str()) != 0) {
        failedErrno = errno;
        removeTemp();
        return PathError("rename", target, failedErrno);
    }
    temp.made = 0;  // the name is the target's now
    if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// Rewrites the regular file `path` in place. The new length is reserved before a byte changes, so a disk
// too full for it leaves the old text whole. A forced mode is set first, so that a secret is never written
// under a wider one, and the old mode comes back when the rewrite fails.
errs::Error rewriteInPlace(const std::string& path, std::string_view data, std::optional<mode_t> forcedMode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return PathError("open", path, errno);
    struct stat st {};
    if (auto err = statRegular(fd, "replace", path, st); err.Failed()) {
        ::close(fd);
        return err;
    }
    const mode_t oldMode = st.st_mode & 07777;
    const bool changeMode = forcedMode && *forcedMode != oldMode;
    auto fail = [&](const char* op, int err) {
        if (changeMode) (void)::fchmod(fd, oldMode);
        ::close(fd);
        return PathError(op, path, err);
    };
    if (changeMode && ::fchmod(fd, *forcedMode) != 0) return fail("chmod", errno);
    if (!data.empty()) {
        int err = ::posix_fallocate(fd, 0, static_cast<off_t>(data.size()));
        // Without fallocate support the write still goes ahead, as it did before.
        if (err != 0 && err != EOPNOTSUPP && err != EINVAL) return fail("write", err);
    }
    if (!writeAll(fd, data)) return fail("write", errno);
    if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) return fail("write", errno);
    if (::fsync(fd) != 0) return fail("sync", errno);
    if (::close(fd) != 0) return PathError("close", path, errno);
    return {};
}

}  // namespace

errs::Error WriteFile(const std::string& path, std::string_view data, mode_t mode, int extraFlags) {
    return writeFile(path, data, mode, extraFlags);
}

std::string ResolveLink(const std::string& path) {
    std::string cur = path;
    // As many hops as the kernel follows; a longer chain is left for the open to refuse.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(cur, ec)) return cur;
        fs::path to = fs::read_symlink(cur, ec);
        if (ec) return cur;
        cur = to.is_absolute() ? to.string() : (fs::path(cur).parent_path() / to).string();
    }
    return cur;
}

namespace {

errs::Error replaceFile(const std::string& path, std::string_view data, mode_t mode, bool inPlaceFallback,
                        bool forceMode) {
    if (auto err = CheckReplaceable(path); err.Failed()) return err;
    std::string target = ResolveLink(path);
    struct stat old {};
    bool existed = ::stat(target.c_str(), &old) == 0;
    mode_t newMode = existed && !forceMode ? (old.st_mode & 07777) : mode;
    int failedErrno = 0;
    errs::Error err = renameOver(target, data, newMode, existed ? &old : nullptr, failedErrno);
    if (err.Failed() && inPlaceFallback && folderRefuses(failedErrno))
        return rewriteInPlace(target, data, forceMode ? std::optional<mode_t>(mode) : std::nullopt);
    return err;
}

}  // namespace

errs::Error CheckReplaceable(const std::string& path) {
    std::string target = ResolveLink(path);
    std::error_code ec;
    if (fs::is_symlink(target, ec)) return PathError("open", path, ELOOP);
    struct stat st {};
    // A rename would put a file in place of a device, FIFO or socket, and a rewrite would open it.
    if (::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return notRegular("replace", target, st.st_mode);
        return {};
    }
    // A link's missing target is made, but never the folder it goes in: the write would fail there.
    if (target != path) {
        const std::string folder = fs::path(target).parent_path().string();
        if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0) return PathError("open", target, errno);
        if (!S_ISDIR(st.st_mode)) return PathError("open", target, ENOTDIR);
    }
    return {};
}

errs::Error ReplaceFile(const std::string& path, std::string_view data, mode_t mode, bool inPlaceFallback) {
    return replaceFile(path, data, mode, inPlaceFallback, /*forceMode=*/false);
}

errs::Error ReplaceFileForcingMode(const std::string& path, std::string_view data, mode_t mode,
                                   bool inPlaceFallback) {
    return replaceFile(path, data, mode, inPlaceFallback, /*forceMode=*/true);
}

errs::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());  // glibc opens it close-on-exec
    if (dir == nullptr) return PathError("open", path, errno);
    std::vector<DirEntry> out;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            isDir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back({std::move(name), isDir});
        errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return PathError("readdirent", path, err);
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

errs::Error MkdirAll(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return PathError("mkdir", path, ENOTDIR);
    }
    std::string clean = CleanPath(path);
    auto slash = clean.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto err = MkdirAll(clean.substr(0, slash), mode); err.Failed()) return err;
    }
    if (::mkdir(clean.c_str(), mode) != 0) {
        int err = errno;
        // Someone else may have made it meanwhile.
        if (::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return PathError("mkdir", clean, err);
    }
    return {};
}

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);  // a relative path may climb above its start
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

errs::Result<std::string> Abs(std::string_view path) {
    if (!path.empty() && path.front() == '/') return CleanPath(path);
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return PathError("getwd", ".", errno);
        buf.resize(buf.size() * 2);
    }
    return CleanPath(std::string(buf.data()) + "/" + std::string(path));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    if (dir.empty() && name.empty()) return "";
    if (dir.empty()) return CleanPath(name);
    if (name.empty()) return CleanPath(dir);
    return CleanPath(std::string(dir) + "/" + std::string(name));
}

std::string BaseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return ".";
    if (path == "/") return "/";
    auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace file_util
