// Test helper: a raw TCP client for HTTP tests that must write every byte themselves (idle, slow,
// half-open, smuggling and oversized requests): connect, send, read responses, see the server close;
// and a slow client that drips its bytes from a thread of its own.
//
//   drovik_test::raw_conn c(port);
//   c.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
//   auto r = c.read_response(std::chrono::seconds(5));   // std::nullopt on a time-out or a close
//   EXPECT_EQ(r->status, 200);
//
// Every wait is bounded by the caller's time-out.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace drovik_test {

// One HTTP response as it came: a 1xx interim response counts as a response of its own.
struct raw_response {
    int status = 0;
    std::string head;  // status line and headers, with their line ends
    std::string body;

    // Value of the first header of that name (any case), or empty.
    std::string header(std::string_view name) const {
        size_t pos = head.find("\r\n");
        while (pos != std::string::npos && pos + 2 < head.size()) {
            const size_t start = pos + 2;
            const size_t end = head.find("\r\n", start);
            const size_t colon = head.find(':', start);
            if (end == std::string::npos) break;
            if (colon < end && colon - start == name.size() &&
                strncasecmp(head.data() + start, name.data(), name.size()) == 0) {
                size_t v = colon + 1;
                while (v < end && head[v] == ' ') ++v;
                return head.substr(v, end - v);
            }
            pos = end;
        }
        return "";
    }
};

class raw_conn {
  public:
    // Connects to 127.0.0.1:port; check ok(). A `receive_buffer` above 0 shrinks the client's window to
    // about that many bytes, as a slow reader's.
    explicit raw_conn(int port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~raw_conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    raw_conn(const raw_conn&) = delete;
    raw_conn& operator=(const raw_conn&) = delete;

    bool ok() const { return fd_ >= 0; }

    // Bytes sent that the server's side has not acknowledged yet (its kernel took them; its reader may
    // not have).
    int unacknowledged() const {
        int n = 0;
        return ::ioctl(fd_, SIOCOUTQ, &n) == 0 ? n : -1;
    }

    // Sends all bytes; false when the connection refused them.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Ends the client's sending side; the server may still answer.
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // True while bytes the server sent wait unread (within `timeout`).
    bool readable(std::chrono::milliseconds timeout) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
    }

    // Reads the next response (a Content-Length body, or none); std::nullopt when none is whole in time.
    std::optional<raw_response> read_response(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        size_t head_end;
        while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(deadline)) return std::nullopt;
        }
        raw_response r;
        r.head = buf_.substr(0, head_end + 4);
        r.status = std::atoi(r.head.c_str() + r.head.find(' ') + 1);
        const std::string length = r.header("Content-Length");
        const size_t body_len = length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10);
        while (buf_.size() < head_end + 4 + body_len) {
            if (!fill(deadline)) return std::nullopt;
        }
        r.body = buf_.substr(head_end + 4, body_len);
        buf_.erase(0, head_end + 4 + body_len);
        return r;
    }

    // Reads `bytes` more of what the server sends and keeps them for read_response; false when they do not
    // all come within `timeout`.
    bool take(size_t bytes, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (const size_t want = buf_.size() + bytes; buf_.size() < want;) {
            if (!fill(deadline, want - buf_.size())) return false;
        }
        return true;
    }

    // True when the server ends the connection (end of stream or reset) within `timeout`; what it still
    // sends before that is read and dropped.
    bool wait_closed(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (!wait(deadline)) return false;
            char tmp[4096];
            const ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
            if (n <= 0) return true;
        }
    }

  private:
    bool wait(std::chrono::steady_clock::time_point deadline) const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
    }

    bool fill(std::chrono::steady_clock::time_point deadline, size_t most = 4096) {
        if (!wait(deadline)) return false;
        char tmp[4096];
        const ssize_t n = ::recv(fd_, tmp, std::min(sizeof(tmp), most), 0);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buf_;  // received bytes not yet returned as a response
};

// A slow client: sends `text` one byte per `pause` on a connection of its own, from a thread of its own,
// until the text is out, the server ends the connection, or the dripper is destroyed. The second form
// sends `first` at once, then `text` in pieces of `piece` bytes.
class raw_dripper {
  public:
    raw_dripper(int port, std::string text, std::chrono::milliseconds pause)
        : raw_dripper(port, "", std::move(text), 1, pause) {}
    raw_dripper(int port, const std::string& first, std::string text, size_t piece,
                std::chrono::milliseconds pause)
        : conn_(port), text_(std::move(text)) {
        if (!first.empty()) conn_.send(first);
        thread_ = std::thread([this, piece, pause] {
            for (size_t i = 0; i < text_.size(); i += piece) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    if (cv_.wait_for(lock, pause, [this] { return stop_; })) return;
                }
                if (!conn_.send(std::string_view(text_).substr(i, piece))) return;
            }
        });
    }
    ~raw_dripper() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    raw_dripper(const raw_dripper&) = delete;
    raw_dripper& operator=(const raw_dripper&) = delete;

    // The connection, for waiting on what the server does with it.
    raw_conn& conn() { return conn_; }

  private:
    raw_conn conn_;
    std::string text_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace drovik_test
