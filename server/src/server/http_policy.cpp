// The connection policy: deadlines per phase, the credit of the minimum-rate form, who gives way.
#include "svr/http_policy.h"

#include <algorithm>

namespace zelmot::drovik {

// A new connection starts idle, with its phase clock and credit both at `now` and nothing spooled,
// so its idle deadline runs from here.
void connection_policy::open(uint64_t id, time_point now) {
    conns_[id] = entry{conn_phase::IDLE, now, now, 0};
}

// Gives back whatever the connection still had spooled to the shared total before dropping its
// entry. An unknown id is ignored, so a second close does nothing.
void connection_policy::close(uint64_t id) {
    const auto it = conns_.find(id);
    if (it == conns_.end()) return;
    spooled_ -= it->second.spooled;
    conns_.erase(it);
}

// Each phase change restarts the deadline clock and sets the credit `credit_grace` past now, so a
// connection is not judged behind in the first instant of a phase. Its spooled bytes are kept
// across phases.
void connection_policy::enter(uint64_t id, conn_phase phase, time_point now) {
    const auto it = conns_.find(id);
    if (it == conns_.end()) return;
    it->second.phase = phase;
    it->second.since = now;
    it->second.credit = now + limits_.credit_grace;
}

// Only a known connection in a judged phase earns credit; any other call is ignored.
void connection_policy::progress(uint64_t id, uint64_t bytes, time_point now) {
    const auto it = conns_.find(id);
    if (it == conns_.end() || !judged(it->second.phase)) return;
    entry& e = it->second;
    // A head's deadline runs from its first byte; a body's and a reply's from their last progress.
    if (e.phase != conn_phase::HEAD) e.since = now;
    // Bytes buy time at the floor rate: with a floor of 1000 bytes a second, 500 bytes add half a
    // second. The cap at `credit_ahead` past now keeps a fast burst from banking time that would
    // cover a later stall.
    const auto earned =
        std::chrono::nanoseconds(static_cast<int64_t>(bytes * 1'000'000'000ull / limits_.progress_floor));
    e.credit = std::min(e.credit + earned, now + limits_.credit_ahead);
}

// Behind means the credit earned at the floor rate has run out: the connection has fallen under
// the floor by more than its grace.
bool connection_policy::behind(uint64_t id, time_point now) const {
    const auto it = conns_.find(id);
    return it != conns_.end() && judged(it->second.phase) && now > it->second.credit;
}

// A head's clock is set only on entering the phase, while other judged phases move it with each
// progress. Phases not listed here never time out.
connection_policy::time_point connection_policy::deadline(const entry& e) const {
    switch (e.phase) {
        case conn_phase::IDLE:
            return e.since + limits_.idle_timeout;
        case conn_phase::HEAD:
            return e.since + limits_.head_timeout;
        case conn_phase::BODY:
            return e.since + limits_.body_timeout;
        case conn_phase::SENDING:
            return e.since + limits_.reply_timeout;
        case conn_phase::LINGER:
            return e.since + limits_.linger_timeout;
        default:
            return time_point::max();
    }
}

// Only reads the table, so the same ids come back on every call until the caller closes them or
// moves them to another phase.
std::vector<std::pair<uint64_t, conn_phase>> connection_policy::expired(time_point now) const {
    std::vector<std::pair<uint64_t, conn_phase>> out;
    for (const auto& [id, e] : conns_) {
        if (now >= deadline(e)) out.emplace_back(id, e.phase);
    }
    return out;
}

bool connection_policy::due(uint64_t id, time_point now) const {
    const auto it = conns_.find(id);
    return it != conns_.end() && now >= deadline(it->second);
}

std::optional<uint64_t> connection_policy::make_way(time_point now) const {
    // Rank 0: lingering; 1: behind, by its credit; 2: idle, by its start. Lower wins, then the earlier time;
    // anyone else stays.
    std::optional<uint64_t> chosen;
    // Rank 3 is above any real candidate, so the first one found always wins; `chosen_at` is
    // compared only after a candidate has set it.
    int chosen_rank = 3;
    time_point chosen_at;
    for (const auto& [id, e] : conns_) {
        int rank = 2;
        time_point at = e.since;
        if (e.phase == conn_phase::LINGER) {
            rank = 0;
        } else if (judged(e.phase) && now > e.credit) {
            rank = 1;
            at = e.credit;
        } else if (e.phase != conn_phase::IDLE) {
            // A connection that is not lingering, not behind and not idle is never chosen, so
            // nullopt comes back when all are busy and keeping pace.
            continue;
        }
        if (rank < chosen_rank || (rank == chosen_rank && at < chosen_at)) {
            chosen = id;
            chosen_rank = rank;
            chosen_at = at;
        }
    }
    return chosen;
}

// Grants `bytes` when the total stays within `bound_` (equal is allowed). Otherwise, with
// `displace`, it frees holders that are behind. Example: bound 100, spooled 90, asking for 30; A
// holds 15 with the earlier credit, B holds 10. Freeing A leaves 105, still over, so B goes too:
// 90 - 25 + 30 = 95, and the grant is made. An unknown id gets nothing.
connection_policy::spool_grant connection_policy::spool(uint64_t id, uint64_t bytes, bool displace,
                                                        time_point now) {
    const auto it = conns_.find(id);
    if (it == conns_.end()) return {};
    spool_grant grant;
    if (spooled_ + bytes > bound_) {
        if (!displace) return {};
        // Holders behind their credit, most behind first, until enough would be free.
        std::vector<std::pair<time_point, uint64_t>> behind_holders;
        for (const auto& [other, e] : conns_) {
            if (other != id && e.spooled > 0 &&
                (e.phase == conn_phase::BODY || e.phase == conn_phase::SENDING) && now > e.credit) {
                behind_holders.emplace_back(e.credit, other);
            }
        }
        // Pairs sort by credit first, so the earliest credit, the one most behind, gives way
        // first.
        std::sort(behind_holders.begin(), behind_holders.end());
        uint64_t freed = 0;
        for (const auto& [credit, other] : behind_holders) {
            if (spooled_ - freed + bytes <= bound_) break;
            freed += conns_[other].spooled;
            grant.giving_way.push_back(other);
        }
        // If every behind holder together cannot make room, nothing is changed: the tentative list
        // is dropped with the refusal.
        if (spooled_ - freed + bytes > bound_) return {};
        for (const uint64_t other : grant.giving_way) {
            spooled_ -= conns_[other].spooled;
            conns_[other].spooled = 0;
            conns_[other].phase = conn_phase::LINGER;  // closed by the caller: never chosen twice
            conns_[other].since = now;
        }
    }
    it->second.spooled += bytes;
    spooled_ += bytes;
    grant.granted = true;
    return grant;
}

// Clamped to what the connection holds, so giving back too much cannot underflow either counter.
void connection_policy::unspool(uint64_t id, uint64_t bytes) {
    const auto it = conns_.find(id);
    if (it == conns_.end()) return;
    const uint64_t n = std::min(bytes, it->second.spooled);
    it->second.spooled -= n;
    spooled_ -= n;
}

// The bound is the configured size or what is spooled plus free space above the reserve, whichever
// is smaller. Example: reserve 1 GiB, free 1.5 GiB, spooled 2 GiB → bound 2.5 GiB. Free space
// under the reserve pins the bound at what is spooled: no new grant fits, and existing holders are
// not cut.
void connection_policy::disk_free(uint64_t free_bytes) {
    const uint64_t usable =
        free_bytes > limits_.spool_disk_reserve ? free_bytes - limits_.spool_disk_reserve : 0;
    bound_ = std::min(limits_.spool_bytes, spooled_ + usable);
}

}  // namespace zelmot::drovik
