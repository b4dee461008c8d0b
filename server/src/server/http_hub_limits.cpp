// Connection hub, its bounds: the sweep of connections past their time limits, the body rate, the
// large-body permits, the bound on open connections, and the answers given at a stop.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "svr/http_conn_io.h"
#include "svr/http_framer.h"
#include "svr/http_hub.h"

namespace zelmot::drovik {

namespace {
constexpr const char* kBusyText =
    "the server is busy receiving other large requests, please try again later.";

// Bytes the client sent that no worker has read yet.
bool bytes_unread(int fd) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}
}  // namespace

// Closes each waiting connection past its time limit; one parked for a body permit too long is refused
// with 503 instead. A body that kept its rate starts its next window. One whose bytes came but were not
// read (every worker was busy) was not late: it gets its time again, as its turn comes.
void connection_hub::sweep() {
    uint64_t ticks = 0;
    (void)!::read(timer_fd_, &ticks, sizeof(ticks));
    std::vector<std::unique_ptr<conn>> expired;
    std::vector<conn*> refused;
    {
        std::lock_guard<std::mutex> lock(table_mutex_);
        const auto now = clock_type::now();
        for (auto it = conns_.begin(); it != conns_.end();) {
            conn& c = *it->second;
            if (c.owned || now < c.deadline) {
                ++it;
            } else if (c.waiting == wait_kind::BODY && !body_window_failed(c, now)) {
                c.deadline = c.window_start + limits_.body_timeout;
                ++it;
            } else if (c.waiting == wait_kind::PERMIT) {
                c.owned = true;
                refused.push_back(&c);
                ++it;
            } else if (c.waiting != wait_kind::LINGER && bytes_unread(c.fd)) {
                restart_time_limit(c, now);
                ++it;
            } else {
                if (c.body_permit) {
                    c.body_permit = false;
                    hand_on_permit_locked();
                }
                expired.push_back(std::move(it->second));
                it = conns_.erase(it);
            }
        }
        rearm_timer_locked();
    }
    expired.clear();
    for (conn* c : refused) {
        serve(*c, kBusyText);
        start_linger(*c);
    }
}

// What the connection waits for (a request, a head, a body's window) gets its whole time again from `now`.
void connection_hub::restart_time_limit(conn& c, clock_type::time_point now) {
    switch (c.waiting) {
        case wait_kind::REQUEST:
            c.idle_since = now;
            c.deadline = now + limits_.idle_timeout;
            break;
        case wait_kind::HEAD:
            c.head_start = now;
            c.deadline = now + limits_.head_timeout;
            break;
        default:
            c.window_start = now;
            c.window_bytes = 0;
            c.deadline = now + limits_.body_timeout;
            break;
    }
}

void connection_hub::rearm_timer_locked() {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kTimerId;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, timer_fd_, &ev);
}

// A body must bring `min_body_rate` bytes a second over each window of `body_timeout` (or end within
// it); passing a window starts the next. So neither a trickle nor a stall holds a connection for long,
// however often a byte comes.
bool connection_hub::body_window_failed(conn& c, clock_type::time_point now) {
    if (now < c.window_start + limits_.body_timeout) return false;
    const uint64_t needed =
        limits_.min_body_rate * static_cast<uint64_t>(limits_.body_timeout.count()) / 1000;
    if (c.window_bytes < needed) return true;
    c.window_start = now;
    c.window_bytes = 0;
    return false;
}

// Takes a large-body permit, or parks the connection (unread, not in the set) until one frees or the
// permit time-out passes. False when parked: the caller no longer holds the connection.
bool connection_hub::take_body_permit(conn& c) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    if (free_body_permits_ > 0) {
        --free_body_permits_;
        c.body_permit = true;
        return true;
    }
    c.waiting = wait_kind::PERMIT;
    c.deadline = clock_type::now() + limits_.permit_timeout;
    c.owned = false;
    permit_waiters_.push_back(c.id);
    return false;
}

void connection_hub::release_body_permit(conn& c) {
    if (!c.body_permit) return;
    std::lock_guard<std::mutex> lock(table_mutex_);
    c.body_permit = false;
    hand_on_permit_locked();
}

// A freed permit goes to the longest parked connection, which returns to the set with a fresh body
// window (the wait was not the client's); without one it returns to the pool.
void connection_hub::hand_on_permit_locked() {
    while (!permit_waiters_.empty()) {
        const auto it = conns_.find(permit_waiters_.front());
        permit_waiters_.pop_front();
        if (it == conns_.end() || it->second->waiting != wait_kind::PERMIT || it->second->owned) continue;
        conn& c = *it->second;
        c.body_permit = true;
        c.waiting = wait_kind::BODY;
        restart_time_limit(c, clock_type::now());
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = c.id;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
        return;
    }
    ++free_body_permits_;
}

// The waiting connection nearest its own time limit leaves the table for a new one; parked and held
// connections stay. Null when there is none.
std::unique_ptr<connection_hub::conn> connection_hub::evict_locked() {
    auto victim = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        const conn& c = *it->second;
        if (c.owned || c.waiting == wait_kind::PERMIT) continue;
        if (victim == conns_.end() || c.deadline < victim->second->deadline) victim = it;
    }
    if (victim == conns_.end()) return nullptr;
    std::unique_ptr<conn> out = std::move(victim->second);
    conns_.erase(victim);
    if (out->body_permit) {
        out->body_permit = false;
        hand_on_permit_locked();
    }
    return out;
}

// At a stop no worker runs: a request that has come whole, or whose head has, is answered 503 rather
// than reset; the connection then closes.
void connection_hub::answer_on_stop(conn& c) {
    if (c.waiting == wait_kind::LINGER) return;
    if (!receive(c, true)) return;
    if (frame_buffered(c)) return;                    // refused from its head, as at any time
    if (c.framer.head_complete()) serve(c, nullptr);  // refused as the hub is stopping
}

}  // namespace zelmot::drovik
