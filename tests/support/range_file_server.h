// Test helper: a loopback file server that answers byte ranges itself and misbehaves on request (ignores
// the Range, starts a range elsewhere, changes its ETag or Last-Modified, sends no length, cuts the
// connection after N bytes, answers with an error), plus a redirect route. It records every request.
//
//   drovik_test::range_file_server files(std::string(1000, 'x'));
//   files.drop_after(500);                   // the next reply stops after 500 body bytes
//   download(files.url("/file/model.zip"));  // "bytes=500-" on the next try gets bytes 500-999
//   EXPECT_EQ(files.requests().back().range, "bytes=500-");
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_http.h"

namespace drovik_test {

// One request as the server saw it ("" for a header that was not sent).
struct range_request {
    std::string path;
    std::string range;
    std::string authorization;
    std::string accept_encoding;
};

class range_file_server {
  public:
    // Serves `content` under /file (any path below it too).
    explicit range_file_server(std::string content) : content_(std::move(content)) {
        size_ = static_cast<int64_t>(content_.size());
        start();
    }
    // Serves the file at `path`, read as it is sent (for files too large to hold).
    static std::unique_ptr<range_file_server> of_file(const std::string& path) {
        return std::unique_ptr<range_file_server>(new range_file_server(path, 0));
    }
    ~range_file_server() {
        http_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    range_file_server(const range_file_server&) = delete;
    range_file_server& operator=(const range_file_server&) = delete;

    // "http://127.0.0.1:<port>" + path.
    std::string url(const std::string& path = "/file") const { return http_->url() + path; }

    // ETag and Last-Modified of later replies; "" leaves the header out.
    void set_etag(std::string v) {
        with_lock([&] { etag_ = std::move(v); });
    }
    void set_last_modified(std::string v) {
        with_lock([&] { last_modified_ = std::move(v); });
    }
    // Answers 200 with the whole file even when a range is asked.
    void ignore_range(bool on) {
        with_lock([&] { ignore_range_ = on; });
    }
    // Answers a range with a 206 of the asked length that starts at 0 whatever start was asked.
    void wrong_start(bool on) {
        with_lock([&] { wrong_start_ = on; });
    }
    // Sends no Content-Length (chunked) and a Content-Range total of "*"; a range past the end gets an
    // empty 206 instead of a 416.
    void unknown_length(bool on) {
        with_lock([&] { unknown_length_ = on; });
    }
    // The next `replies` bodies stop after `bytes` bytes, the connection cut.
    void drop_after(int64_t bytes, int replies = 1) {
        with_lock([&] {
            drop_bytes_ = bytes;
            drop_replies_ = replies;
        });
    }
    // The next `replies` requests are answered with `status` and `body`, before any cut or range.
    void fail_next(int status, std::string body, int replies = 1) {
        with_lock([&] {
            fail_status_ = status;
            fail_body_ = std::move(body);
            fail_replies_ = replies;
        });
    }
    // Where /redirect sends the client (default /file).
    void set_redirect(std::string location) {
        with_lock([&] { redirect_ = std::move(location); });
    }

    std::vector<range_request> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    // Body bytes sent so far, over all replies.
    int64_t bytes_sent() const {
        std::lock_guard<std::mutex> lock(mu_);
        return bytes_sent_;
    }

  private:
    range_file_server(const std::string& path, int) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        size_ = fd_ < 0 ? 0 : static_cast<int64_t>(::lseek(fd_, 0, SEEK_END));
        start();
    }

    template <typename F>
    void with_lock(F f) {
        std::lock_guard<std::mutex> lock(mu_);
        f();
    }

    void start() {
        auto srv = std::make_unique<httplib::Server>();
        srv->Get(R"(/file(/.*)?)",
                 [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        srv->Get("/redirect", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::lock_guard<std::mutex> lock(mu_);
            res.set_redirect(redirect_);
        });
        http_ = std::make_unique<LoopbackHttp>(std::move(srv));
    }

    void record(const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back({req.path, req.get_header_value("Range"), req.get_header_value("Authorization"),
                             req.get_header_value("Accept-Encoding")});
    }

    // The start of "bytes=<start>-[end]"; nothing when no single open or closed range is asked.
    static std::optional<int64_t> range_start(const std::string& header) {
        if (header.rfind("bytes=", 0) != 0 || header.find(',') != std::string::npos) return std::nullopt;
        try {
            return std::stoll(header.substr(6));
        } catch (...) {
            return std::nullopt;
        }
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        record(req);
        // The library would slice the body a second time for a ranged request: ranges are answered here.
        const_cast<httplib::Request&>(req).ranges.clear();
        std::lock_guard<std::mutex> lock(mu_);
        if (fail_replies_ > 0) {
            --fail_replies_;
            res.status = fail_status_;
            res.set_content(fail_body_, "text/plain");
            return;
        }
        if (!etag_.empty()) res.set_header("ETag", etag_);
        if (!last_modified_.empty()) res.set_header("Last-Modified", last_modified_);
        std::optional<int64_t> asked =
            ignore_range_ ? std::nullopt : range_start(req.get_header_value("Range"));
        int64_t from = 0;
        int64_t length = size_;
        if (asked) {
            // A server that knows no length cannot refuse a range past the end.
            if (*asked >= size_ && !unknown_length_) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size_));
                return;
            }
            length = std::max<int64_t>(0, size_ - *asked);
            from = wrong_start_ ? 0 : *asked;
            res.status = 206;
            std::string total = unknown_length_ ? "*" : std::to_string(size_);
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(from + length - 1) + "/" + total);
        } else {
            res.status = 200;
        }
        int64_t limit = length;
        if (drop_replies_ > 0) {
            --drop_replies_;
            limit = std::min(limit, drop_bytes_);
        }
        send_body(res, from, length, limit);
    }

    // Announces `length` bytes from `from` and sends `limit` of them, closing the connection when fewer.
    void send_body(httplib::Response& res, int64_t from, int64_t length, int64_t limit) {
        bool cut = limit < length;
        auto provide = [this, from, limit](size_t offset, httplib::DataSink& sink) {
            int64_t at = static_cast<int64_t>(offset);
            if (at >= limit) return false;
            std::string chunk = read(from + at, std::min<int64_t>(64 * 1024, limit - at));
            if (chunk.empty()) return false;
            // Counted before the write: the client may have the bytes, and the test may ask, before the
            // write returns.
            count_sent(static_cast<int64_t>(chunk.size()));
            if (sink.write(chunk.data(), chunk.size())) return true;
            count_sent(-static_cast<int64_t>(chunk.size()));
            return false;
        };
        if (unknown_length_) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [provide, limit, cut](size_t offset, httplib::DataSink& sink) {
                                                 if (static_cast<int64_t>(offset) >= limit) {
                                                     if (cut) return false;
                                                     sink.done();
                                                     return true;
                                                 }
                                                 return provide(offset, sink);
                                             });
            return;
        }
        res.set_content_provider(
            static_cast<size_t>(length), "application/octet-stream",
            [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    }

    void count_sent(int64_t n) {
        with_lock([&] { bytes_sent_ += n; });
    }

    std::string read(int64_t at, int64_t n) const {
        if (fd_ < 0) return content_.substr(static_cast<size_t>(at), static_cast<size_t>(n));
        std::string buf(static_cast<size_t>(n), '\0');
        ssize_t got = ::pread(fd_, buf.data(), buf.size(), at);
        buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return buf;
    }

    std::string content_;
    int fd_ = -1;
    int64_t size_ = 0;
    mutable std::mutex mu_;
    std::string etag_ = "\"v1\"";
    std::string last_modified_ = "Wed, 26 Aug 2026 10:00:00 GMT";
    bool ignore_range_ = false;
    bool wrong_start_ = false;
    bool unknown_length_ = false;
    int64_t drop_bytes_ = 0;
    int drop_replies_ = 0;
    int fail_status_ = 0;
    std::string fail_body_;
    int fail_replies_ = 0;
    std::string redirect_ = "/file";
    std::vector<range_request> requests_;
    int64_t bytes_sent_ = 0;
    std::unique_ptr<LoopbackHttp> http_;
};

}  // namespace drovik_test
