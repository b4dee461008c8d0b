// File helpers of the manager: the one JSON text writer, file writes with fixed modes, folder listing,
// Exists and Unzip.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"

namespace file_util {

// How JSON text is laid out.
struct JsonStyle {
    int indent = 2;           // spaces per level
    bool escapeHtml = false;  // write "<", ">" and "&" as \u003c, \u003e and \u0026
    bool trailingNewline = true;
};

// The JSON text of `value` in `style`; invalid UTF-8 in texts becomes U+FFFD. Never throws.
std::string EncodeJson(const nlohmann::ordered_json& value, const JsonStyle& style = {});

// The length of EncodeJson(value, style), found without making the text.
size_t EncodedJsonSize(const nlohmann::ordered_json& value, const JsonStyle& style = {});

// The longest file name the folder `dir` takes (its nearest existing parent's when it is missing);
// NAME_MAX when the system cannot say.
size_t NameMax(const std::string& dir);

// `prefix` + `name` + `suffix`, with `name` cut short (at a UTF-8 character's start) where the whole would
// be longer than `nameMax`: a temporary name made for a file fits wherever the file's own name fits.
std::string TempName(std::string_view prefix, std::string_view name, std::string_view suffix, size_t nameMax);

// "<op> <path>: <reason>" for the errno value `err`, with the reason in lower case.
errs::Error PathError(std::string_view op, std::string_view path, int err);

// The whole content of the regular file `path`. Anything else is refused unopened and unwaited for: "read
// <path>: not a regular file (<kind>)", or "read <path>: is a directory"; open and read failures are
// PathError texts.
errs::Result<std::string> ReadFile(const std::string& path);

// At most `maxBytes` of the file the user named at `path`, whatever its kind: a pipe (/dev/stdin,
// "<(...)"), a FIFO (its open waits for a writer) or a device, since reading what was named is the point.
// More fails with "read <path>: larger than <maxBytes> bytes", a folder with "read <path>: is a
// directory". Files the manager owns or replaces are read with ReadFile.
errs::Result<std::string> ReadNamedFile(const std::string& path, size_t maxBytes);

// Writes `data` to `path`: a new file gets `mode` (less the umask), an existing one is truncated and
// keeps its mode. `extraFlags` are added to open(2) (O_RDWR, O_NOFOLLOW). A FIFO fails the open, never
// holds it.
errs::Error WriteFile(const std::string& path, std::string_view data, mode_t mode, int extraFlags = 0);

// Replaces `path` with `data` so that a reader sees the old file or the whole new one: a temporary file in
// the same folder is written, synced and renamed over it. A new file gets `mode`; an existing one keeps its
// mode (and, for root, its owner); a symbolic link stays and its target (ResolveLink) is written, created
// when missing. With `inPlaceFallback`, when the folder takes no new file or refuses the rename (a
// bind-mounted file, a read-only folder holding a writable file), the file is rewritten in place instead,
// its new length reserved first. A target that exists and is no regular file (a device, FIFO, socket or
// folder) is refused and left as it is: "replace <target>: not a regular file (<kind>)" or "replace <target>:
// is a directory". The mode is set on the new text only.
errs::Error ReplaceFile(const std::string& path, std::string_view data, mode_t mode,
                        bool inPlaceFallback = false);

// The refusal ReplaceFile(path, ...) would give before writing anything: a target (a link's, by
// ResolveLink) that exists and is no regular file, a link whose target's folder is missing, or a chain of
// links too long. None when it may go ahead.
errs::Error CheckReplaceable(const std::string& path);

// Like ReplaceFile, but the file always ends with `mode`, so a file that holds secrets never stays readable
// through a wider mode it had before. Rewritten in place, the file takes `mode` before the new text and
// gets its old mode back when the rewrite fails.
errs::Error ReplaceFileForcingMode(const std::string& path, std::string_view data, mode_t mode,
                                   bool inPlaceFallback = false);

// The file `path` names once its symbolic links are followed, whether or not that file exists yet (a
// relative link is taken from the link's folder); `path` itself when it is no link. ReplaceFile writes and
// LockFolderOf locks by this path.
std::string ResolveLink(const std::string& path);

// An exclusive advisory lock (flock) on the folder that holds a file, so that commands rewriting that file
// take turns: each reads, changes and writes it while holding the lock. Released when destroyed.
class FolderLock {
  public:
    FolderLock() = default;
    explicit FolderLock(int fd) : fd_(fd) {}
    ~FolderLock();
    FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_ = -1;
};

// Waits for the lock on the folder of `path` (a symbolic link's target folder, by ResolveLink). A folder that
// cannot be opened for reading gives a lock that holds nothing: the rewrite then goes ahead as it did
// unlocked.
FolderLock LockFolderOf(const std::string& path);

// Waits for the lock on the folder `dir` itself (followed when it is a link; "" is the current folder),
// with the same fallback as LockFolderOf.
FolderLock LockFolder(const std::string& dir);

// One entry of a folder, as the folder itself records it (a link is not followed).
struct DirEntry {
    std::string name;
    bool isDir = false;
};

// The entries of `path` but "." and "..", in byte order of their names; open and read failures are
// PathError texts.
errs::Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// Creates `path` and its missing parents with `mode` (less the umask); an existing directory is fine.
errs::Error MkdirAll(const std::string& path, mode_t mode);

// `path` made lexically clean: "." and ".." resolved, repeated and trailing "/" dropped ("" gives ".").
std::string CleanPath(std::string_view path);

// `path` made absolute against the current directory and cleaned; fails when that cannot be read.
errs::Result<std::string> Abs(std::string_view path);

// `dir` and `name` joined with "/" and cleaned; an empty element is left out, both empty give "".
std::string JoinPath(std::string_view dir, std::string_view name);

// The last element of `path` after trailing "/" are dropped: "" gives ".", only slashes give "/".
std::string BaseName(std::string_view path);

// True when information on `path` can be obtained; any failure, permission errors included, gives false.
bool Exists(const std::string& path);

// What one extraction may write at most: an archive that asks for more is refused where it passes a bound.
struct UnzipLimits {
    uint64_t maxBytes = uint64_t{64} << 30;  // bytes of all files together
    uint64_t maxEntries = 1000000;           // entries of the archive
};

// Extracts `archive` under `directory` (created 0755 with parents), within `limits` ("zip exceeds ..."); a
// file whose extraction fails is removed, not left cut. An entry that would land outside the
// directory stops the extraction with "illegal file path in zip: <name>"; entries already written stay.
// Every component of an entry's path is opened without following links, so a link already in the folder
// (sub -> ../elsewhere) fails the entry instead of leading it out. Symbolic-link entries are skipped, and
// only permission bits of the entries' modes are applied.
errs::Error Unzip(const std::string& archive, const std::string& directory, const UnzipLimits& limits = {});

}  // namespace file_util
