// Downloads streamed into files: the POST download with a progress callback and the plain GET download.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "pkg/file_util/file_util.h"
#include "pkg/http_util/http_client.h"
#include "pkg/http_util/transfer.h"
#include "pkg/logger/logger.h"

namespace http_util {
namespace {

// Where a download went wrong, so the caller can word the error.
enum class Stage { None, Directory, Create, Copy };

// What is kept of a refused download's body: enough for a message. The rest is never read.
constexpr size_t kRefusedBodyPrefix = 512;

// Streams an HTTP 200 reply into a file created once the reply's head is in; of other replies only the
// start of the body is kept, then the exchange is ended. Files are never opened through a symbolic link:
// callers place them in /tmp while root.
class FileSink : public BodySink {
  public:
    using Progress = std::function<void(int64_t written, int64_t total)>;

    FileSink(std::string path, bool makeParents, Progress progress)
        : path_(std::move(path)), makeParents_(makeParents), progress_(std::move(progress)) {}
    ~FileSink() override { closeFile(); }

    // A refused reply still returns true, so OnData can keep the start of its body; no file is
    // created for it.
    bool OnHead(const ReplyHead& head) override {
        status = head.status;
        if (status != 200) return true;
        total = contentLength(head.headers);
        if (makeParents_) {
            auto slash = path_.find_last_of('/');
            // `slash > 0` keeps a path directly under "/" from asking MkdirAll for an empty folder
            // name.
            if (slash != std::string::npos && slash > 0) {
                if (auto err = file_util::MkdirAll(path_.substr(0, slash), 0755); err.Failed())
                    return fail(Stage::Directory, err);
            }
        }
        // The file is only opened once a 200 head is in, so a refused or failed request never
        // truncates an existing file.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd_ < 0) return fail(Stage::Create, file_util::PathError("open", path_, errno));
        return true;
    }

    bool OnData(const char* data, size_t size) override {
        if (status != 200) {
            // Takes only what still fits: with 500 bytes kept and a 100-byte chunk, 12 are
            // appended and the false return ends the exchange.
            body.append(data, std::min(size, kRefusedBodyPrefix - body.size()));
            return body.size() < kRefusedBodyPrefix;
        }
        // Reached when the file failed to open in OnHead; stopping keeps the body from being read
        // for nothing.
        if (fd_ < 0) return false;
        for (size_t done = 0; done < size;) {
            ssize_t n = ::write(fd_, data + done, size - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(Stage::Copy, file_util::PathError("write", path_, errno));
            }
            done += static_cast<size_t>(n);
        }
        // Counted only after the whole chunk is written, so `written` and the progress callback
        // never count bytes still unwritten.
        written += static_cast<int64_t>(size);
        if (progress_) progress_(written, total);
        return true;
    }

    bool Opened() const { return fd_ >= 0; }
    // Closes the file; a close error counts as a failed copy.
    errs::Error closeFile() {
        if (fd_ < 0) return {};
        int rc = ::close(fd_);
        // Reset before the result is built, so the destructor's second closeFile does nothing.
        fd_ = -1;
        return rc == 0 ? errs::Error() : file_util::PathError("close", path_, errno);
    }

    long status = 0;
    int64_t total = 0;  // Content-Length, 0 when absent or not a number
    int64_t written = 0;
    std::string body;  // the start of the body of a reply other than 200
    Stage stage = Stage::None;
    errs::Error error;

  private:
    static int64_t contentLength(const HeaderMap& headers) {
        auto it = headers.find("Content-Length");
        if (it == headers.end() || it->second.empty()) return 0;
        const std::string& v = it->second.front();
        int64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // Only a value that uses the whole header counts: "12abc" gives 0, the same as a missing
        // header.
        return (ec == std::errc() && end == v.data() + v.size()) ? n : 0;
    }

    // Records the first failure for the caller and returns false to stop the transfer.
    bool fail(Stage s, errs::Error err) {
        stage = s;
        error = std::move(err);
        return false;
    }

    std::string path_;
    bool makeParents_;
    Progress progress_;
    int fd_ = -1;
};

}  // namespace

DownloadResponse HTTPClient::PostDownloadWithProgress(const std::string& path, const RequestBody& body,
                                                      const std::string& savePath,
                                                      const ProgressCallback& callback) {
    std::string url = buildURL(path);
    logger::GlobalLogger().Info("start POST download",
                                {logger::String("url", url), logger::String("savePath", savePath)});
    auto encoded = encodeBody(body);
    // A body that cannot be encoded fails before any request is sent; FilePath is still filled in
    // for the caller.
    if (!encoded.Ok()) {
        DownloadResponse r;
        r.Error = errs::Error::Wrap("failed to marshal JSON", encoded.Err());
        r.FilePath = savePath;
        return r;
    }
    return doDownload(url, *encoded, savePath, callback);
}

DownloadResponse HTTPClient::doDownload(const std::string& url, const std::string& body,
                                        const std::string& savePath, const ProgressCallback& callback) {
    DownloadResponse out;
    out.FilePath = savePath;
    // Without a curl handle no request can be made, so the failure is reported before any file is
    // touched.
    if (!curl_->easy) {
        out.Error = errs::Error("failed to create POST download request: curl initialisation failed");
        return out;
    }
    detail::RequestSpec req{"POST", url, &body, headers_, timeout_};
    FileSink sink(savePath, true, [&](int64_t written, int64_t total) {
        // The percentage needs a known length: 50 of 200 bytes gives 25.0, and without a
        // Content-Length the callback is never called.
        if (callback && total > 0)
            callback(written, total, static_cast<double>(written) / static_cast<double>(total) * 100.0);
    });
    ReplyHead head;
    CURLcode rc = detail::Perform(*curl_, req, head, sink);
    // Closed before the checks, so a close error can count as a failed copy and the file is closed
    // before it may be unlinked.
    errs::Error closeErr = sink.closeFile();

    // Directory and file creation failures are checked first, since both stop the transfer before
    // any body is written.
    if (sink.stage == Stage::Directory) {
        out.Error = errs::Error::Wrap("failed to create directory", sink.error);
        return out;
    }
    if (sink.stage == Stage::Create) {
        out.Error = errs::Error::Wrap("failed to create file", sink.error);
        return out;
    }
    // A refused download ends as soon as the start of its body is in: that is no transfer failure.
    if (head.complete && sink.status != 200) {
        out.Code = sink.status;
        out.Headers = head.headers;
        out.Data = sink.body;
        out.Error = errs::Error(fmt::format("download failed, status code: {}", sink.status));
        return out;
    }
    bool copying = head.complete && sink.status == 200;
    // A sink write failure wins over the curl code, which then only reports the abort; a close
    // error counts only when curl succeeded.
    if (sink.stage == Stage::Copy || (copying && (rc != CURLE_OK || closeErr.Failed()))) {
        errs::Error cause = sink.stage == Stage::Copy ? sink.error
                            : rc != CURLE_OK          ? detail::BodyReadError(req, *curl_, rc)
                                                      : closeErr;
        ::unlink(savePath.c_str());
        out.Error = errs::Error::Wrap("failed to copy file", cause);
        return out;
    }
    // Here no 200 head arrived, so the failure is in the connection or request rather than the
    // copy.
    if (rc != CURLE_OK) {
        out.Error = errs::Error::Wrap("download request failed",
                                      errs::Error(detail::TransportError(req, *curl_, rc)));
        return out;
    }
    out.Code = 200;
    out.Headers = head.headers;
    out.Data = fmt::format("Downloaded {} bytes to {}", sink.written, savePath);
    // FileSize is the Content-Length and stays 0 when the reply had none, even though bytes were
    // written.
    out.FileSize = sink.total;
    out.Downloaded = sink.written;
    logger::GlobalLogger().Info(
        "download completed", {logger::String("savePath", savePath), logger::Int("downloaded", sink.written),
                               logger::Int("total", sink.total)});
    return out;
}

errs::Error DownloadFileByUrl(const std::string& url, const std::string& savePath) {
    detail::CurlHandle handle;
    // A GET with no body or headers and a 0 ms timeout; parent folders are not made, so the
    // Directory stage never occurs here.
    detail::RequestSpec req{"GET", url, nullptr, {}, std::chrono::milliseconds(0)};
    FileSink sink(savePath, false, [](int64_t current, int64_t total) {
        // Without a known length only the byte count is shown; `\r` rewrites the same console line
        // on each chunk.
        if (total < 1) {
            std::printf("\r已下载: %lld bytes", static_cast<long long>(current));
        } else {
            std::printf("\r正在下载: %.2f%% (%lld/%lld bytes)",
                        static_cast<double>(current) / static_cast<double>(total) * 100.0,
                        static_cast<long long>(current), static_cast<long long>(total));
        }
        std::fflush(stdout);
    });
    ReplyHead head;
    CURLcode rc = detail::Perform(handle, req, head, sink);
    errs::Error closeErr = sink.closeFile();
    auto& log = logger::GlobalLogger();

    if (sink.stage == Stage::Create) {
        log.Error("exception occurs when create file.", {logger::Err(sink.error)});
        return sink.error;
    }
    // A refused reply returns only its status; the body prefix the sink kept is not used.
    if (head.complete && sink.status != 200)
        return errs::Error(fmt::format("server return status code: {}", sink.status));
    bool copying = head.complete && sink.status == 200;
    if (sink.stage == Stage::Copy || (copying && (rc != CURLE_OK || closeErr.Failed()))) {
        // The partial file is kept.
        errs::Error err = sink.stage == Stage::Copy ? sink.error
                          : rc != CURLE_OK          ? detail::BodyReadError(req, handle, rc)
                                                    : closeErr;
        log.Error("exception occurs when copy file.", {logger::Err(err)});
        return err;
    }
    // No 200 head arrived, so the failure lies in the request itself.
    if (rc != CURLE_OK) {
        errs::Error err(detail::TransportError(req, handle, rc));
        log.Error("exception occurs when do get request.", {logger::Err(err)});
        return err;
    }
    // Ends the progress line, which was rewritten in place with `\r`.
    std::printf("\n");
    std::fflush(stdout);
    return {};
}

}  // namespace http_util
