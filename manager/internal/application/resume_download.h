// The resumable downloader: one file over HTTP(S), continued across runs from a cache under $HOME.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "pkg/errs/error.h"
#include "pkg/http_util/http_client.h"

namespace application {

// Returns an error once the caller wants the copy stopped; checked before every read. Empty: never.
using CancelCheck = std::function<errs::Error()>;

// What to fetch and where; blanks around the texts are removed before use.
struct ResumeDownloadRequest {
    std::string URL;                                 // http or https only
    std::string FileName;                            // reduced to a bare name; empty: from the URL's path
    std::string DestDir;                             // empty: the current directory
    std::string Source;                              // empty: "default"; names the cache folder
    std::string ResourceType;                        // empty: "file"
    std::map<std::string, std::string> ExtraFields;  // belong to the download's identity
    std::string BearerToken;                         // sent as "Authorization: Bearer <token>" when set
    http_util::ProgressCallback Progress;            // optional; (bytes in the part file, total, percent)
    CancelCheck Cancel;                              // optional
};

// A completed download.
struct DownloadResult {
    std::string FilePath;     // the final file
    int64_t FileSize = 0;     // its size in bytes
    int64_t Downloaded = 0;   // the same size
    int64_t ResumedFrom = 0;  // bytes already cached when the completing attempt began
    bool FromCache = false;   // ResumedFrom > 0
};

// Fetches the file with up to three attempts, resuming from the cache entry of the same identity (source,
// resource type, file name, URL without its query, extra fields). A destination that can never take the
// file (a name too long, a folder in the way) fails before any transfer; moving the whole file into place
// is not retried. A second process on the same entry fails at once on its lock. On success the cache
// entry is removed; on failure it is kept for next time and the last error is returned. Prints nothing.
errs::Result<DownloadResult> DownloadWithResume(const ResumeDownloadRequest& request);

}  // namespace application
