// Test helper: a loopback peer that answers raw HTTP the way a test scripts it: any status line and
// headers, a body cut short or longer than declared, a gzip bomb, an endless chunked body, or nothing at
// all (it accepts and never answers, or stops mid-body). Each connection is served on a thread of its own
// by the test's handler and closed when the handler returns; every request target is recorded.
//
//   drovik_test::hostile_peer peer([](drovik_test::hostile_peer::conn& c) {
//       c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x'));
//       c.hold();  // then nothing more until the client gives up or the peer goes
//   });
//   ... peer.url("/file/x.zip") ...
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace drovik_test {

class hostile_peer {
  public:
    // One accepted connection, its request read.
    class conn {
      public:
        conn(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
        // The request line and headers.
        const std::string& head() const { return head_; }
        // The request body (by its Content-Length).
        const std::string& body() const { return body_; }
        // "/path?query" of the request line.
        std::string target() const {
            size_t a = head_.find(' '), b = head_.find(' ', a + 1);
            return a == std::string::npos || b == std::string::npos ? "" : head_.substr(a + 1, b - a - 1);
        }
        // Value of the request header `name` (exact case as curl sends it), or "".
        std::string header(const std::string& name) const {
            size_t at = head_.find("\r\n" + name + ": ");
            if (at == std::string::npos) return "";
            at += name.size() + 4;
            return head_.substr(at, head_.find("\r\n", at) - at);
        }
        // Sends all bytes; false once the client is gone or the peer is stopping.
        bool send(std::string_view bytes) {
            while (!bytes.empty()) {
                if (stop_) return false;
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n <= 0) return false;
                bytes.remove_prefix(static_cast<size_t>(n));
            }
            return true;
        }
        // Sends a whole reply: `status` ("200 OK"), `headers` (each ending in CRLF), Content-Length and
        // Connection: close, then `body`.
        bool reply(const std::string& status, const std::string& body, const std::string& headers = "") {
            return send("HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        }
        // Sends nothing more until the client closes or the peer is stopping, or at most `bound`: a test of
        // a client's own limit then still ends (and fails) when that limit is gone.
        void hold(std::chrono::milliseconds bound = std::chrono::hours(24)) {
            auto end = std::chrono::steady_clock::now() + bound;
            while (!stop_ && std::chrono::steady_clock::now() < end) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                char tmp[4096];
                if (::recv(fd_, tmp, sizeof tmp, 0) <= 0) return;
            }
        }
        bool stopping() const { return stop_; }

        // Reads the request (head and a Content-Length body); false when none came whole.
        bool readRequest() {
            std::string buf;
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                if (buf.size() > (64 << 10) || !fill(buf)) return false;
            }
            head_ = buf.substr(0, end + 2);
            body_ = buf.substr(end + 4);
            std::string length = header("Content-Length");
            size_t want = length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10);
            while (body_.size() < want && want < (64u << 20)) {
                if (!fill(body_)) return false;
            }
            return true;
        }

      private:
        bool fill(std::string& buf) {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                char tmp[4096];
                ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
                if (n <= 0) return false;
                buf.append(tmp, static_cast<size_t>(n));
                return true;
            }
            return false;
        }
        int fd_;
        const std::atomic<bool>& stop_;
        std::string head_, body_;
    };
    using handler = std::function<void(conn&)>;

    explicit hostile_peer(handler h) : handler_(std::move(h)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Accepted sockets inherit this: closing one waits (at most 10 s) until the client's kernel holds
        // the whole reply; closed with bytes still queued, it is reset whenever TCP memory runs short.
        linger lg{1, 10};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~hostile_peer() {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& t : workers_) t.join();
        ::close(fd_);
    }
    hostile_peer(const hostile_peer&) = delete;
    hostile_peer& operator=(const hostile_peer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" + path.
    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The targets of the requests so far, in the order they were read.
    std::vector<std::string> targets() const {
        std::lock_guard<std::mutex> lock(mu_);
        return targets_;
    }
    // The request heads so far, in the order they were read.
    std::vector<std::string> heads() const {
        std::lock_guard<std::mutex> lock(mu_);
        return heads_;
    }

    // A gzip stream of `prefix`, `size` bytes of `fill` and `suffix`, made piece by piece: a few hundred
    // KiB that decode to far more.
    static std::string gzipBomb(const std::string& prefix, size_t size, char fill,
                                const std::string& suffix) {
        z_stream z{};
        deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
        std::string out, chunk(1 << 20, fill);
        auto feed = [&](const std::string& in, int flush) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
            z.avail_in = static_cast<uInt>(in.size());
            do {
                char buf[1 << 16];
                z.next_out = reinterpret_cast<Bytef*>(buf);
                z.avail_out = sizeof buf;
                deflate(&z, flush);
                out.append(buf, sizeof buf - z.avail_out);
            } while (z.avail_out == 0);
        };
        feed(prefix, Z_NO_FLUSH);
        for (size_t left = size; left > 0; left -= std::min(left, chunk.size()))
            feed(chunk.substr(0, std::min(left, chunk.size())), Z_NO_FLUSH);
        feed(suffix, Z_FINISH);
        deflateEnd(&z);
        return out;
    }

    // Sends chunks of `piece` after a chunked head of `status` until the client or the peer goes.
    static void endlessChunks(conn& c, const std::string& status, const std::string& piece) {
        if (!c.send("HTTP/1.1 " + status + "\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        const std::string chunk = size + piece + "\r\n";
        while (c.send(chunk)) {
        }
    }

  private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            workers_.emplace_back([this, c] {
                conn cn(c, stop_);
                if (cn.readRequest()) {
                    {
                        std::lock_guard<std::mutex> lock(mu_);
                        targets_.push_back(cn.target());
                        heads_.push_back(cn.head());
                    }
                    handler_(cn);
                }
                ::close(c);
            });
        }
    }

    handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> targets_, heads_;
    std::vector<std::thread> workers_;  // only the acceptor adds to it; joined after it ends
    std::thread acceptor_;
};

}  // namespace drovik_test
