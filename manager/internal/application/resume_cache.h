// The resumable downloader's cache entry: the normalised request, the entry's folder and key, its lock
// and its metadata. Used by resume_download.cpp and its tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/application/resume_download.h"
#include "pkg/errs/error.h"
#include "pkg/http_util/http_client.h"
#include "pkg/sigguard/sig_guard.h"

namespace application::resume {

inline constexpr const char* kLockFile = "download.lock";
inline constexpr const char* kPartFile = "payload.part";
inline constexpr const char* kMetadataFile = "metadata.json";

// A request with its texts normalised and its URL split.
struct normalizedDownload {
    ResumeDownloadRequest req;
    http_util::URLParts url;
};

// Trims the texts, fills the defaults, checks the URL (http or https with a host) and makes the
// destination absolute. The errors are the ones the user reads.
errs::Result<normalizedDownload> normalizeDownloadRequest(const ResumeDownloadRequest& in);
// The bare last element of `name`, with every ".." made "_"; "" when nothing usable is left.
std::string sanitizeDownloadFilename(std::string_view name);
// The last element of `path` (trailing slashes ignored); "" for an empty path or "/".
std::string pathBase(std::string_view path);
// `segment` with / \ : * ? " < > | made "_"; "default" when blank.
std::string sanitizePathSegment(std::string_view segment);
// SHA-256 (64 lower-case hex digits) of the download's identity lines.
std::string buildResumeCacheKey(const normalizedDownload& d);
// $HOME/.cache/modelscope/cli-downloads/<source>/<key>; fails when HOME is unset or blank.
errs::Result<std::string> buildResumeCacheDir(const normalizedDownload& d);

// The lock file of a cache entry, held open while this process works on the entry. SIGINT, SIGTERM, SIGHUP,
// SIGQUIT or SIGPIPE meanwhile removes it before ending the process: the entry stays for the next run to
// resume. The signal step exists before the file and goes only after it, so no moment leaves the file
// behind.
class cacheLock {
  public:
    // Registers the signal step for `path`; Make creates the file.
    explicit cacheLock(std::string path);
    ~cacheLock();  // releases a lock not yet released, ignoring errors
    cacheLock(const cacheLock&) = delete;
    cacheLock& operator=(const cacheLock&) = delete;

    // Creates the file exclusively, holding `text`; 0, or the errno of the failure (EEXIST: held).
    int Make(const std::string& text);
    // Removes the file (already gone is fine) and closes the handle; a failed close is reported first.
    errs::Error Release();

  private:
    static void removeOnSignal(const void* self);

    std::string path_;
    std::atomic<int> fd_{-1};  // the signal step removes the file only while this names it
    std::unique_ptr<sigguard::Guard> guard_;
};

// Creates `dir`/download.lock exclusively; an existing lock fails at once and is never judged stale.
errs::Result<std::unique_ptr<cacheLock>> acquireCacheLock(const std::string& dir);

// What metadata.json keeps about an entry.
struct resumeDownloadMetadata {
    int64_t version = 1;
    std::string source, resourceType, url, urlScheme, urlHost, urlPath, filename;
    std::string etag, lastModified;    // of the reply that started or resumed the data
    int64_t totalSize = 0;             // 0 when unknown
    int64_t downloaded = 0;            // bytes in payload.part as last recorded
    std::string createdAt, updatedAt;  // RFC 3339 texts
};

// The entry's metadata; nothing when the file is missing or does not decode.
std::optional<resumeDownloadMetadata> readResumeMetadata(const std::string& dir);
// New metadata for `d` from the reply `headers`, keeping `previous`'s creation time when it has one.
resumeDownloadMetadata buildResumeMetadata(const normalizedDownload& d,
                                           const std::optional<resumeDownloadMetadata>& previous,
                                           const http_util::HeaderMap& headers, int64_t total,
                                           int64_t downloaded);
// Writes metadata.json (two-space JSON, no trailing newline, 0644), making `dir` when missing.
errs::Error writeResumeMetadata(const std::string& dir, const resumeDownloadMetadata& meta);
// Records `count` as downloaded in the existing metadata; does nothing when it cannot be read.
void updateResumeDownloaded(const std::string& dir, int64_t count);

// The first value of header `name`, trimmed; "" when absent.
std::string headerValue(const http_util::HeaderMap& headers, std::string_view name);
// The total after the last "/" of a Content-Range value; 0 for "*" or anything unreadable.
int64_t parseContentRangeTotal(std::string_view value);
// The Content-Range total when above 0, else Content-Length + `offset`, else 0.
int64_t resolveTotalSize(const http_util::HeaderMap& headers, int64_t offset);
// A non-negative decimal integer, or nothing.
std::optional<int64_t> parseSize(std::string_view text);

// `when` in local time as RFC 3339 with the zone offset ("Z" for UTC); `fraction` adds the sub-second
// digits that are not zero.
std::string rfc3339(std::chrono::system_clock::time_point when, bool fraction);

}  // namespace application::resume
