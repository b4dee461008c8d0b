// Byte-level pieces of a connection: the segmented receive buffer and the stream a request is answered on.
#include "svr/http_conn_io.h"

#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "svr/http_memory_return.h"

namespace zelmot::drovik::detail {

namespace {

using clock_type = std::chrono::steady_clock;

// Outputs are written only when both the address lookup and the numeric conversion succeed;
// otherwise ip and port keep their prior values. The numeric flags avoid any name lookup.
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

}  // namespace

// Reads into the tail segment without ever crossing its end. A new segment is added when the queue
// is empty or the tail is full, and its storage is allocated on first use. If 10 bytes of room are
// left and most is 100, at most 10 are read. recv's result is returned as is.
ssize_t byte_queue::receive(int fd, size_t most) {
    if (segs_.empty() || segs_.back().used == kSegmentBytes) segs_.push_back({});
    segment& tail = segs_.back();
    if (!tail.data) tail.data.reset(new char[kSegmentBytes]);
    const ssize_t n = ::recv(fd, tail.data.get() + tail.used, std::min(most, kSegmentBytes - tail.used), 0);
    if (n > 0) {
        tail.used += static_cast<size_t>(n);
        size_ += static_cast<size_t>(n);
    } else if (tail.used == 0) {
        // On a close or error with nothing stored in the tail, the tail segment is dropped.
        pop_back();  // nothing came: an idle connection keeps no segment
    }
    return n;
}

// Fills the tail and then fresh segments until all n bytes are copied.
void byte_queue::append(const char* data, size_t n) {
    while (n > 0) {
        if (segs_.empty() || segs_.back().used == kSegmentBytes) segs_.push_back({});
        segment& tail = segs_.back();
        if (!tail.data) tail.data.reset(new char[kSegmentBytes]);
        const size_t k = std::min(n, kSegmentBytes - tail.used);
        std::memcpy(tail.data.get() + tail.used, data, k);
        tail.used += k;
        size_ += k;
        data += k;
        n -= k;
    }
}

// Copies up to n bytes from the front; a null out just discards them. The returned count is below
// n when the queue runs short.
size_t byte_queue::take(char* out, size_t n) {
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

// k must not exceed the unread bytes of the front segment. Once that segment is fully read, it is
// freed and head_ restarts at 0 for the next one.
void byte_queue::consume_front(size_t k) {
    head_ += k;
    size_ -= k;
    if (head_ == segs_.front().used) {
        segs_.pop_front();
        head_ = 0;
    }
}

// head_ indexes into the front segment, so it is reset when no segment remains.
void byte_queue::pop_back() {
    segs_.pop_back();
    if (segs_.empty()) head_ = 0;
}

// malloc_trim(0) asks the allocator to hand freed heap memory back to the system.
void return_freed_memory() { (void)malloc_trim(0); }

// Allocations of at least kReturnMemoryBytes get their own mapping, which is returned to the
// system when freed.
void map_large_blocks_alone() { (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kReturnMemoryBytes)); }

// Waits for the socket to become writable or the stop descriptor to become readable. After EINTR
// the remaining time is recomputed, so the whole wait stays within timeout. Returns true only when
// the socket is writable without error or hangup; a timeout, a poll failure or a stop alone gives
// false.
bool wait_writable(int fd, int stop_fd, std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        // A negative remainder is clamped to 0, so poll returns at once.
        const int n = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        return (fds[0].revents & POLLOUT) != 0 && (fds[0].revents & (POLLERR | POLLHUP)) == 0;
    }
}

// Skips are spans of the request dropped from the buffer once the read position reaches them. Each
// read stops at the next skip and at the end of the request. With a 20-byte skip at 100, at_ 90
// and size 50, this call returns 10; the next call drops the 20 bytes and continues from 120.
ssize_t request_stream::read(char* ptr, size_t size) {
    for (; next_skip_ < skips_.size() && skips_[next_skip_].at == at_; ++next_skip_) {
        const uint64_t bytes = skips_[next_skip_].bytes;
        in_.drop(static_cast<size_t>(bytes));
        left_ -= bytes;
        at_ += bytes;
    }
    uint64_t room = left_;
    if (next_skip_ < skips_.size()) room = std::min(room, skips_[next_skip_].at - at_);
    const size_t n = in_.take(ptr, static_cast<size_t>(std::min<uint64_t>(size, room)));
    left_ -= n;
    at_ += n;
    // The whole request has left the buffer, whose segments are freed: the parse may need as much again.
    if (n > 0 && left_ == 0 && at_ >= kReturnSoonBytes) process_memory_return().ask(true);
    return static_cast<ssize_t>(n);
}

// Sends until every byte is out. When the socket is full it waits for writability, and a wait that
// fails marks the stream failed. Once failed, every later write returns -1 without sending.
// MSG_NOSIGNAL prevents a closed peer from raising SIGPIPE.
ssize_t request_stream::write(const char* ptr, size_t size) {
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

void request_stream::get_remote_ip_and_port(std::string& ip, int& port) const {
    // The peer's address, as opposed to the local address below.
    address_of(fd_, true, ip, port);
}

void request_stream::get_local_ip_and_port(std::string& ip, int& port) const {
    address_of(fd_, false, ip, port);
}

}  // namespace zelmot::drovik::detail
