// Connection hub: each connection's thread gathers a request whole, then a request-worker permit answers it.
#include "svr/http_hub.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "svr/http_framer.h"

namespace zelmot::drovik {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t kSegmentBytes = 64 * 1024;
// A request may buffer this much before it needs a body permit: only as many large bodies as there are
// request workers are held in memory at once.
constexpr size_t kLargeBodyBytes = 1024 * 1024;

}  // namespace

// Named, not anonymous: connection_hub::conn, a class of the header, holds one.
namespace detail {

// Received bytes in fixed segments: a slow sender costs one segment, not one allocation per recv.
class byte_queue {
  public:
    size_t size() const { return size_; }

    // One recv from a non-blocking socket into the free tail; returns what recv returned.
    ssize_t receive(int fd) {
        if (segs_.empty() || segs_.back().used == kSegmentBytes) segs_.push_back({});
        segment& tail = segs_.back();
        if (!tail.data) tail.data.reset(new char[kSegmentBytes]);
        const ssize_t n = ::recv(fd, tail.data.get() + tail.used, kSegmentBytes - tail.used, 0);
        if (n > 0) {
            tail.used += static_cast<size_t>(n);
            size_ += static_cast<size_t>(n);
        }
        return n;
    }

    // Copies up to n bytes from the front into out and removes them.
    size_t take(char* out, size_t n) {
        size_t copied = 0;
        while (copied < n && size_ > 0) {
            segment& front = segs_.front();
            const size_t k = std::min(n - copied, front.used - head_);
            if (out != nullptr) std::memcpy(out + copied, front.data.get() + head_, k);
            copied += k;
            consume_front(k);
        }
        return copied;
    }

    void drop(size_t n) { take(nullptr, n); }

    // Calls fn(data, length) over the bytes from `from` on, in order, while it returns true.
    template <typename F>
    void for_each_from(size_t from, F&& fn) const {
        size_t skip = from;
        for (size_t i = 0; i < segs_.size(); ++i) {
            const size_t start = i == 0 ? head_ : 0;
            const size_t len = segs_[i].used - start;
            if (skip >= len) {
                skip -= len;
                continue;
            }
            if (!fn(segs_[i].data.get() + start + skip, len - skip)) return;
            skip = 0;
        }
    }

  private:
    struct segment {
        std::unique_ptr<char[]> data;
        size_t used = 0;
    };

    void consume_front(size_t k) {
        head_ += k;
        size_ -= k;
        if (head_ == segs_.front().used) {
            segs_.pop_front();
            head_ = 0;
        }
    }

    std::deque<segment> segs_;
    size_t head_ = 0;  // consumed bytes of the front segment
    size_t size_ = 0;
};

}  // namespace detail

namespace {

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(sa, len, host, sizeof(host), serv, sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) ==
        0) {
        ip = host;
        port = std::atoi(serv);
    }
}

// Waits until fd takes more bytes; false on a time-out, an error, or a stop while it would block.
bool wait_writable(int fd, int stop_fd, std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        const int n = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        return (fds[0].revents & POLLOUT) != 0 && (fds[0].revents & (POLLERR | POLLHUP)) == 0;
    }
}

// Waits until fd has bytes (or its end) to read; false on the deadline or a stop.
bool wait_readable(int fd, int stop_fd, clock_type::time_point deadline) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() < 0) return false;
        const int n = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents != 0) return false;
        if (n > 0) return true;
    }
}

// Sends a reply that ends the connection; gives up when the client takes nothing for the time-out.
void send_closing_reply(int fd, int stop_fd, const std::string& reply, std::chrono::milliseconds timeout) {
    size_t sent = 0;
    while (sent < reply.size()) {
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
                   !wait_writable(fd, stop_fd, timeout)) {
            return;
        }
    }
}

}  // namespace

// One client connection and the request being gathered on it.
struct connection_hub::conn {
    conn(int sock, const http_limits& limits)
        : fd(sock), framer(limits.max_head_bytes, limits.max_body_bytes) {}
    ~conn() { ::close(fd); }
    conn(const conn&) = delete;
    conn& operator=(const conn&) = delete;

    int fd;
    detail::byte_queue in;
    request_framer framer;
    size_t framed = 0;  // bytes of `in` the framer has seen
    size_t served = 0;  // requests answered on this connection
    bool peer_closed = false;
    bool body_permit = false;
};

namespace {

// The stream a worker answers one request on: reads see exactly the request's bytes, already received;
// writes go to the socket and give up when the client takes nothing for the write time-out.
class request_stream : public httplib::Stream {
  public:
    request_stream(int fd, detail::byte_queue& in, uint64_t request_bytes,
                   std::chrono::milliseconds write_timeout, int stop_fd)
        : fd_(fd), in_(in), left_(request_bytes), write_timeout_(write_timeout), stop_fd_(stop_fd) {}

    bool is_readable() const override { return left_ > 0; }
    bool is_writable() const override { return !failed_ && wait_writable(fd_, stop_fd_, write_timeout_); }

    ssize_t read(char* ptr, size_t size) override {
        const size_t n = in_.take(ptr, static_cast<size_t>(std::min<uint64_t>(size, left_)));
        left_ -= n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        size_t sent = 0;
        while (sent < size && !failed_) {
            const ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                failed_ = !wait_writable(fd_, stop_fd_, write_timeout_);
            } else {
                failed_ = true;
            }
        }
        return failed_ ? -1 : static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(fd_, false, ip, port);
    }
    socket_t socket() const override { return fd_; }

    uint64_t unread() const { return left_; }
    bool failed() const { return failed_; }

  private:
    int fd_;
    detail::byte_queue& in_;
    uint64_t left_;
    std::chrono::milliseconds write_timeout_;
    int stop_fd_;
    bool failed_ = false;
};

}  // namespace

bool connection_hub::permit_pool::acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return free_ > 0 || closed_; });
    if (closed_) return false;
    --free_;
    return true;
}

void connection_hub::permit_pool::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++free_;
    }
    cv_.notify_one();
}

void connection_hub::permit_pool::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

connection_hub::connection_hub(const http_limits& limits, size_t workers, request_server serve,
                               head_judge judge)
    : limits_(limits),
      serve_(std::move(serve)),
      judge_(std::move(judge)),
      request_permits_(workers),
      body_permits_(workers) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

connection_hub::~connection_hub() {
    shutdown();
    ::close(stop_fd_);
}

// A waiting thread takes the socket; without one a new thread starts, up to the bound.
void connection_hub::adopt(int sock) {
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    std::lock_guard<std::mutex> lock(pool_mutex_);
    pending_.push_back(sock);
    // Each idle thread takes one waiting socket when it wakes; start one for a socket none will take.
    if (pending_.size() > idle_threads_ && threads_.size() < limits_.max_connections) {
        threads_.emplace_back([this] { connection_thread(); });
    }
    pool_cv_.notify_one();
}

void connection_hub::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    stopping_.store(true);
    const uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof(one));
    body_permits_.close();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(pool_mutex_);
        threads.swap(threads_);
        pool_cv_.notify_all();
    }
    for (auto& t : threads) t.join();
    for (const int sock : pending_) ::close(sock);
    pending_.clear();
}

// Connection threads stay for the run once started: their number only follows the peak of open
// connections, and a reused thread saves a start per connection.
void connection_hub::connection_thread() {
    std::unique_lock<std::mutex> lock(pool_mutex_);
    for (;;) {
        ++idle_threads_;
        pool_cv_.wait(lock, [this] { return !pending_.empty() || stopping_.load(); });
        --idle_threads_;
        if (pending_.empty()) return;
        const int sock = pending_.front();
        pending_.pop_front();
        lock.unlock();
        if (stopping_.load()) {
            ::close(sock);
        } else {
            run_connection(sock);
        }
        lock.lock();
    }
}

void connection_hub::run_connection(int sock) {
    conn c(sock, limits_);
    for (;;) {
        const gathered g = gather_request(c);
        const bool keep = g == gathered::GATHER_READY && serve(c);
        release_body_permit(c);
        if (!keep) {
            // After a refusal the client may still be sending what was refused.
            if (g == gathered::GATHER_REFUSED) linger(c);
            return;
        }
        c.framer.reset();
        c.framed = 0;
    }
}

// Reads until the buffer holds a whole request (or a refusal). The first byte must come within the idle
// time-out, the whole head within the head time-out of that byte; a body must keep coming.
connection_hub::gathered connection_hub::gather_request(conn& c) {
    auto deadline = clock_type::now() + limits_.idle_timeout;
    bool continue_sent = false;
    for (;;) {
        const bool was_started = c.framer.started();
        const bool head_was_complete = c.framer.head_complete();
        const size_t before = c.framed;
        const bool whole = frame_buffered(c);
        if (judged_refused(c, head_was_complete)) return gathered::GATHER_REFUSED;
        if (whole) return gathered::GATHER_READY;
        if (c.peer_closed) return gathered::GATHER_ENDED;
        const auto now = clock_type::now();
        if (c.framer.head_complete() && c.framed > before) {
            deadline = now + limits_.body_timeout;
        } else if (!was_started && c.framer.started()) {
            deadline = now + limits_.head_timeout;
        }
        if (c.framer.awaits_continue() && !continue_sent) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            continue_sent = true;
            if (::send(c.fd, kContinue, sizeof(kContinue) - 1, MSG_NOSIGNAL) != sizeof(kContinue) - 1) {
                return gathered::GATHER_ENDED;
            }
        }
        if (c.in.size() >= kLargeBodyBytes && !c.body_permit) {
            if (!body_permits_.acquire()) return gathered::GATHER_ENDED;
            c.body_permit = true;
            deadline = clock_type::now() + limits_.body_timeout;  // the wait was not the client's
        }
        if (!wait_readable(c.fd, stop_fd_, deadline)) return gathered::GATHER_ENDED;
        const ssize_t n = c.in.receive(c.fd);
        if (n == 0) c.peer_closed = true;
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return gathered::GATHER_ENDED;
    }
}

// Frames the bytes received since the last call; true when a whole request is there.
bool connection_hub::frame_buffered(conn& c) {
    c.in.for_each_from(c.framed, [&c](const char* data, size_t size) {
        const size_t used = c.framer.feed(data, size);
        c.framed += used;
        return used == size && c.framer.status() == frame_status::NEED_MORE;
    });
    return c.framer.status() == frame_status::COMPLETE;
}

// The judge sees each head once, when it has just become complete, and every refusal of framing; a reply
// it gives ends the connection, before any more of the request is read.
bool connection_hub::judged_refused(conn& c, bool head_was_complete) {
    const frame_status status = c.framer.status();
    const bool refused = status != frame_status::NEED_MORE && status != frame_status::COMPLETE;
    if (!refused && (head_was_complete || !c.framer.head_complete())) return false;
    const std::string reply = judge_(c.framer.head(), status);
    if (reply.empty() && !refused) return false;
    send_closing_reply(c.fd, stop_fd_, reply, limits_.write_timeout);
    return true;
}

void connection_hub::release_body_permit(conn& c) {
    if (!c.body_permit) return;
    c.body_permit = false;
    body_permits_.release();
}

// Answers the gathered request under a request-worker permit. True when the connection stays open for
// another request; the request's bytes that no handler read are dropped, never parsed as a request.
bool connection_hub::serve(conn& c) {
    framed_request req;
    req.last = c.peer_closed || c.served + 1 >= limits_.keep_alive_max || stopping_.load();
    req.trailer_at = c.framer.trailer_at();
    req.trailer_bytes = c.framer.trailer_bytes();
    request_stream strm(c.fd, c.in, c.framer.request_bytes(), limits_.write_timeout, stop_fd_);
    request_permits_.acquire();  // never closed: a whole request is answered even during a stop
    const bool served = serve_(strm, req);
    request_permits_.release();
    ++c.served;
    c.in.drop(strm.unread());
    return served && !req.last && !strm.failed();
}

// After a refusal the client may still be sending: read and drop it for a while, so that closing does not
// reset the connection before the client has read the reply.
void connection_hub::linger(conn& c) {
    ::shutdown(c.fd, SHUT_WR);
    const auto deadline = clock_type::now() + limits_.linger_timeout;
    char sink[16 * 1024];
    while (wait_readable(c.fd, stop_fd_, deadline)) {
        const ssize_t n = ::recv(c.fd, sink, sizeof(sink), 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
    }
}

}  // namespace zelmot::drovik
