// Connection hub, giving way: a client keeps what others wait for (room in the budget, a large-body
// permit, a connection slot) only while it makes progress. Measures each request's progress and picks
// who gives way when someone waits.
#include <algorithm>
#include <limits>

#include "svr/http_hub.h"
#include "svr/http_hub_conn.h"

namespace zelmot::drovik {

namespace {
constexpr uint64_t kUnjudged = std::numeric_limits<uint64_t>::max();
}  // namespace

// Counts `bytes` of the request as framed at `now`, in windows of `progress_window`: the rate looks back
// one to two windows, so a burst long past does not cover a trickle.
void connection_hub::note_progress(conn& c, size_t bytes, clock_type::time_point now) {
    const auto window = limits_.progress_window;
    if (now - c.rate_mark >= window) {
        const bool recent = now - c.rate_mark < 2 * window;
        c.rate_before = recent ? c.rate_now : 0;
        c.rate_since = recent ? c.rate_mark : now - window;
        c.rate_mark = now;
        c.rate_now = 0;
    }
    c.rate_now += bytes;
}

void connection_hub::restart_progress(conn& c, clock_type::time_point now) {
    c.rate_since = c.rate_mark = now;
    c.rate_before = c.rate_now = 0;
}

// Bytes a second over the span measured, less an eighth of a window that every request gets free (so a
// request just begun, or just woken, is not judged on its first instant); kUnjudged within it.
uint64_t connection_hub::progress_rate(const conn& c, clock_type::time_point now) const {
    const auto window = limits_.progress_window;
    uint64_t bytes = c.rate_before + c.rate_now;
    auto since = c.rate_since;
    if (now - c.rate_mark >= 2 * window) {
        bytes = 0;
        since = now - window;
    } else if (now - c.rate_mark >= window) {
        bytes = c.rate_now;
        since = c.rate_mark;
    }
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - since) - window / 8;
    if (span.count() <= 0) return kUnjudged;
    return bytes * 1000 / static_cast<uint64_t>(span.count());
}

// The slowest head or body being waited for (not held by a worker) that is under the floor: for room,
// a body charged to the budget; for a permit, a body holding one; else any. Null when none is. One whose
// bytes wait unread was not slow: its measure starts again.
connection_hub::conn* connection_hub::slowest_locked(bool for_room, bool for_permit,
                                                     clock_type::time_point now) {
    for (int tries = 0; tries < 4; ++tries) {
        conn* slowest = nullptr;
        uint64_t slowest_rate = limits_.progress_floor;
        for (auto& entry : conns_) {
            conn& c = *entry.second;
            if (c.owned || (c.waiting != wait_kind::BODY && c.waiting != wait_kind::HEAD)) continue;
            if (for_room && (c.waiting != wait_kind::BODY || c.body_permit || c.charged == 0)) continue;
            if (for_permit && (c.waiting != wait_kind::BODY || !c.body_permit)) continue;
            const uint64_t rate = progress_rate(c, now);
            if (rate < slowest_rate) {
                slowest = &c;
                slowest_rate = rate;
            }
        }
        if (slowest == nullptr || !bytes_unread(slowest->fd)) return slowest;
        restart_progress(*slowest, now);
    }
    return nullptr;
}

// Someone waits for room with `wanted` bytes of headroom: connections parked for a permit give it back first,
// longest parked first, then bodies slower than the floor, slowest first, until it would be free. A holder
// read at or above the floor keeps its room.
void connection_hub::make_room_locked(size_t wanted, std::vector<giving_way>& out) {
    size_t freed = 0;
    const auto short_of_room = [&] {  // the test of room_for, with what the chosen free
        const size_t used = budget_used_.load();
        return (used > freed ? used - freed : 0) + wanted >= limits_.buffer_budget;
    };
    while (short_of_room() && !permit_waiters_.empty()) {
        const auto it = conns_.find(permit_waiters_.front());
        permit_waiters_.pop_front();
        if (it == conns_.end() || it->second->waiting != wait_kind::PERMIT || it->second->owned) continue;
        conn& c = *it->second;
        c.owned = true;
        freed += c.charged;
        out.push_back({&c, true});
    }
    const auto now = clock_type::now();
    while (short_of_room()) {
        conn* c = slowest_locked(true, false, now);
        if (c == nullptr) return;
        c->owned = true;
        freed += c->charged;
        out.push_back({c, false});
    }
}

// Someone waits for a permit: the slowest permit's body under the floor gives it back.
void connection_hub::free_permit_locked(std::vector<giving_way>& out) {
    if (free_body_permits_ > 0) return;
    conn* c = slowest_locked(false, true, clock_type::now());
    if (c == nullptr) return;
    c->owned = true;
    out.push_back({c, false});
}

// The connection a new one takes the place of: a lingering one; else the slowest head or body under the
// floor; else an idle one (no request in progress), longest idle first; else a parked one, longest parked
// first. So a kept client between requests stays while slow ones hold slots. One read at or above the
// floor, and a request being served, are never closed for room; an idle one whose request came but lies
// unread is not idle. Null when there is none.
std::unique_ptr<connection_hub::conn> connection_hub::evict_locked() {
    auto victim = longest_waiting_locked();
    if (victim == conns_.end() || victim->second->waiting != wait_kind::LINGER) {
        const conn* slow = slowest_locked(false, false, clock_type::now());
        if (slow != nullptr) victim = conns_.find(slow->id);
    }
    for (int tries = 0; victim != conns_.end() && victim->second->waiting == wait_kind::REQUEST &&
                        bytes_unread(victim->second->fd);
         ++tries) {
        victim->second->idle_since = clock_type::now();  // its turn comes: not the longest idle now
        victim = tries < 3 ? longest_waiting_locked() : conns_.end();
    }
    if (victim == conns_.end()) return nullptr;
    forget_parked_locked(*victim->second);
    std::unique_ptr<conn> out = std::move(victim->second);
    conns_.erase(victim);
    if (out->body_permit) {
        out->body_permit = false;
        hand_on_permit_locked();
    }
    return out;
}

// The lingering, idle or parked connection that has waited longest, in that order; end() when none is.
connection_hub::conn_table::iterator connection_hub::longest_waiting_locked() {
    auto victim = conns_.end();
    int victim_rank = 3;
    clock_type::time_point victim_since;
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        const conn& c = *it->second;
        if (c.owned) continue;
        int rank = 3;
        clock_type::time_point since;
        if (c.waiting == wait_kind::LINGER) {
            rank = 0;
            since = c.idle_since;
        } else if (c.waiting == wait_kind::REQUEST) {
            rank = 1;
            since = c.idle_since;
        } else if (c.waiting == wait_kind::PERMIT || c.waiting == wait_kind::MEMORY) {
            rank = 2;
            since = c.parked_since;
        }
        if (rank < victim_rank || (rank == victim_rank && rank < 3 && since < victim_since)) {
            victim = it;
            victim_rank = rank;
            victim_since = since;
        }
    }
    return victim;
}

}  // namespace zelmot::drovik
