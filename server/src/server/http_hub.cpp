// Connection hub: the request workers share one epoll set of every connection and answer each request
// on the worker whose read completed it.
#include "svr/http_hub.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "svr/http_conn_io.h"
#include "svr/http_framer.h"

namespace zelmot::drovik {

namespace {

// A request may buffer this much before it needs a body permit: only as many large bodies as there are
// request workers are held in memory at once.
constexpr size_t kLargeBodyBytes = 1024 * 1024;
// Bytes one wake-up reads from a connection before others get their turn.
constexpr size_t kTurnBytes = 1024 * 1024;
constexpr long kSweepNanos = 100 * 1000 * 1000;

constexpr const char* kStoppingText = "the server is shutting down, please try again later.";

// A request whose end cannot be told is answered before the library sees it, with a status alone.
void send_bare_refusal(int fd, const char* status) {
    const std::string reply =
        std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// Open connections stay well inside the descriptor limit: the server needs descriptors of its own.
size_t open_bound(size_t configured) {
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == RLIM_INFINITY) return configured;
    return std::max<size_t>(1, std::min<size_t>(configured, nofile.rlim_cur / 4 * 3));
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

// One client connection and the request being gathered on it. The worker that holds it (`owned`) uses
// the buffer and framing fields alone; the waiting fields change under the table mutex.
struct connection_hub::conn {
    conn(uint64_t conn_id, int sock, const http_limits& limits)
        : id(conn_id), fd(sock), framer(limits.max_head_bytes, limits.max_body_bytes) {}
    ~conn() { ::close(fd); }
    conn(const conn&) = delete;
    conn& operator=(const conn&) = delete;

    const uint64_t id;
    const int fd;
    detail::byte_queue in;
    request_framer framer;
    size_t framed = 0;  // bytes of `in` the framer has seen
    size_t served = 0;  // requests answered on this connection
    bool peer_closed = false;
    bool head_seen = false;             // on_head_complete ran for this request
    clock_type::time_point idle_since;  // the accept or the last reply
    clock_type::time_point head_start;  // the request's first byte

    bool owned = false;
    bool body_permit = false;
    wait_kind waiting = wait_kind::REQUEST;
    clock_type::time_point deadline;      // of what it waits for
    clock_type::time_point window_start;  // the body's current rate window
    uint64_t window_bytes = 0;            // body bytes framed in it
};

connection_hub::connection_hub(const http_limits& limits, size_t workers, request_server serve,
                               head_judge judge)
    : limits_(limits), serve_(std::move(serve)), judge_(std::move(judge)), free_body_permits_(workers) {
    max_open_ = open_bound(limits.max_connections);
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    const itimerspec tick{{0, kSweepNanos}, {0, kSweepNanos}};
    ::timerfd_settime(timer_fd_, 0, &tick, nullptr);
    epoll_event stop_ev{};
    stop_ev.events = EPOLLIN;  // level-triggered and never read: every worker sees it
    stop_ev.data.u64 = kStopId;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &stop_ev);
    epoll_event timer_ev{};
    timer_ev.events = EPOLLIN | EPOLLONESHOT;  // one sweep at a time
    timer_ev.data.u64 = kTimerId;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &timer_ev);
    for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
}

connection_hub::~connection_hub() {
    shutdown();
    ::close(timer_fd_);
    ::close(stop_fd_);
    ::close(epoll_fd_);
}

// A new connection waits in the set for its first byte; at the bound it takes the place of the waiting
// connection nearest its own time limit.
void connection_hub::adopt(int sock) {
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    std::unique_ptr<conn> evicted;  // closed after the lock is released
    std::lock_guard<std::mutex> lock(table_mutex_);
    if (stopping_.load()) {
        ::close(sock);
        return;
    }
    if (conns_.size() >= max_open_ && !(evicted = evict_locked())) {
        send_bare_refusal(sock, "503 Service Unavailable");
        ::close(sock);
        return;
    }
    auto c = std::make_unique<conn>(next_id_++, sock, limits_);
    c->idle_since = clock_type::now();
    c->deadline = c->idle_since + limits_.idle_timeout;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = c->id;
    // A worker woken before the table holds it waits for this lock.
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, sock, &ev) != 0) return;
    conns_.emplace(c->id, std::move(c));
}

void connection_hub::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    stopping_.store(true);
    const uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof(one));
    for (auto& t : workers_) t.join();
    workers_.clear();
    std::unordered_map<uint64_t, std::unique_ptr<conn>> left;
    {
        std::lock_guard<std::mutex> lock(table_mutex_);
        left.swap(conns_);
        permit_waiters_.clear();
    }
    for (auto& entry : left) answer_on_stop(*entry.second);
}

// Each worker takes one ready descriptor at a time, so that ready connections spread over the workers.
void connection_hub::worker_loop() {
    for (;;) {
        epoll_event ev{};
        const int n = ::epoll_wait(epoll_fd_, &ev, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || ev.data.u64 == kStopId) return;
        if (ev.data.u64 == kTimerId) {
            sweep();
        } else if (conn* c = claim(ev.data.u64)) {
            drive(*c);
        }
    }
}

// The connection of an event, now held by the calling worker; null when it was closed meanwhile.
connection_hub::conn* connection_hub::claim(uint64_t id) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    const auto it = conns_.find(id);
    if (it == conns_.end() || it->second->owned || it->second->waiting == wait_kind::PERMIT) return nullptr;
    it->second->owned = true;
    return it->second.get();
}

// Reads what came, answers every request that is whole, and hands the connection back to the set (or
// ends it). Only the reply writes may block, bounded by the write time-out.
void connection_hub::drive(conn& c) {
    if (c.waiting == wait_kind::LINGER) return drop_input(c);
    if (!receive(c)) return close_conn(c);
    for (;;) {
        // After a refusal the client may still be sending what was refused.
        if (frame_buffered(c)) return start_linger(c);
        if (c.framer.status() == frame_status::NEED_MORE) return wait_for_more(c);
        if (!serve(c, nullptr)) return close_conn(c);
        c.framer.reset();
        c.framed = 0;
        c.head_seen = false;
        c.idle_since = clock_type::now();
    }
}

// Reads what the socket holds, up to a turn; a body past the large-body size is read on only with a
// permit, unless `any_size`. False when the connection failed.
bool connection_hub::receive(conn& c, bool any_size) {
    for (size_t got = 0; got < kTurnBytes && !c.peer_closed;) {
        if (c.in.size() >= kLargeBodyBytes && !c.body_permit && !any_size) return true;
        const size_t room = c.in.room();
        const ssize_t n = c.in.receive(c.fd);
        if (n == 0) c.peer_closed = true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return would_block();
        got += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < room) return true;  // drained: no second call to hear "would block"
    }
    return true;
}

// Frames the bytes received since the last call. True when the request was refused: its reply is sent
// and nothing more of it is read.
bool connection_hub::frame_buffered(conn& c) {
    const bool was_started = c.framer.started();
    const size_t before = c.framed;
    c.in.for_each_from(c.framed, [&c](const char* data, size_t size) {
        const size_t used = c.framer.feed(data, size);
        c.framed += used;
        return used == size && c.framer.status() == frame_status::NEED_MORE;
    });
    if (!was_started && c.framer.started()) c.head_start = clock_type::now();
    if (c.head_seen) {
        c.window_bytes += c.framed - before;
    } else if (c.framer.head_complete()) {
        c.head_seen = true;
        return on_head_complete(c);
    }
    const frame_status status = c.framer.status();
    return status != frame_status::NEED_MORE && status != frame_status::COMPLETE && judged_refused(c);
}

// The one point where a request's head is complete and its body has not been waited for (part of it may
// be buffered already): what is decided on the head alone belongs here. True when the judge refused it.
bool connection_hub::on_head_complete(conn& c) {
    if (judged_refused(c)) return true;
    c.window_start = clock_type::now();
    c.window_bytes = 0;
    if (c.framer.awaits_continue() && !stopping_.load()) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)::send(c.fd, kContinue, sizeof(kContinue) - 1,
                     MSG_NOSIGNAL);  // a failure shows on the next read
    }
    return false;
}

// Asks the judge about the request as framed so far; a reply it gives is sent whole (within the write
// time-out) and ends the request. A framing refusal ends it in any case.
bool connection_hub::judged_refused(conn& c) {
    const frame_status status = c.framer.status();
    const bool refused = status != frame_status::NEED_MORE && status != frame_status::COMPLETE;
    const std::string reply = judge_(c.framer.head(), status);
    if (reply.empty()) return refused;
    detail::request_stream out(c.fd, c.in, 0, limits_.write_timeout, stop_fd_);
    (void)out.write(reply.data(), reply.size());  // a client that takes nothing is closed all the same
    return true;
}

// Answers the framed request on this worker, or refuses it with 503 and `unavailable`. True when the
// connection stays open for another request; the request's bytes that no handler read are dropped, never
// parsed as a request.
bool connection_hub::serve(conn& c, const char* unavailable) {
    framed_request req;
    req.unavailable = unavailable != nullptr ? unavailable : stopping_.load() ? kStoppingText : nullptr;
    // After the client's close, every whole request it sent before is still answered.
    const bool more_sent = c.in.size() > c.framer.request_bytes();
    req.last =
        req.unavailable != nullptr || (c.peer_closed && !more_sent) || c.served + 1 >= limits_.keep_alive_max;
    detail::request_stream strm(c.fd, c.in, c.framer.request_bytes(), limits_.write_timeout, stop_fd_);
    for (const byte_span& span : c.framer.hidden()) strm.skip(span.at, span.bytes);
    const bool served = serve_(strm, req);
    ++c.served;
    c.in.drop(strm.unread());
    release_body_permit(c);
    // What a large request built (its parsed body among others) is freed once it is answered.
    if (c.framer.request_bytes() >= detail::kReturnMemoryBytes) detail::return_freed_memory();
    return served && !req.last && !strm.failed();
}

// Hands the connection back to the set with the time limit of what it waits for.
void connection_hub::wait_for_more(conn& c) {
    if (c.peer_closed) return close_conn(c);  // the rest of the request will never come
    if (!c.framer.started()) return rearm(c, wait_kind::REQUEST, c.idle_since + limits_.idle_timeout);
    if (!c.framer.head_complete()) return rearm(c, wait_kind::HEAD, c.head_start + limits_.head_timeout);
    if (c.in.size() >= kLargeBodyBytes && !c.body_permit && !take_body_permit(c)) return;  // parked
    if (body_window_failed(c, clock_type::now())) return close_conn(c);
    rearm(c, wait_kind::BODY, c.window_start + limits_.body_timeout);
}

// Under the lock, so that a worker woken at once finds the connection released, and a sweep never closes
// a descriptor between the release and the re-arming.
void connection_hub::rearm(conn& c, wait_kind kind, clock_type::time_point deadline) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = c.id;
    std::lock_guard<std::mutex> lock(table_mutex_);
    c.waiting = kind;
    c.deadline = deadline;
    c.owned = false;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
}

// After a refusal the client may still be sending: read and drop it for a while, so that closing does not
// reset the connection before the client has read the reply.
void connection_hub::start_linger(conn& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.in.drop(c.in.size());
    release_body_permit(c);
    rearm(c, wait_kind::LINGER, clock_type::now() + limits_.linger_timeout);
}

void connection_hub::drop_input(conn& c) {
    static thread_local char sink[16 * 1024];
    for (size_t got = 0; got < kTurnBytes;) {
        const ssize_t n = ::recv(c.fd, sink, sizeof(sink), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block()) break;
        if (n <= 0) return close_conn(c);
        got += static_cast<size_t>(n);
    }
    rearm(c, wait_kind::LINGER, c.deadline);
}

void connection_hub::close_conn(conn& c) {
    release_body_permit(c);
    std::unique_ptr<conn> gone;  // closed after the lock is released
    std::lock_guard<std::mutex> lock(table_mutex_);
    const auto it = conns_.find(c.id);
    if (it == conns_.end()) return;
    gone = std::move(it->second);
    conns_.erase(it);
}

}  // namespace zelmot::drovik
