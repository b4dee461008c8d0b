// The honest clients of the attack benchmark: each request bounded in time, its status and time kept.
#include "honest.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "../lib/bench_util.h"

namespace bench {

namespace {

// Seconds since `start` on the steady clock as a fraction. Every probe's `seconds` field comes
// from here, so it includes the time spent connecting.
double since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// TCP_NODELAY lets each small request write go out at once instead of waiting to merge with later
// bytes. A negative fd from connect_loopback is returned as -1.
int open_conn(int port) {
    const int fd = connect_loopback(port);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Waits until fd is readable (or writable) or the deadline passes.
bool wait_fd(int fd, short events, clock_type::time_point deadline) {
    // The time left is truncated to whole milliseconds, so less than 1 ms remaining counts as
    // already expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // A positive poll result means some event was reported, which can also be a hang-up or error;
    // the following send or recv then sees the close or failure.
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

// Polls for writability before each attempt and loops until every byte is out or the deadline
// passes.
bool send_all(int fd, const char* data, size_t size, clock_type::time_point deadline) {
    for (size_t sent = 0; sent < size;) {
        if (!wait_fd(fd, POLLOUT, deadline)) return false;
        // MSG_DONTWAIT keeps one send from blocking past the deadline after poll. MSG_NOSIGNAL
        // turns a peer's close into an error return instead of SIGPIPE.
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A would-block or interrupted send goes back to wait_fd, which still enforces the
        // deadline.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string lower(std::string s) {
    // The cast through unsigned char keeps bytes above 127 within the range tolower accepts.
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Reads one reply whole (its Content-Length, or to the close); sets `keeps` when the connection stays.
probe read_reply(int fd, clock_type::time_point start, clock_type::time_point deadline, bool* keeps) {
    probe out;
    std::string got;
    // `want` stays npos until the head is complete. It then becomes the total byte count to read,
    // or npos - 1 when there is no Content-Length; npos - 1 is never reached, so reading goes on
    // until close, time-out or error.
    size_t want = std::string::npos;
    char buf[16 * 1024];
    for (;;) {
        const size_t end = got.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
            const std::string head = lower(got.substr(0, end));
            // The leading CRLF makes this match only a header line, never the status line, and
            // searching the lowered head matches the name in any case.
            const size_t cl = head.find("\r\ncontent-length:");
            want =
                cl == std::string::npos ? std::string::npos - 1 : end + 4 + std::atol(head.c_str() + cl + 17);
            // The status code starts at offset 9, after "HTTP/1.1 "; a buffer of 12 bytes or fewer
            // gives status 0.
            out.status = got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
            // The connection counts as kept only for a length-delimited reply whose head has no
            // "connection: close".
            if (keeps)
                *keeps = cl != std::string::npos && head.find("connection: close") == std::string::npos;
        }
        if (want != std::string::npos && got.size() >= want) break;
        if (!wait_fd(fd, POLLIN, deadline)) {
            out.timed_out = true;
            break;
        }
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the peer's close, which ends a close-delimited body; any error other than EINTR
        // also ends reading.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    if (want == std::string::npos) out.status = 0;  // no whole head
    out.seconds = since(start);
    return out;
}

// Connect, send and read all share one deadline measured from before the connect, and the socket
// is closed on every path after a successful connect.
probe request_once(int port, const std::string& request, double limit_s, bool half_close) {
    const auto start = clock_type::now();
    const auto deadline =
        start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(limit_s));
    const int fd = open_conn(port);
    // A failed connect gives status 0 with timed_out false.
    if (fd < 0) return {0, since(start), false};
    probe out;
    if (send_all(fd, request.data(), request.size(), deadline)) {
        // The half-close sends end-of-stream after the request while the reply can still be read.
        if (half_close) ::shutdown(fd, SHUT_WR);
        out = read_reply(fd, start, deadline, nullptr);
    } else {
        // A failed send counts as a time-out only if the deadline has passed by now; otherwise the
        // peer closed or an error occurred.
        out = {0, since(start), clock_type::now() >= deadline};
    }
    ::close(fd);
    return out;
}

}  // namespace

// With `chunked` the Transfer-Encoding header replaces Content-Length and `body_bytes` goes
// unused; the caller supplies the chunk framing.
std::string chat_head(size_t body_bytes, bool chunked) {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n" +
           (chunked ? std::string("Transfer-Encoding: chunked")
                    : "Content-Length: " + std::to_string(body_bytes)) +
           "\r\n\r\n";
}

std::string chat_body(size_t bytes) {
    const std::string front = R"({"model":"text","messages":[{"role":"system","content":")";
    const std::string back = R"("},{"role":"user","content":"hi"}]})";
    // The fill makes the body exactly `bytes` long. When `bytes` is not above the fixed parts'
    // combined size, the fill is one 'a' and the body comes out longer than asked.
    const size_t fill = bytes > front.size() + back.size() ? bytes - front.size() - back.size() : 1;
    return front + std::string(fill, 'a') + back;
}

std::string echo_chat_body(size_t chars) {
    return R"({"model":"text","messages":[{"role":"user","content":")" + std::string(chars, 'a') + R"("}]})";
}

std::string unknown_model_chat_body(size_t name_bytes) {
    return R"({"model":")" + std::string(name_bytes, 'm') +
           R"(","messages":[{"role":"user","content":"hi"}]})";
}

probe fresh_health(int port, double limit_s) {
    // Connection: close lets the server end the connection after the reply.
    return request_once(port, "GET /health HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n", limit_s,
                        false);
}

probe fresh_chat(int port, double limit_s) {
    const std::string body = chat_body(2000);
    return request_once(port, chat_head(body.size()) + body, limit_s, false);
}

probe half_closed(int port, const std::string& request, double limit_s) {
    return request_once(port, request, limit_s, true);
}

// Pieces follow a fixed schedule from `start` under one overall deadline, which also covers
// reading the reply.
probe slow_chat(int port, size_t bytes, size_t rate, double limit_s) {
    const auto start = clock_type::now();
    const auto deadline =
        start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(limit_s));
    const int fd = open_conn(port);
    if (fd < 0) return {0, since(start), false};
    const std::string body = chat_body(bytes);
    const std::string head = chat_head(body.size());
    bool ok = send_all(fd, head.data(), head.size(), deadline);
    // For example, a rate of 1000 gives 100-byte pieces every 100 ms. Any rate below 20 gives one
    // byte per 100 ms, which is faster than the rate asked.
    const size_t piece = std::max<size_t>(1, rate / 10);  // ten pieces a second
    for (size_t sent = 0; ok && sent < body.size(); sent += piece) {
        // Piece k is due at start + k × 100 ms, so a late send does not push later pieces back;
        // piece 0 goes right after the head.
        const auto due = start + std::chrono::milliseconds(100 * (sent / piece));
        std::this_thread::sleep_until(due);
        ok = send_all(fd, body.data() + sent, std::min(piece, body.size() - sent), deadline);
    }
    // The reply is read even after a failed send, within the same deadline, so an early answer
    // from the server is still recorded.
    probe out = read_reply(fd, start, deadline, nullptr);
    ::close(fd);
    return out;
}

paced_body::paced_body(int port, size_t bytes, size_t burst, size_t rate) {
    // The thread captures `this`; the destructor joins it, so stop_ is still alive while the
    // thread reads it.
    thread_ = std::thread([this, port, bytes, burst, rate] {
        const int fd = open_conn(port);
        if (fd < 0) return;
        const std::string body = chat_body(bytes);
        const std::string first = chat_head(body.size()) + body.substr(0, burst);
        const auto start = clock_type::now();
        // The head plus the burst get 30 s to go out. If that fails, the thread skips pacing and
        // closes.
        bool ok = send_all(fd, first.data(), first.size(), start + std::chrono::seconds(30));
        const size_t piece = std::max<size_t>(1, rate / 10);  // ten pieces a second
        // `i` numbers the paced pieces, the first due at start + 100 ms. stop_ is checked once per
        // piece, so the destructor waits for at most one sleep and one send.
        for (size_t sent = burst, i = 1; ok && sent < body.size() && !stop_.load(); sent += piece, ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * i));
            // Each piece gets its own 5 s send deadline from now rather than a share of a total
            // one.
            const auto due = clock_type::now() + std::chrono::seconds(5);
            ok = send_all(fd, body.data() + sent, std::min(piece, body.size() - sent), due);
        }
        ::close(fd);
    });
}

paced_body::~paced_body() {
    // stop_ is set before the join so the loop leaves at its next check.
    stop_.store(true);
    thread_.join();
}

keep_alive::~keep_alive() {
    if (fd_ >= 0) ::close(fd_);
}

probe keep_alive::open(double limit_s) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = open_conn(port_);
    // served_ counts the asks on the current connection, including the opening one.
    served_ = 0;
    return ask(limit_s);
}

probe keep_alive::next(double limit_s) {
    // The server answers five requests per connection: the fifth on a new one would not be a next one.
    char byte = 0;
    // A zero-byte peek without waiting means the peer has closed. An open, idle connection gives
    // -1 instead and is not treated as closed.
    const bool closed = fd_ >= 0 && ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;  // idle limit
    // After four asks the connection is replaced. The opening ask is discarded, so the probe
    // returned is the second request on the fresh connection.
    if (fd_ < 0 || served_ >= 4 || closed) {
        const probe first = open(limit_s);
        if (first.status != 200 || fd_ < 0) return first;  // not even a first request: that is the outcome
    }
    return ask(limit_s);
}

probe keep_alive::ask(double limit_s) {
    const auto start = clock_type::now();
    const auto deadline =
        start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(limit_s));
    // There is no Connection header, so HTTP/1.1's default persistence applies.
    static const std::string req = "GET /health HTTP/1.1\r\nHost: bench\r\n\r\n";
    bool keeps = false;
    probe out;
    if (fd_ >= 0 && send_all(fd_, req.data(), req.size(), deadline))
        out = read_reply(fd_, start, deadline, &keeps);
    // The ask is counted even when the send failed.
    ++served_;
    // `keeps` stays false on any failure, so a failed or closing exchange also drops the socket
    // and the next call reopens.
    if (!keeps && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return out;
}

}  // namespace bench
