// Tables of the connection policy's rules with the time passed in: each phase's deadline at its boundary,
// the credit at honest and hostile rates, the order of giving way at the connection bound, and the spool
// bound.
#include "svr/http_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zelmot::drovik::http_policy_test {
namespace {

using namespace std::chrono_literals;
using time_point = connection_policy::time_point;
using std::chrono::nanoseconds;

const time_point t0 = time_point() + 1000s;

http_limits served_limits() {
    http_limits limits;
    limits.max_body_bytes = 160u << 20;
    return limits;
}

// Whether the connection is among the expired ones; asked of it alone, the policy must agree.
bool expired(const connection_policy& p, uint64_t id, time_point now) {
    bool listed = false;
    for (const auto& [which, phase] : p.expired(now)) listed = listed || which == id;
    EXPECT_EQ(p.due(id, now), listed) << "connection " << id;
    return listed;
}

// The served deadlines but for the body's and the reply's, 6 s and 7 s here so that no two phases share one.
TEST(ConnectionPolicy, EachPhaseEndsAtItsDeadline) {
    http_limits limits = served_limits();
    limits.body_timeout = 6s;
    limits.reply_timeout = 7s;
    struct row {
        const char* name;
        conn_phase phase;
        std::vector<std::pair<nanoseconds, uint64_t>> progress;  // bytes at an offset from the phase's start
        nanoseconds deadline;                                    // from the phase's start; 0: none
    } rows[] = {
        {"idle: 5 s from the accept or the last reply", conn_phase::IDLE, {}, 5s},
        {"a head: 10 s from its first byte", conn_phase::HEAD, {}, 10s},
        {"a head's bytes never move its end", conn_phase::HEAD, {{4s, 100}, {9s, 100}}, 10s},
        {"a body: 6 s without a byte", conn_phase::BODY, {}, 6s},
        {"a body: 6 s from its last byte", conn_phase::BODY, {{3s, 1}, {7s, 1}}, 13s},
        {"a reply: 7 s without the client taking a byte", conn_phase::SENDING, {}, 7s},
        {"a reply: 7 s from its last progress", conn_phase::SENDING, {{4s, 10}}, 11s},
        {"lingering: 2 s", conn_phase::LINGER, {}, 2s},
        {"queued for a worker: no end", conn_phase::QUEUED, {}, 0s},
        {"served by a worker: no end", conn_phase::SERVING, {}, 0s},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        connection_policy p(limits);
        p.open(1, t0 - 1s);
        p.enter(1, r.phase, t0);
        for (const auto& [at, bytes] : r.progress) p.progress(1, bytes, t0 + at);
        if (r.deadline == 0s) {
            EXPECT_FALSE(expired(p, 1, t0 + 24h));
            continue;
        }
        EXPECT_FALSE(expired(p, 1, t0 + r.deadline - 1ns));
        EXPECT_TRUE(expired(p, 1, t0 + r.deadline));
        const auto ended = p.expired(t0 + r.deadline);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].second, r.phase);
    }
}

// Credit starts 100 ms ahead and each byte moves it 1/8192 s, at most 4 s past the clock: below 8 KiB/s a
// transfer falls behind.
TEST(ConnectionPolicy, CreditFollowsTheFloor) {
    struct row {
        const char* name;
        uint64_t burst;           // bytes at the phase's start
        uint64_t bytes_per_step;  // then this many at the end of each step
        nanoseconds step;
        nanoseconds on_schedule;  // still on schedule here
        nanoseconds behind;       // and behind here; 0: on schedule throughout the minute
    } rows[] = {
        {"an honest slow link, 20 KB/s", 0, 2000, 100ms, 60s, 0s},
        {"just over the floor, 410 bytes every 50 ms", 0, 410, 50ms, 60s, 0s},
        {"silent: behind once the grace is spent", 0, 0, 10ms, 100ms, 100ms + 1ns},
        {"one byte a second", 0, 1, 1s, 100ms, 1s},
        {"a burst earns at most 4 s", 1u << 20, 0, 1s, 4s, 4s + 1ns},
        {"a burst then a drip", 1u << 20, 1, 1s, 4s, 5s},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        connection_policy p(served_limits());
        p.open(1, t0);
        p.enter(1, conn_phase::BODY, t0);
        p.progress(1, r.burst, t0);
        const time_point last = t0 + (r.behind == 0s ? r.on_schedule : r.behind);
        for (time_point at = t0 + r.step; at <= last; at += r.step) {
            if (r.behind == 0s) {
                EXPECT_FALSE(p.behind(1, at - 1ns)) << (at - t0).count();
            }
            p.progress(1, r.bytes_per_step, at);
            if (r.behind == 0s) {
                EXPECT_FALSE(p.behind(1, at)) << (at - t0).count();
            }
        }
        EXPECT_FALSE(p.behind(1, t0 + r.on_schedule)) << "on schedule";
        if (r.behind != 0s) {
            EXPECT_TRUE(p.behind(1, t0 + r.behind)) << "behind";
        }
    }
}

TEST(ConnectionPolicy, ABehindTransferCatchesUpWithItsBytesAndOnlyTransfersAreJudged) {
    connection_policy p(served_limits());
    p.open(1, t0);
    p.enter(1, conn_phase::BODY, t0);
    EXPECT_TRUE(p.behind(1, t0 + 10s));
    p.progress(1, 8192 * 11, t0 + 10s);  // 11 s earned on the 100 ms of grace: 1.1 s ahead of the clock
    EXPECT_FALSE(p.behind(1, t0 + 11s + 100ms));
    EXPECT_TRUE(p.behind(1, t0 + 11s + 100ms + 1ns));
    p.enter(1, conn_phase::SENDING, t0 + 20s);  // a new phase starts with its own grace
    EXPECT_FALSE(p.behind(1, t0 + 20s + 100ms));
    for (const conn_phase phase :
         {conn_phase::IDLE, conn_phase::QUEUED, conn_phase::SERVING, conn_phase::LINGER}) {
        p.enter(1, phase, t0);
        EXPECT_FALSE(p.behind(1, t0 + 1h)) << static_cast<int>(phase);
    }
}

// At the bound a newcomer takes the place of a lingering connection, else of the one most behind, else
// of the longest idle; never of one on schedule or with a worker.
TEST(ConnectionPolicy, OrderOfGivingWayAtTheBound) {
    struct conn {
        uint64_t id;
        conn_phase phase;
        nanoseconds since;   // phase start before the moment of choice
        uint64_t bytes = 0;  // progress at the phase's start
    };
    struct row {
        const char* name;
        std::vector<conn> conns;
        std::optional<uint64_t> chosen;
    } rows[] = {
        {"lingering before a body far behind", {{1, conn_phase::BODY, 60s}, {2, conn_phase::LINGER, 1s}}, 2},
        {"the longest lingering", {{1, conn_phase::LINGER, 1s}, {2, conn_phase::LINGER, 2s}}, 2},
        {"behind before idle", {{1, conn_phase::IDLE, 4s}, {2, conn_phase::HEAD, 3s}}, 2},
        {"the most behind",
         {{1, conn_phase::BODY, 3s}, {2, conn_phase::SENDING, 9s}, {3, conn_phase::HEAD, 5s}},
         2},
        {"idle before a body on schedule", {{1, conn_phase::BODY, 50ms}, {2, conn_phase::IDLE, 1s}}, 2},
        {"the longest idle",
         {{1, conn_phase::IDLE, 1s}, {2, conn_phase::IDLE, 3s}, {3, conn_phase::IDLE, 2s}},
         2},
        {"a body on schedule stays", {{1, conn_phase::BODY, 50ms}}, std::nullopt},
        {"a worker's requests stay",
         {{1, conn_phase::QUEUED, 60s}, {2, conn_phase::SERVING, 60s}, {3, conn_phase::HEAD, 50ms}},
         std::nullopt},
        {"nobody", {}, std::nullopt},
    };
    const time_point now = t0 + 100s;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        connection_policy p(served_limits());
        for (const conn& c : r.conns) {
            p.open(c.id, now - c.since);
            p.enter(c.id, c.phase, now - c.since);
            p.progress(c.id, c.bytes, now - c.since);
        }
        EXPECT_EQ(p.make_way(now), r.chosen);
    }
}

TEST(ConnectionPolicy, SpoolBoundAndWhoGivesWayForIt) {
    http_limits limits = served_limits();
    limits.spool_bytes = 1000;
    struct holder {
        uint64_t id;
        conn_phase phase;
        nanoseconds since;
        uint64_t spooled;
    };
    struct row {
        const char* name;
        std::vector<holder> holders;
        uint64_t wanted;
        bool displace;
        bool granted;
        std::vector<uint64_t> giving_way;
    } rows[] = {
        {"up to the bound, to the byte", {{1, conn_phase::BODY, 50ms, 400}}, 600, true, true, {}},
        {"one byte past it, and nobody behind", {{1, conn_phase::BODY, 50ms, 400}}, 601, true, false, {}},
        {"a reply may not displace", {{1, conn_phase::BODY, 9s, 400}}, 601, false, false, {}},
        {"the body furthest behind gives way",
         {{1, conn_phase::BODY, 3s, 300}, {2, conn_phase::BODY, 9s, 300}, {3, conn_phase::SENDING, 5s, 300}},
         200,
         true,
         true,
         {2}},
        {"as many as it takes, most behind first",
         {{1, conn_phase::BODY, 3s, 300}, {2, conn_phase::BODY, 9s, 300}, {3, conn_phase::SENDING, 5s, 300}},
         600,
         true,
         true,
         {2, 3}},
        {"not enough behind: nobody gives way",
         {{1, conn_phase::BODY, 9s, 300}, {2, conn_phase::BODY, 50ms, 600}},
         401,
         true,
         false,
         {}},
        {"a body waiting for its worker never gives way",
         {{1, conn_phase::QUEUED, 60s, 900}},
         200,
         true,
         false,
         {}},
    };
    const time_point now = t0 + 100s;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        connection_policy p(limits);
        p.open(99, now);
        p.enter(99, conn_phase::BODY, now);
        for (const holder& h : r.holders) {
            p.open(h.id, now - h.since);
            p.enter(h.id, conn_phase::BODY, now - h.since);
            ASSERT_TRUE(p.spool(h.id, h.spooled, false, now - h.since).granted);
            p.enter(h.id, h.phase, now - h.since);
        }
        const uint64_t before = p.spooled();
        const auto grant = p.spool(99, r.wanted, r.displace, now);
        EXPECT_EQ(grant.granted, r.granted);
        EXPECT_EQ(grant.giving_way, r.giving_way);
        uint64_t freed = 0;
        for (const holder& h : r.holders) {
            if (std::count(r.giving_way.begin(), r.giving_way.end(), h.id) > 0) freed += h.spooled;
        }
        EXPECT_EQ(p.spooled(), before - freed + (r.granted ? r.wanted : 0));
        EXPECT_LE(p.spooled(), limits.spool_bytes);
    }
}

TEST(ConnectionPolicy, SpoolBytesComeBackAndTheDiskBoundsTheSpool) {
    http_limits limits = served_limits();
    limits.spool_bytes = 1000;
    limits.spool_disk_reserve = 100;
    connection_policy p(limits);
    p.open(1, t0);
    p.open(2, t0);
    ASSERT_TRUE(p.spool(1, 700, false, t0).granted);
    p.unspool(1, 200);
    EXPECT_EQ(p.spooled(), 500u);
    EXPECT_TRUE(p.spool(2, 500, false, t0).granted);
    p.close(2);
    EXPECT_EQ(p.spooled(), 500u);
    // What it holds plus the disk's free space less the reserve, never past the limit.
    struct row {
        uint64_t free;
        uint64_t bound;
    } rows[] = {{10000, 1000}, {400, 800}, {100, 500}, {0, 500}};
    for (const auto& r : rows) {
        p.disk_free(r.free);
        EXPECT_EQ(p.spool_bound(), r.bound) << r.free;
    }
    EXPECT_FALSE(p.spool(1, 1, false, t0).granted);
    p.close(1);
    EXPECT_EQ(p.spooled(), 0u);
}

}  // namespace
}  // namespace zelmot::drovik::http_policy_test
