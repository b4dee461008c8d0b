// Connection hub, its bounds: the sweep of connections past their time limits, the body rate, the
// large-body permits, the budget of buffered bytes, the bound on open connections, and the answers given
// at a stop.
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "svr/http_conn_io.h"
#include "svr/http_framer.h"
#include "svr/http_gate.h"
#include "svr/http_hub.h"
#include "svr/http_hub_conn.h"
#include "svr/http_memory_return.h"

namespace zelmot::drovik {

namespace {
constexpr const char* kBusyText =
    "the server is busy receiving other large requests, please try again later.";
}  // namespace

// Closes each waiting connection past its time limit; one parked too long for a body permit, or for memory
// once its head has come, is refused with 503 instead, and a body cut mid-way gets 408. Those that wait
// for room or a permit are woken if there is some, else the slowest holders give way to them. Then
// returns freed memory to the system once large requests pause.
void connection_hub::sweep() {
    uint64_t ticks = 0;
    (void)!::read(timer_fd_, &ticks, sizeof(ticks));
    std::vector<std::unique_ptr<conn>> expired;
    std::vector<conn*> refused;
    std::vector<conn*> slow;
    std::vector<giving_way> yielded;
    {
        std::lock_guard<std::mutex> lock(table_mutex_);
        sweep_locked(expired, refused, slow);
        wake_memory_waiter_locked();
        make_room_for_first_locked(yielded);
        if (!permit_waiters_.empty()) free_permit_locked(yielded);
        if (budget_drained_locked()) detail::process_memory_return().ask();
        rearm_timer_locked();
    }
    const bool freed = !expired.empty();
    expired.clear();
    if (freed) wake_memory_waiters();
    for (conn* c : refused) {
        serve(*c, kBusyText);
        start_linger(*c);
    }
    for (conn* c : slow) refuse_slow_body(*c);
    give_way(yielded);
    // glibc keeps freed memory in its arenas: once a large body, or most of a megabyte or more that the
    // budget held, is freed, it goes back to the system, off every request's path.
    (void)detail::process_memory_return().run_if_due();
}

// Closes those that gave way (make_room_locked, free_permit_locked), which this worker now holds.
void connection_hub::give_way(const std::vector<giving_way>& out) {
    for (const giving_way& g : out) {
        if (g.parked) {
            serve(*g.c, kBusyText);
            start_linger(*g.c);
        } else {
            refuse_slow_body(*g.c);
        }
    }
}

// What a connection closed for a newcomer is told, if its socket takes it at once: a parked request gets
// 503, a body cut mid-way 408; a head or an idle connection nothing.
void connection_hub::tell_evicted(const conn& c) {
    if (!c.framer.head_complete() || c.waiting == wait_kind::LINGER || c.waiting == wait_kind::REQUEST)
        return;
    const bool parked = c.waiting == wait_kind::PERMIT || c.waiting == wait_kind::MEMORY;
    send_best_effort(c.fd, parked ? unavailable_reply_text(kBusyText)
                                  : judge_(c.framer.head(), frame_status::BODY_TOO_SLOW));
}

// True once most of what the budget held at its highest since the last time is free again.
bool connection_hub::budget_drained_locked() {
    const size_t used = budget_used_.load();
    budget_high_ = std::max(budget_high_, used);
    if (budget_high_ < limits_.large_body_bytes || used >= budget_high_ / 8) return false;
    budget_high_ = used;
    return true;
}

// A permit's body that kept its rate starts its next window. One whose bytes came but were not read
// (every worker was busy) was not late: it gets its time again, as its turn comes.
void connection_hub::sweep_locked(std::vector<std::unique_ptr<conn>>& expired, std::vector<conn*>& refused,
                                  std::vector<conn*>& slow) {
    const auto now = clock_type::now();
    for (auto it = conns_.begin(); it != conns_.end();) {
        conn& c = *it->second;
        if (c.owned || now < c.deadline) {
            ++it;
        } else if (c.waiting == wait_kind::BODY && c.body_permit && !body_window_failed(c, now)) {
            c.deadline = time_limit(c, wait_kind::BODY);
            ++it;
        } else if (c.waiting == wait_kind::PERMIT ||
                   (c.waiting == wait_kind::MEMORY && c.framer.head_complete())) {
            forget_parked_locked(c);
            c.owned = true;
            refused.push_back(&c);
            ++it;
        } else if (c.waiting != wait_kind::LINGER && c.waiting != wait_kind::MEMORY && bytes_unread(c.fd)) {
            restart_time_limit(c, now);
            ++it;
        } else if (c.waiting == wait_kind::BODY) {
            c.owned = true;
            slow.push_back(&c);
            ++it;
        } else {
            forget_parked_locked(c);
            if (c.body_permit) {
                c.body_permit = false;
                hand_on_permit_locked();
            }
            expired.push_back(std::move(it->second));
            it = conns_.erase(it);
        }
    }
}

// When what the connection waits for must end: a request's first byte, the head, and for a body the
// end of its rate window with a permit, else the idle limit since its last bytes.
connection_hub::clock_type::time_point connection_hub::time_limit(const conn& c, wait_kind kind) const {
    switch (kind) {
        case wait_kind::REQUEST:
            return c.idle_since + limits_.idle_timeout;
        case wait_kind::HEAD:
            return c.head_start + limits_.head_timeout;
        case wait_kind::BODY:
            return c.body_permit ? c.window_start + limits_.body_timeout : c.last_byte + limits_.idle_timeout;
        default:
            return c.deadline;
    }
}

// What the connection waits for (a request, a head, a body's window) gets its whole time again from `now`.
void connection_hub::restart_time_limit(conn& c, clock_type::time_point now) {
    switch (c.waiting) {
        case wait_kind::REQUEST:
            c.idle_since = now;
            break;
        case wait_kind::HEAD:
            c.head_start = now;
            break;
        default:
            c.window_start = now;
            c.window_bytes = 0;
            c.last_byte = now;
            break;
    }
    restart_progress(c, now);
    c.deadline = time_limit(c, c.waiting);
}

void connection_hub::rearm_timer_locked() { epoll_watch(epoll_fd_, EPOLL_CTL_MOD, timer_fd_, kTimerId); }

// A body holding a permit must bring `min_body_rate` bytes a second over each window of `body_timeout`
// (or end within it); passing a window starts the next. So neither a trickle nor a stall holds scarce
// room for long, however often a byte comes.
bool connection_hub::body_window_failed(conn& c, clock_type::time_point now) {
    if (now < c.window_start + limits_.body_timeout) return false;
    const uint64_t needed =
        limits_.min_body_rate * static_cast<uint64_t>(limits_.body_timeout.count()) / 1000;
    if (c.window_bytes < needed) return true;
    c.window_start = now;
    c.window_bytes = 0;
    return false;
}

// Takes a large-body permit, whose first rate window starts now, or parks the connection (unread, watched
// for its client going) until one frees or the permit time-out passes; a permit's body slower than the
// floor gives way to it (into `out`). False when parked: the caller no longer holds the connection.
bool connection_hub::take_body_permit(conn& c, std::vector<giving_way>& out) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c.id;
    std::lock_guard<std::mutex> lock(table_mutex_);
    if (free_body_permits_ > 0) {
        --free_body_permits_;
        c.body_permit = true;
        c.window_start = clock_type::now();
        c.window_bytes = 0;
        return true;
    }
    c.waiting = wait_kind::PERMIT;
    c.parked_since = clock_type::now();
    c.deadline = c.parked_since + limits_.permit_timeout;
    c.owned = false;
    permit_waiters_.push_back(c.id);
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
    free_permit_locked(out);
    return false;
}

void connection_hub::release_body_permit(conn& c) {
    if (!c.body_permit) return;
    detail::process_memory_return().ask();  // its body, and what a served request built from it, are freed
    std::lock_guard<std::mutex> lock(table_mutex_);
    c.body_permit = false;
    hand_on_permit_locked();
}

// A freed permit goes to the longest parked connection; without one it returns to the pool.
void connection_hub::hand_on_permit_locked() {
    while (!permit_waiters_.empty()) {
        const auto it = conns_.find(permit_waiters_.front());
        permit_waiters_.pop_front();
        if (it == conns_.end() || it->second->waiting != wait_kind::PERMIT || it->second->owned) continue;
        grant_permit_locked(*it->second);
        return;
    }
    ++free_body_permits_;
}

// A parked connection gets a permit and returns to the set with a fresh body window (the wait was not the
// client's).
void connection_hub::grant_permit_locked(conn& c) {
    c.body_permit = true;
    c.waiting = wait_kind::BODY;
    restart_time_limit(c, clock_type::now());
    epoll_watch(epoll_fd_, EPOLL_CTL_MOD, c.fd, c.id);
}

// Counts what the connection now holds in the budget: nothing while its head is read, nor what came with
// the head (the head bound holds those bytes), nor while it has a permit (those bodies have theirs).
// Charged past the budget, bytes that came with heads would keep every body out. Room that frees, or
// that is left, goes to the longest parked connection.
void connection_hub::settle(conn& c) {
    const size_t held = c.holding();
    const size_t target = c.body_permit || !c.framer.head_complete() ? 0 : held - std::min(held, c.head_read);
    if (target >= c.charged) {
        budget_used_.fetch_add(target - c.charged);
    } else {
        budget_used_.fetch_sub(c.charged - target);
    }
    c.charged = target;
    wake_memory_waiters();
}

// Called after room was given back: a parker counted itself before it looked for room (park_for_memory).
void connection_hub::wake_memory_waiters() {
    if (memory_parked_.load() == 0 || budget_used_.load() >= limits_.buffer_budget) return;
    std::lock_guard<std::mutex> lock(table_mutex_);
    wake_memory_waiter_locked();
}

// Room a body needs before it reads: none once it has begun (or when it is dropped as it comes), else
// some headroom.
size_t connection_hub::headroom(const conn& c) const {
    return c.body_begun || c.drop_body
               ? 0
               : std::min<size_t>(limits_.large_body_bytes, limits_.buffer_budget / 4);
}

bool connection_hub::room_for(const conn& c) const {
    return budget_used_.load() + headroom(c) < limits_.buffer_budget;
}

// The longest parked for room that is still parked gets the slowest holders' room, if it has none; when
// nobody could give way, a free permit may start the queue again (lend_permit_locked).
void connection_hub::make_room_for_first_locked(std::vector<giving_way>& out) {
    for (const uint64_t id : memory_waiters_) {
        const auto it = conns_.find(id);
        if (it == conns_.end() || it->second->waiting != wait_kind::MEMORY || it->second->owned) continue;
        const conn& first = *it->second;
        const size_t given_way = out.size();
        make_room_locked(headroom(first), out);
        if (out.size() == given_way && !room_for(first) && free_body_permits_ > 0) {
            lend_permit_locked(headroom(first));
        }
        return;
    }
}

// When those parked for room hold so much of the budget that the first of them (wanting `wanted`) can have
// none, nothing being read can give it back: the one with most bytes waiting in its socket takes a free
// large-body permit, which nobody waits for, and its charge frees room for the next. A slow body, which
// could not keep a permit's pace, has few.
void connection_hub::lend_permit_locked(size_t wanted) {
    std::vector<conn*> parked;
    size_t parked_charge = 0;
    for (const uint64_t id : memory_waiters_) {
        const auto it = conns_.find(id);
        if (it == conns_.end() || it->second->waiting != wait_kind::MEMORY || it->second->owned) continue;
        parked.push_back(it->second.get());
        parked_charge += it->second->charged;
    }
    if (parked_charge + wanted < limits_.buffer_budget) return;
    conn* fullest = nullptr;
    int fullest_waiting = 0;
    for (conn* c : parked) {
        int waiting = 0;
        if (::ioctl(c->fd, FIONREAD, &waiting) == 0 && waiting > fullest_waiting) {
            fullest = c;
            fullest_waiting = waiting;
        }
    }
    if (fullest == nullptr) return;
    --free_body_permits_;
    forget_parked_locked(*fullest);
    grant_permit_locked(*fullest);
}

// One connection at a time returns to the set, in turn: its own reading wakes the next while room is left.
void connection_hub::wake_memory_waiter_locked() {
    while (!memory_waiters_.empty()) {
        const auto it = conns_.find(memory_waiters_.front());
        const bool stale =
            it == conns_.end() || it->second->waiting != wait_kind::MEMORY || it->second->owned;
        if (!stale && !room_for(*it->second)) return;
        memory_waiters_.pop_front();
        memory_parked_.fetch_sub(1);
        if (stale) continue;
        conn& c = *it->second;
        c.waiting = c.parked_from;
        restart_time_limit(c, clock_type::now());
        epoll_watch(epoll_fd_, EPOLL_CTL_MOD, c.fd, c.id);
        return;
    }
}

// A parked connection that leaves the table leaves its queue too.
void connection_hub::forget_parked_locked(const conn& c) {
    if (c.waiting != wait_kind::PERMIT && c.waiting != wait_kind::MEMORY) return;
    auto& queue = c.waiting == wait_kind::MEMORY ? memory_waiters_ : permit_waiters_;
    const auto it = std::find(queue.begin(), queue.end(), c.id);
    if (it == queue.end()) return;
    queue.erase(it);
    if (c.waiting == wait_kind::MEMORY) memory_parked_.fetch_sub(1);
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
