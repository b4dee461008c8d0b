// The resumable downloader: attempts, the streamed copy into the part file, and moving it into place.
#include "internal/application/resume_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/application/resume_cache.h"
#include "pkg/file_util/file_util.h"
#include "pkg/strutil/strutil.h"

namespace application {
namespace {

using namespace resume;

constexpr int kResumeAttempts = 3;
constexpr size_t kCopyBufferSize = 1 << 20;
constexpr size_t kErrorBodyLimit = 512;

// Size of the file at `path`; 0 when it is missing.
int64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

// Writes all of `data`; a write that makes no progress is the short-write error.
errs::Error writeAll(int fd, const char* data, size_t size, const std::string& path) {
    for (size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return file_util::PathError("write", path, errno);
        if (n == 0) return errs::Error("short write");
        done += static_cast<size_t>(n);
    }
    return {};
}

// The start of a Content-Range value "bytes <start>-<end>/<total>", or nothing.
std::optional<int64_t> contentRangeStart(std::string_view value) {
    std::string v = strutil::TrimSpace(value);
    if (v.rfind("bytes ", 0) != 0) return std::nullopt;
    size_t dash = v.find('-');
    if (dash == std::string::npos) return std::nullopt;
    return parseSize(strutil::TrimSpace(std::string_view(v).substr(6, dash - 6)));
}

// Copies `source` to the new file `target` (not through a link); a cut copy is removed.
errs::Error copyFile(const std::string& source, const std::string& target) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return file_util::PathError("open", source, errno);
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return file_util::PathError("open", target, err);
    }
    std::vector<char> buf(kCopyBufferSize);
    errs::Error copyErr;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) copyErr = file_util::PathError("read", source, errno);
        if (n <= 0) break;
        if ((copyErr = writeAll(out, buf.data(), static_cast<size_t>(n), target)).Failed()) break;
    }
    ::close(in);
    if (::close(out) != 0 && !copyErr.Failed()) copyErr = file_util::PathError("close", target, errno);
    if (copyErr.Failed()) removeFile(target);
    return copyErr;
}

std::string finalPathOf(const normalizedDownload& d) { return d.req.DestDir + "/" + d.req.FileName; }

// What can never succeed is found before any byte is fetched: a destination that cannot be made, a name
// longer than the folder takes, a folder standing where the file goes.
errs::Error checkDestination(const normalizedDownload& d) {
    if (auto err = file_util::MkdirAll(d.req.DestDir, 0755); err.Failed())
        return errs::Error::Wrap("创建目标目录失败", err);
    const std::string finalPath = finalPathOf(d);
    struct stat st {};
    int err = ::lstat(finalPath.c_str(), &st) == 0 ? (S_ISDIR(st.st_mode) ? EISDIR : 0) : errno;
    if (err == 0 || err == ENOENT) return {};
    return errs::Error::Wrap("替换最终文件失败", file_util::PathError("replace", finalPath, err));
}

// The part file holds the whole file: the total it was checked against and where this run began.
struct wholePart {
    int64_t total = 0;
    int64_t offset = 0;
};

// Moves the whole part file into place. The rename replaces an old final file itself, so nothing is
// removed that could be the download; across file systems a copy beside it ("<final>.tmp", shortened to
// fit) is renamed over it. A failure leaves the part in the cache for the next run.
errs::Result<DownloadResult> completeResumeDownload(const normalizedDownload& d, const std::string& dir,
                                                    const wholePart& whole) {
    const std::string part = dir + "/" + kPartFile;
    const std::string finalPath = finalPathOf(d);
    const std::string tmpPath =
        d.req.DestDir + "/" +
        file_util::TempName("", d.req.FileName, ".tmp", file_util::NameMax(d.req.DestDir));
    const int64_t size = fileSize(part);
    removeFile(tmpPath);  // what an earlier run left
    if (::rename(part.c_str(), finalPath.c_str()) != 0) {
        if (errno != EXDEV)
            return errs::Error::Wrap("替换最终文件失败",
                                     file_util::PathError("rename " + part, finalPath, errno));
        if (auto err = copyFile(part, tmpPath); err.Failed())
            return errs::Error::Wrap("移动缓存文件到目标临时文件失败", err);
        if (::rename(tmpPath.c_str(), finalPath.c_str()) != 0) {
            int err = errno;
            removeFile(tmpPath);
            return errs::Error::Wrap("替换最终文件失败",
                                     file_util::PathError("rename " + tmpPath, finalPath, err));
        }
        if (::unlink(part.c_str()) != 0)
            return errs::Error::Wrap("移动缓存文件到目标临时文件失败",
                                     file_util::PathError("remove", part, errno));
    }
    return DownloadResult{finalPath, size, size, whole.offset, whole.offset > 0};
}

// The part once it holds the whole file, its size checked; a resumed file of unknown size is never
// guessed complete.
errs::Result<wholePart> wholeIfComplete(const std::string& dir, int64_t count, int64_t total,
                                        int64_t offset) {
    std::string part = dir + "/" + kPartFile;
    if (total < 1) {
        if (offset > 0) return errs::Error(fmt::format("无法确认远端文件总大小，已保留缓存: {}", part));
        return wholePart{0, offset};
    }
    if (count != total)
        return errs::Error(fmt::format("下载未完成，已保留缓存: {} ({}/{})", part, count, total));
    if (int64_t size = fileSize(part); size != total)
        return errs::Error(fmt::format("缓存文件大小校验失败: got {}, want {}", size, total));
    return wholePart{total, offset};
}

// The difference between a 206 reply and the entry's metadata that makes the part unusable, if any.
errs::Error validateResumeRemote(const std::optional<resumeDownloadMetadata>& meta,
                                 const http_util::HeaderMap& headers) {
    if (!meta) return {};
    std::string etag = headerValue(headers, "ETag");
    if (!meta->etag.empty() && !etag.empty() && meta->etag != etag)
        return errs::Error("远端文件 ETag 已变化，重新下载");
    std::string lastModified = headerValue(headers, "Last-Modified");
    if (meta->etag.empty() && !meta->lastModified.empty() && !lastModified.empty() &&
        meta->lastModified != lastModified)
        return errs::Error("远端文件 Last-Modified 已变化，重新下载");
    int64_t total = resolveTotalSize(headers, meta->downloaded < 1 ? 0 : meta->downloaded);
    if (meta->totalSize > 0 && total > 0 && meta->totalSize != total)
        return errs::Error("远端文件大小已变化，重新下载");
    return {};
}

// One attempt's reply, streamed: the reply's head prepares the part file, every read of the body (at most
// 1 MiB) is written to it as it comes, and Finish turns the outcome into the attempt's result.
class resumeAttempt : public http_util::BodySink {
  public:
    resumeAttempt(const normalizedDownload& d, std::string dir, int64_t offset)
        : d_(d),
          dir_(std::move(dir)),
          part_(dir_ + "/" + kPartFile),
          offset_(offset),
          meta_(readResumeMetadata(dir_)) {}
    ~resumeAttempt() override {
        if (fd_ >= 0) ::close(fd_);
    }

    bool OnHead(const http_util::ReplyHead& head) override {
        status_ = head.status;
        if (status_ == 200) return beginWhole(head.headers);
        if (status_ == 206) return beginPartial(head.headers);
        return status_ != 416;  // a 416 is judged by its head alone
    }

    bool OnData(const char* data, size_t size) override {
        if (fd_ < 0) {
            errorBody_.append(data, std::min(size, kErrorBodyLimit - errorBody_.size()));
            return errorBody_.size() < kErrorBodyLimit;
        }
        if (d_.req.Cancel) {
            if ((copyErr_ = d_.req.Cancel()).Failed()) return false;
        }
        if ((copyErr_ = writeAll(fd_, data, size, part_)).Failed()) return false;
        count_ += static_cast<int64_t>(size);
        if (d_.req.Progress) {
            double percent = total_ < 1 ? 0 : static_cast<double>(count_) * 100 / static_cast<double>(total_);
            d_.req.Progress(count_, total_, percent);
        }
        return true;
    }

    // The attempt's result once the exchange is over; `transferErr` is what the exchange reported.
    errs::Result<wholePart> Finish(const http_util::ReplyHead& head, const errs::Error& transferErr) {
        if (setupErr_.Failed()) return setupErr_;
        if (!head.complete) return errs::Error::Wrap("下载请求失败，已保留缓存", transferErr);
        if (status_ == 416) return rangeNotSatisfiable(head.headers);
        if (status_ != 200 && status_ != 206)
            return errs::Error(fmt::format("下载失败: HTTP {} {}", status_, strutil::TrimSpace(errorBody_)));
        // What arrived before a cut is already in the part file: it is kept for the next attempt.
        if (::close(fd_) != 0 && !copyErr_.Failed()) copyErr_ = file_util::PathError("close", part_, errno);
        fd_ = -1;
        updateResumeDownloaded(dir_, count_);
        errs::Error err = copyErr_.Failed() ? copyErr_ : transferErr;
        if (err.Failed()) return errs::Error::Wrap("下载中断，已保留缓存", err);
        return wholeIfComplete(dir_, count_, total_, offset_);
    }

  private:
    bool beginWhole(const http_util::HeaderMap& headers) {
        if (offset_ > 0) removeFile(part_);
        offset_ = 0;
        total_ = resolveTotalSize(headers, 0);
        if ((setupErr_ = writeResumeMetadata(dir_, buildResumeMetadata(d_, meta_, headers, total_, 0)))
                .Failed())
            return false;
        return openPart(O_TRUNC, "创建缓存文件失败");
    }

    bool beginPartial(const http_util::HeaderMap& headers) {
        // A range that starts elsewhere than asked would splice the wrong bytes onto the part.
        if (contentRangeStart(headerValue(headers, "Content-Range")) != offset_) {
            setupErr_ = errs::Error("远端返回的续传起点与本地缓存不一致，重新下载");
        } else {
            setupErr_ = validateResumeRemote(meta_, headers);
        }
        if (setupErr_.Failed()) {
            dropEntry();
            return false;
        }
        total_ = resolveTotalSize(headers, offset_);
        if ((setupErr_ = writeResumeMetadata(dir_, buildResumeMetadata(d_, meta_, headers, total_, offset_)))
                .Failed())
            return false;
        return openPart(O_APPEND, "打开缓存文件失败");
    }

    bool openPart(int mode, const char* failure) {
        fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | mode, 0644);
        if (fd_ < 0) {
            setupErr_ = errs::Error::Wrap(failure, file_util::PathError("open", part_, errno));
            return false;
        }
        count_ = offset_;
        return true;
    }

    errs::Result<wholePart> rangeNotSatisfiable(const http_util::HeaderMap& headers) {
        int64_t total = parseContentRangeTotal(headerValue(headers, "Content-Range"));
        if (total > 0 && total == offset_) return wholeIfComplete(dir_, total, total, offset_);
        dropEntry();
        return errs::Error("本地缓存范围无效，已清理后准备重新下载");
    }

    // Empties the entry so that the next attempt starts from zero.
    void dropEntry() {
        removeFile(part_);
        removeFile(dir_ + "/" + kMetadataFile);
    }

    const normalizedDownload& d_;
    std::string dir_, part_;
    int64_t offset_;
    std::optional<resumeDownloadMetadata> meta_;
    long status_ = 0;
    int fd_ = -1;
    int64_t count_ = 0;  // bytes in the part file, the resume offset included
    int64_t total_ = 0;
    std::string errorBody_;
    errs::Error setupErr_;  // ends the attempt before any byte is copied
    errs::Error copyErr_;   // a failed write or a cancellation
};

errs::Result<wholePart> downloadWithResumeAttempt(const normalizedDownload& d, const std::string& dir) {
    int64_t offset = fileSize(dir + "/" + kPartFile);
    auto client = http_util::HTTP();
    // libcurl reads into one buffer of this size and hands each read to the attempt, which writes it.
    client.NoTimeout().ReadBufferSize(kCopyBufferSize);
    if (!d.req.BearerToken.empty()) client.BearerToken(d.req.BearerToken);
    if (offset > 0) client.Header("Range", fmt::format("bytes={}-", offset));
    resumeAttempt attempt(d, dir, offset);
    http_util::ReplyHead head;
    errs::Error err = client.Stream("GET", d.req.URL, {}, head, attempt);
    return attempt.Finish(head, err);
}

}  // namespace

errs::Result<DownloadResult> DownloadWithResume(const ResumeDownloadRequest& request) {
    auto d = normalizeDownloadRequest(request);
    if (!d.Ok()) return d.Err();
    if (auto err = checkDestination(*d); err.Failed()) return err;
    auto dir = buildResumeCacheDir(*d);
    if (!dir.Ok()) return dir.Err();
    if (auto err = file_util::MkdirAll(*dir, 0755); err.Failed())
        return errs::Error::Wrap("创建下载缓存目录失败", err);
    auto lock = acquireCacheLock(*dir);
    if (!lock.Ok()) return lock.Err();

    errs::Result<wholePart> whole = errs::Error();
    for (int attempt = 0; attempt < kResumeAttempts; ++attempt) {
        if ((whole = downloadWithResumeAttempt(*d, *dir)).Ok()) break;
    }
    if (!whole.Ok()) return whole.Err();
    // Only the transfer is tried again: a move that failed would fail the same way after another one.
    auto result = completeResumeDownload(*d, *dir, *whole);
    if (!result.Ok()) return result.Err();
    if (auto err = (*lock)->Release(); err.Failed()) return errs::Error::Wrap("释放下载锁失败", err);
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    if (ec) return errs::Error::Wrap("清理下载缓存失败", file_util::PathError("remove", *dir, ec.value()));
    return result;
}

}  // namespace application
