// The resumable downloader's cache entry: normalisation, folder and key, lock and metadata.
#include "internal/application/resume_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "internal/platform/platform.h"
#include "pkg/convert/convert.h"
#include "pkg/file_util/file_util.h"
#include "pkg/strutil/strutil.h"
#include "pkg/timefmt/rfc3339.h"

namespace application::resume {
namespace {

using strutil::TrimSpace;

// Each search resumes after the inserted text, so the replacement is never rescanned: "a...b" with
// ".." → "_" finds ".." at 1, giving "a_.b"; the next search starts at 2 and finds nothing.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Text that is empty or only whitespace gives the fallback.
std::string orDefault(std::string_view text, const char* fallback) {
    std::string t = TrimSpace(text);
    return t.empty() ? fallback : t;
}

// Keeps the sub-second digits; used for updatedAt.
std::string now() { return rfc3339(std::chrono::system_clock::now(), true); }

// Go's zero time, which an entry written without a creation time holds.
bool isZeroTime(const std::string& text) { return text.empty() || text.rfind("0001-01-01T00:00:00", 0) == 0; }

// True when JSON text holds `text` as it is: JSON strings are UTF-8, and EncodeJson replaces what is not.
bool jsonKeeps(const std::string& text) {
    // The strict handler makes dump throw on bytes that are not UTF-8, such as a lone 0xff. The
    // dumped text itself is thrown away.
    try {
        (void)nlohmann::ordered_json(text).dump(-1, ' ', false,
                                                nlohmann::ordered_json::error_handler_t::strict);
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// Two lower-case digits per byte, high nibble first: 0x41 gives "41" and 0xff gives "ff".
std::string toHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xf];
    }
    return out;
}

// Accepts only the lower-case digits toHex writes. An odd length or any other character gives
// nothing, and an empty input gives an empty string.
std::optional<std::string> fromHex(std::string_view hex) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// A reply's header value, which may hold any bytes, stored so that it reads back byte for byte: as text
// under `key`, and, when JSON cannot hold it (it is no UTF-8), its bytes in hex under `key`_hex too.
void putHeaderValue(nlohmann::ordered_json& j, const std::string& key, const std::string& value) {
    // The text is always written; the hex copy is added only when the text would not survive JSON.
    j[key] = value;
    if (!jsonKeeps(value)) j[key + "_hex"] = toHex(value);
}

void readHeaderValue(const nlohmann::ordered_json& j, const std::string& key, std::string& value) {
    convert::Field(j, key, value);
    std::string hex;
    convert::Field(j, key + "_hex", hex);
    // A present, well-formed _hex field replaces the text. An empty hex field would decode to "",
    // so it is checked for so that the text stands.
    if (auto bytes = fromHex(hex); bytes && !hex.empty()) value = std::move(*bytes);
}

// ordered_json keeps insertion order, so metadata.json lists its keys in this order.
nlohmann::ordered_json toJson(const resumeDownloadMetadata& m) {
    nlohmann::ordered_json j = {
        {"version", m.version},  {"source", m.source},        {"resource_type", m.resourceType},
        {"url", m.url},          {"url_scheme", m.urlScheme}, {"url_host", m.urlHost},
        {"url_path", m.urlPath}, {"filename", m.filename}};
    putHeaderValue(j, "etag", m.etag);
    putHeaderValue(j, "last_modified", m.lastModified);
    j["total_size"] = m.totalSize;
    j["downloaded"] = m.downloaded;
    j["created_at"] = m.createdAt;
    j["updated_at"] = m.updatedAt;
    return j;
}

// Reads the same keys toJson writes, the header values through readHeaderValue so that their hex
// copies win.
resumeDownloadMetadata fromJson(const nlohmann::ordered_json& j) {
    resumeDownloadMetadata m;
    convert::Field(j, "version", m.version);
    convert::Field(j, "source", m.source);
    convert::Field(j, "resource_type", m.resourceType);
    convert::Field(j, "url", m.url);
    convert::Field(j, "url_scheme", m.urlScheme);
    convert::Field(j, "url_host", m.urlHost);
    convert::Field(j, "url_path", m.urlPath);
    convert::Field(j, "filename", m.filename);
    readHeaderValue(j, "etag", m.etag);
    readHeaderValue(j, "last_modified", m.lastModified);
    convert::Field(j, "total_size", m.totalSize);
    convert::Field(j, "downloaded", m.downloaded);
    convert::Field(j, "created_at", m.createdAt);
    convert::Field(j, "updated_at", m.updatedAt);
    return m;
}

}  // namespace

std::string sanitizeDownloadFilename(std::string_view name) {
    std::string t = TrimSpace(name);
    // A NUL would cut the paths built from the name (the temporary and the final file becoming one);
    // no control character belongs in a file name.
    for (char& c : t)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    // A name that is blank after trimming gives "".
    if (t.empty()) return "";
    // Traced: "  ../x..y  " trims to "../x..y", which stays as it is after cleaning; its base is
    // "x..y", and the replacement below gives "x_y".
    std::string base = file_util::BaseName(file_util::CleanPath(t));
    // "." comes from inputs such as "./", and "/" from "/" or "///".
    if (base == "." || base == "/") return "";
    return replaceAll(base, "..", "_");
}

std::string pathBase(std::string_view path) {
    std::string t = TrimSpace(path);
    if (t.empty() || t == "/") return "";
    return file_util::BaseName(t);
}

// Keeps the entry to one folder level: "hub:main" gives "hub_main" and "a/b" gives "a_b".
std::string sanitizePathSegment(std::string_view segment) {
    std::string s = orDefault(segment, "default");
    for (char& c : s) {
        if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
    }
    return s;
}

errs::Result<normalizedDownload> normalizeDownloadRequest(const ResumeDownloadRequest& in) {
    // d starts as a copy of the input; the fields below are overwritten, and the rest, such as
    // ExtraFields, Cancel and Progress, stay as given.
    normalizedDownload d{in, {}};
    ResumeDownloadRequest& r = d.req;
    r.URL = TrimSpace(in.URL);
    if (r.URL.empty()) return errs::Error("下载地址不能为空");
    auto parts = http_util::ParseURL(r.URL);
    if (!parts.Ok()) return errs::Error::Wrap("下载地址无效", parts.Err());
    if (parts->Scheme.empty() || parts->Host.empty())
        return errs::Error(fmt::format("下载地址必须包含 scheme 和 host: {}", r.URL));
    // Anything else (file:, ftp:, ...) would read what the address names instead of downloading it.
    if (parts->Scheme != "http" && parts->Scheme != "https")
        return errs::Error(fmt::format("下载地址仅支持 http 或 https: {}", r.URL));
    d.url = *parts;

    r.FileName = sanitizeDownloadFilename(in.FileName);
    if (r.FileName.empty()) r.FileName = sanitizeDownloadFilename(pathBase(d.url.Path));
    if (r.FileName.empty()) r.FileName = "download.zip";
    // A blank destination becomes the current directory, made absolute.
    auto dest = file_util::Abs(orDefault(in.DestDir, "."));
    if (!dest.Ok()) return errs::Error::Wrap("下载目标目录无效", dest.Err());
    r.DestDir = *dest;
    r.Source = orDefault(in.Source, "default");
    r.ResourceType = orDefault(in.ResourceType, "file");
    r.BearerToken = TrimSpace(in.BearerToken);
    return d;
}

// Builds one trimmed name=value line per identity field, in a fixed order followed by the extra
// fields, and hashes the text. The query string and the bearer token are not among the lines, so
// requests that differ only there share an entry.
std::string buildResumeCacheKey(const normalizedDownload& d) {
    std::string text;
    auto line = [&text](std::string_view name, std::string_view value) {
        text += fmt::format("{}={}\n", name, TrimSpace(value));
    };
    line("source", d.req.Source);
    line("resource_type", d.req.ResourceType);
    line("filename", d.req.FileName);
    line("url_scheme", d.url.Scheme);
    line("url_host", d.url.Host);
    line("url_path", d.url.EscapedPath);
    // std::map orders its names byte by byte (char_traits compares as unsigned char).
    for (const auto& [name, value] : d.req.ExtraFields) line("field." + name, value);
    auto digest = platform::Sha256Str(text);
    // A digest failure gives "", which buildResumeCacheDir rejects.
    return digest.Ok() ? *digest : std::string();
}

errs::Result<std::string> buildResumeCacheDir(const normalizedDownload& d) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
        return errs::Error::Wrap("获取用户 Home 目录失败", errs::Error("$HOME is not defined"));
    // A HOME of only spaces passes the check above but is caught here.
    if (TrimSpace(home).empty()) return errs::Error("用户 Home 目录为空");
    // Without a key the entry would be the source's folder, which a completed download removes whole.
    std::string key = buildResumeCacheKey(d);
    if (key.empty()) return errs::Error("sha256 digest failed");
    // CleanPath drops doubled separators, so a HOME of "/home/u/" still yields one "/" before
    // ".cache".
    return file_util::CleanPath(fmt::format("{}/.cache/modelscope/cli-downloads/{}/{}", home,
                                            sanitizePathSegment(d.req.Source), key));
}

// The guard is registered here, before Make can create the file, which gives the ordering the
// class comment relies on.
cacheLock::cacheLock(std::string path)
    : path_(std::move(path)), guard_(std::make_unique<sigguard::Guard>(removeOnSignal, this)) {}

cacheLock::~cacheLock() { (void)Release(); }

// Runs as the signal step, so it touches only the atomic descriptor and makes only stat and unlink
// calls.
void cacheLock::removeOnSignal(const void* self) {
    const auto* lock = static_cast<const cacheLock*>(self);
    const int fd = lock->fd_.load();
    // Only the file this run made: once it has removed its own, the name may be another run's lock.
    struct stat held {
    }, named{};
    // Device and inode of the open descriptor must match what the name now points to. A lock that
    // another run created at the same path after this one was removed has a different inode and is
    // left alone.
    if (fd >= 0 && ::fstat(fd, &held) == 0 && ::lstat(lock->path_.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev)
        ::unlink(lock->path_.c_str());
}

// Every signal is blocked across the open and the store into fd_, so the signal step sees either
// -1 with no file made, or the descriptor of the file it finds.
int cacheLock::Make(const std::string& text) {
    // A signal waits while the file is made and noted: it finds the file missing or known.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // errno is captured before pthread_sigmask runs, since that call may change it.
    const int err = fd < 0 ? errno : 0;
    fd_.store(fd);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // The content only tells a person who holds the lock; the file's existence is the lock.
    if (fd >= 0) (void)!::write(fd, text.data(), text.size());
    return err;
}

// With no file held, because Make failed or the lock was already released, only the guard is
// dropped, so a second call returns no error.
errs::Error cacheLock::Release() {
    const int fd = fd_.load();
    if (fd < 0) {
        guard_.reset();
        return {};
    }
    // Removed while the signal step still stands; the step then finds the name gone, or another run's.
    errs::Error removeErr;
    // A name already gone counts as removed.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
        removeErr = file_util::PathError("remove", path_, errno);
    // fd_ is cleared before the guard goes and before the close, so the signal step never stats a
    // closed or reused descriptor.
    fd_.store(-1);
    guard_.reset();
    errs::Error closeErr;
    if (::close(fd) != 0) closeErr = file_util::PathError("close", path_, errno);
    // When both fail, the close error is returned and the remove error is dropped.
    return closeErr.Failed() ? closeErr : removeErr;
}

// The lock text holds the process id and a creation time in whole seconds.
errs::Result<std::unique_ptr<cacheLock>> acquireCacheLock(const std::string& dir) {
    std::string path = dir + "/" + kLockFile;
    auto lock = std::make_unique<cacheLock>(path);
    const std::string text =
        fmt::format("pid={}\ncreated_at={}\n", ::getpid(), rfc3339(std::chrono::system_clock::now(), false));
    // On failure the unique_ptr is dropped; its destructor's Release sees -1 and only removes the
    // guard.
    if (int err = lock->Make(text); err != 0) {
        if (err == EEXIST)
            return errs::Error(fmt::format("下载任务正在运行或上次异常退出，锁文件仍存在: {}", path));
        return errs::Error::Wrap("创建下载锁失败", file_util::PathError("open", path, err));
    }
    return lock;
}

// A missing file, unreadable JSON, or JSON that is not an object (such as an array) all give
// nothing, which callers treat as no previous entry.
std::optional<resumeDownloadMetadata> readResumeMetadata(const std::string& dir) {
    auto text = file_util::ReadFile(dir + "/" + kMetadataFile);
    if (!text.Ok()) return std::nullopt;
    try {
        auto j = nlohmann::ordered_json::parse(*text);
        if (!j.is_object()) return std::nullopt;
        return fromJson(j);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

resumeDownloadMetadata buildResumeMetadata(const normalizedDownload& d,
                                           const std::optional<resumeDownloadMetadata>& previous,
                                           const http_util::HeaderMap& headers, int64_t total,
                                           int64_t downloaded) {
    resumeDownloadMetadata m;
    m.source = d.req.Source;
    m.resourceType = d.req.ResourceType;
    m.url = d.req.URL;
    m.urlScheme = d.url.Scheme;
    m.urlHost = d.url.Host;
    m.urlPath = d.url.EscapedPath;
    m.filename = d.req.FileName;
    // ETag and Last-Modified come from the current reply, not from previous, so the next resume is
    // checked against the server's latest answer.
    m.etag = headerValue(headers, "ETag");
    m.lastModified = headerValue(headers, "Last-Modified");
    m.totalSize = total;
    m.downloaded = downloaded;
    m.updatedAt = now();
    // The creation time is kept only from previous metadata with a real time; otherwise it equals
    // updatedAt. version keeps its default of 1.
    m.createdAt = previous && !isZeroTime(previous->createdAt) ? previous->createdAt : m.updatedAt;
    return m;
}

errs::Error writeResumeMetadata(const std::string& dir, const resumeDownloadMetadata& meta) {
    if (auto err = file_util::MkdirAll(dir, 0755); err.Failed()) return err;
    return file_util::WriteFile(dir + "/" + kMetadataFile,
                                file_util::EncodeJson(toJson(meta), {.trailingNewline = false}), 0644,
                                O_NOFOLLOW);
}

// Reads, changes and rewrites the file, ignoring a write failure. When there is no readable
// metadata, no file is created.
void updateResumeDownloaded(const std::string& dir, int64_t count) {
    auto meta = readResumeMetadata(dir);
    if (!meta) return;
    meta->downloaded = count;
    meta->updatedAt = now();
    (void)writeResumeMetadata(dir, *meta);
}

std::string headerValue(const http_util::HeaderMap& headers, std::string_view name) {
    // The name is canonicalised before lookup; when a header repeats, only its first value is
    // used.
    auto it = headers.find(http_util::CanonicalHeaderKey(name));
    if (it == headers.end() || it->second.empty()) return "";
    return TrimSpace(it->second.front());
}

// The whole text must be decimal digits: "12a" stops short of the end, and a leading "+" or space
// fails. "-5" parses but is negative, and an overflow reports an error; all of these give nothing.
std::optional<int64_t> parseSize(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
    return n;
}

int64_t parseContentRangeTotal(std::string_view value) {
    std::string v = TrimSpace(value);
    size_t slash = v.rfind('/');
    if (slash == std::string::npos) return 0;
    return parseSize(TrimSpace(std::string_view(v).substr(slash + 1))).value_or(0);
}

// With no usable Content-Range, resuming at offset 500 with Content-Length 1500 gives 2000.
int64_t resolveTotalSize(const http_util::HeaderMap& headers, int64_t offset) {
    if (int64_t total = parseContentRangeTotal(headerValue(headers, "Content-Range")); total > 0)
        return total;
    if (auto length = parseSize(headerValue(headers, "Content-Length"))) return *length + offset;
    return 0;
}

std::string rfc3339(std::chrono::system_clock::time_point when, bool fraction) {
    // Without the fraction the time is floored to whole seconds, so no sub-second digits are
    // printed.
    if (!fraction) when = std::chrono::floor<std::chrono::seconds>(when);
    return timefmt::FormatRFC3339({when, timefmt::LocalOffsetSeconds(when)});
}

}  // namespace application::resume
