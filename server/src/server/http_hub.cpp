// Connection hub: the request workers share one epoll set of every connection and answer each request
// on the worker whose read completed it.
#include "svr/http_hub.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "svr/http_conn_io.h"
#include "svr/http_framer.h"
#include "svr/http_gate.h"
#include "svr/http_hub_conn.h"

namespace zelmot::drovik {

namespace {

// Bytes one wake-up reads from a connection before others get their turn.
constexpr size_t kTurnBytes = 1024 * 1024;
constexpr long kSweepNanos = 100 * 1000 * 1000;

constexpr const char* kStoppingText = "the server is shutting down, please try again later.";
constexpr const char* kFullText = "the server has too many open connections, please try again later.";

// Open connections stay well inside the descriptor limit: the server needs descriptors of its own.
size_t open_bound(size_t configured) {
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == RLIM_INFINITY) return configured;
    return std::max<size_t>(1, std::min<size_t>(configured, nofile.rlim_cur / 4 * 3));
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// The library reads a body only for these methods; for any other a body is skipped unread.
bool library_reads_body(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

}  // namespace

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

// A new connection waits in the set for its first byte; at the bound it takes the place of an idle or a
// parked connection (evict_locked), or is refused.
void connection_hub::adopt(int sock) {
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    std::unique_ptr<conn> evicted;  // closed after the lock is released
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(table_mutex_);
        if (stopping_.load()) {
            ::close(sock);
            return;
        }
        full = conns_.size() >= max_open_ && !(evicted = evict_locked());
        if (!full) take_in_locked(sock);
    }
    if (full) {
        send_best_effort(sock, unavailable_reply_text(kFullText));
        ::close(sock);
    }
    if (evicted) {
        tell_evicted(*evicted);
        evicted.reset();
        wake_memory_waiters();
    }
}

void connection_hub::take_in_locked(int sock) {
    auto c = std::make_unique<conn>(next_id_++, sock, limits_, budget_used_);
    c->idle_since = clock_type::now();
    c->deadline = c->idle_since + limits_.idle_timeout;
    // A worker woken before the table holds it waits for the table lock.
    if (epoll_watch(epoll_fd_, EPOLL_CTL_ADD, sock, c->id) != 0) return;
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
        memory_waiters_.clear();
        memory_parked_.store(0);
    }
    // One at a time, so that the bytes read to answer them are never all held at once.
    for (auto& entry : left) {
        answer_on_stop(*entry.second);
        entry.second.reset();
    }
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
        } else if (conn* c = claim(ev.data.u64, ev.events)) {
            drive(*c);
        }
    }
}

// The connection of an event, now held by the calling worker; null when it was closed meanwhile. A parked
// connection is watched only for its client going: its event ends it, unless the client only half-closed
// after what may be its whole request, which is still answered when its wait ends (then it is watched
// for errors alone).
connection_hub::conn* connection_hub::claim(uint64_t id, uint32_t events) {
    std::unique_ptr<conn> gone;  // closed after the lock is released
    {
        std::lock_guard<std::mutex> lock(table_mutex_);
        const auto it = conns_.find(id);
        if (it == conns_.end() || it->second->owned) return nullptr;
        conn& c = *it->second;
        if (c.waiting != wait_kind::PERMIT && c.waiting != wait_kind::MEMORY) {
            c.owned = true;
            return &c;
        }
        if ((events & (EPOLLERR | EPOLLHUP)) == 0 && parked_request_may_be_whole(c)) {
            epoll_watch(epoll_fd_, EPOLL_CTL_MOD, c.fd, c.id, EPOLLONESHOT);
            return nullptr;
        }
        forget_parked_locked(c);
        gone = std::move(it->second);
        conns_.erase(it);
    }
    gone.reset();
    wake_memory_waiters();
    return nullptr;
}

// After the client's half-close: the bytes left in the socket may complete the parked request.
bool connection_hub::parked_request_may_be_whole(const conn& c) const {
    int pending = 0;
    if (::ioctl(c.fd, FIONREAD, &pending) != 0 || pending <= 0) return false;
    const uint64_t left = c.framer.length_left();
    return left == 0 || static_cast<uint64_t>(pending) >= left;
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
        next_request(c);
    }
}

void connection_hub::next_request(conn& c) {
    c.framer.reset();
    c.framed = 0;
    c.head_seen = false;
    c.drop_body = false;
    c.body_begun = false;
    c.head_read = 0;
    c.idle_since = clock_type::now();
}

// Reads what the socket holds, up to a turn. A head is read whatever the budget holds, no further than
// its bound; a body without a permit reads only into room the budget grants, and no further than the
// large-body size; `any_size` lifts all three. False when the connection failed.
bool connection_hub::receive(conn& c, bool any_size) {
    const bool head = !c.framer.head_complete() && !any_size;
    const bool counted = !c.body_permit && !any_size && !head;
    c.starved = false;
    for (size_t got = 0; got < kTurnBytes && !c.peer_closed;) {
        if (counted && c.holding() >= limits_.large_body_bytes) return true;
        if (head && c.holding() > limits_.max_head_bytes) return true;  // the framer refuses it
        size_t room = c.in.room();
        if (head) room = std::min(room, limits_.max_head_bytes + 1 - c.holding());
        // No more than it may read without a permit: what others see taken is what it may use.
        if (counted) room = std::min<size_t>(room, limits_.large_body_bytes - c.holding());
        const size_t granted = counted ? reserve_room(room, headroom(c)) : room;
        if (granted == 0) {
            c.starved = true;
            return true;
        }
        const ssize_t n = c.in.receive(c.fd, granted);
        const size_t taken = n > 0 ? static_cast<size_t>(n) : 0;
        if (head) c.head_read += taken;
        if (counted) {
            c.charged += taken;
            c.body_begun = c.body_begun || taken > 0;
            budget_used_.fetch_sub(granted - taken);
        }
        if (n == 0) c.peer_closed = true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return would_block();
        c.last_byte = clock_type::now();
        got += taken;
        if (taken < granted) return true;  // drained: no second call to hear "would block"
    }
    return true;
}

// Takes up to `wanted` bytes of the budget's room; 0 when less than `headroom` is left.
size_t connection_hub::reserve_room(size_t wanted, size_t headroom) {
    size_t used = budget_used_.load();
    for (;;) {
        if (used + headroom >= limits_.buffer_budget) return 0;
        const size_t granted = std::min(wanted, limits_.buffer_budget - used);
        if (budget_used_.compare_exchange_weak(used, used + granted)) return granted;
    }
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
    const auto now = clock_type::now();
    if (!was_started && c.framer.started()) {
        c.head_start = now;
        restart_progress(c, now);
    }
    note_progress(c, c.framed - before, now);
    if (c.head_seen) {
        c.window_bytes += c.framed - before;
    } else if (c.framer.head_complete()) {
        c.head_seen = true;
        if (on_head_complete(c)) return true;
    }
    const frame_status status = c.framer.status();
    if (status != frame_status::NEED_MORE && status != frame_status::COMPLETE) return judged_refused(c);
    if (c.drop_body) {
        c.in.drop(c.framed);
        c.framed = 0;
    }
    return false;
}

// The one point where a request's head is complete and its body has not been waited for (part of it may
// be buffered already): what is decided on the head alone belongs here. True when the judge refused it.
bool connection_hub::on_head_complete(conn& c) {
    if (judged_refused(c)) return true;
    c.window_start = clock_type::now();
    c.window_bytes = 0;
    if (c.framer.status() == frame_status::NEED_MORE && !library_reads_body(c.framer.head().method)) {
        start_dropping_body(c);
    }
    if (c.framer.awaits_continue() && !stopping_.load()) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)::send(c.fd, kContinue, sizeof(kContinue) - 1,
                     MSG_NOSIGNAL);  // a failure shows on the next read
    }
    return false;
}

// No route reads this body (the gate lets it through only to a route that reads none): the head is set
// aside and the body dropped as it comes, so that it costs neither a permit nor the budget. Until the
// request is complete the framer counts its head alone.
void connection_hub::start_dropping_body(conn& c) {
    const size_t head_bytes = static_cast<size_t>(c.framer.request_bytes());
    std::string head(head_bytes, '\0');
    c.in.take(head.data(), head_bytes);
    c.kept_head.append(head.data(), head_bytes);
    c.framed -= head_bytes;
    c.drop_body = true;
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
    // After the client's close, every whole request it sent before is still answered. A dropped body
    // left only what follows the request in the buffer; otherwise the request itself is still there.
    const bool more_sent = c.drop_body ? c.in.size() > 0 : c.in.size() > c.framer.request_bytes();
    req.last =
        req.unavailable != nullptr || (c.peer_closed && !more_sent) || c.served + 1 >= limits_.keep_alive_max;
    detail::byte_queue& source = c.drop_body ? c.kept_head : c.in;
    const uint64_t bytes = c.drop_body ? c.kept_head.size() : c.framer.request_bytes();
    detail::request_stream strm(c.fd, source, bytes, limits_.write_timeout, stop_fd_);
    // With the body dropped only the head is handed over: only its hidden lines lie in it.
    for (const byte_span& span : c.framer.hidden()) {
        if (span.at + span.bytes <= bytes) strm.skip(span.at, span.bytes);
    }
    const bool served = serve_(strm, req);
    ++c.served;
    source.drop(strm.unread());
    release_body_permit(c);
    return served && !req.last && !strm.failed();
}

// Hands the connection back to the set with the time limit of what it waits for, or parks it: for a
// large-body permit, or for room in the budget when bytes wait that it had none for.
void connection_hub::wait_for_more(conn& c) {
    if (c.peer_closed) return close_conn(c);  // the rest of the request will never come
    settle(c);
    const wait_kind kind = !c.framer.started()         ? wait_kind::REQUEST
                           : !c.framer.head_complete() ? wait_kind::HEAD
                                                       : wait_kind::BODY;
    std::vector<giving_way> yielded;  // closed by this worker once the connection is handed back
    // A body that will need a permit takes it now rather than wait for room it would hold: waiting for
    // room, it would sit in the queue before the bodies that need no permit.
    const bool needs_permit =
        !c.drop_body && (c.holding() >= limits_.large_body_bytes ||
                         (c.starved && c.holding() + c.framer.length_left() > limits_.large_body_bytes));
    if (kind == wait_kind::BODY && !c.body_permit && needs_permit) {
        if (!take_body_permit(c, yielded)) return give_way(yielded);  // parked
        c.starved = false;
        settle(c);
    }
    if (kind == wait_kind::BODY && c.body_permit && body_window_failed(c, clock_type::now())) {
        return refuse_slow_body(c);
    }
    if (c.starved) {
        park_for_memory(c, kind, yielded);
        return give_way(yielded);
    }
    rearm(c, kind, time_limit(c, kind));
}

// Under the lock, so that a worker woken at once finds the connection released, and a sweep never closes
// a descriptor between the release and the re-arming.
void connection_hub::rearm(conn& c, wait_kind kind, clock_type::time_point deadline) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    c.waiting = kind;
    c.deadline = deadline;
    c.owned = false;
    epoll_watch(epoll_fd_, EPOLL_CTL_MOD, c.fd, c.id);
}

// A body out of the set until the budget has room, watched for its client going; its time limits stand
// still, and it waits at most the permit time-out (then 503). Those that make least progress give way
// to it (make_room_locked). A body not yet begun starts only with some headroom left, so that few are
// left holding part of a request. It counts itself parked before it looks for room, and whoever gives
// room back looks for parked ones after, so that no wake-up is missed.
void connection_hub::park_for_memory(conn& c, wait_kind kind, std::vector<giving_way>& out) {
    epoll_event ev{};
    ev.data.u64 = c.id;
    std::lock_guard<std::mutex> lock(table_mutex_);
    memory_parked_.fetch_add(1);
    if (room_for(c)) {
        memory_parked_.fetch_sub(1);
        ev.events = EPOLLIN | EPOLLONESHOT;
        c.waiting = kind;
        c.deadline = time_limit(c, kind);
    } else {
        // Bodies already begun go first: room they get lets them finish and free it.
        if (c.body_begun) {
            memory_waiters_.push_front(c.id);
        } else {
            memory_waiters_.push_back(c.id);
        }
        ev.events = EPOLLRDHUP | EPOLLONESHOT;
        c.waiting = wait_kind::MEMORY;
        c.parked_from = kind;
        c.parked_since = clock_type::now();
        c.deadline = c.parked_since + limits_.permit_timeout;
        make_room_locked(headroom(c), out);
    }
    c.owned = false;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
}

// After a refusal the client may still be sending: read and drop it for a while, so that closing does not
// reset the connection before the client has read the reply.
void connection_hub::start_linger(conn& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.in.drop(c.in.size());
    c.kept_head.drop(c.kept_head.size());
    release_body_permit(c);
    settle(c);
    c.idle_since = clock_type::now();
    rearm(c, wait_kind::LINGER, c.idle_since + limits_.linger_timeout);
}

// A body that came too slowly is cut: the client is told so if its socket takes the reply at once.
void connection_hub::refuse_slow_body(conn& c) {
    send_best_effort(c.fd, judge_(c.framer.head(), frame_status::BODY_TOO_SLOW));
    start_linger(c);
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
    {
        std::lock_guard<std::mutex> lock(table_mutex_);
        const auto it = conns_.find(c.id);
        if (it == conns_.end()) return;
        gone = std::move(it->second);
        conns_.erase(it);
    }
    gone.reset();
    wake_memory_waiters();
}

}  // namespace zelmot::drovik
