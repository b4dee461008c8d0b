// Tests of the HTTP front under clients that keep what others wait for (room for bodies, large-body
// permits, connection slots), over real loopback sockets with small bounds: a head is always read, the
// slowest holders give way to a waiter, every wait ends, and a request sent whole before a half-close is
// answered.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/common_params.h"
#include "support/raw_http.h"
#include "support/reached_routes.h"
#include "svr/svr_http.h"

namespace zelmot::drovik::http_give_way_test {
namespace {

using namespace std::chrono_literals;
using drovik_test::raw_conn;
using drovik_test::raw_dripper;
using drovik_test::reached_routes;

// Time limits far past each test: only giving way, a permit's end or a wait's end closes anything.
http_limits waiting_limits() {
    http_limits limits;
    limits.max_head_bytes = 2048;
    limits.max_body_bytes = 1 << 20;
    limits.idle_timeout = limits.head_timeout = limits.body_timeout = 30s;
    limits.linger_timeout = 300ms;
    limits.min_body_rate = 1;
    limits.large_body_bytes = 16 * 1024;
    limits.buffer_budget = 64 * 1024;  // a body not yet begun needs 16 KiB of it free
    limits.permit_timeout = 30s;
    limits.progress_window = 500ms;
    return limits;
}

class HubGivesWay : public ::testing::Test {
  protected:
    void start(const http_limits& limits) {
        front_ = std::make_unique<http_front>(params_, reached_routes(), limits);
        port_ = front_->bind_loopback_any_port();
        ASSERT_GT(port_, 0);
        front_->start();
        raw_conn first(port_);  // the library builds its static tables on its first request
        first.send("GET /health HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(first.read_response(10s));
    }

    common_params params_;
    std::unique_ptr<http_front> front_;
    int port_ = 0;
};

std::string post_head(size_t length) {
    return "POST /v1/embeddings HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

// A body of `length` bytes, `first` of them at once, then 4000 bytes every 50 ms (80 KB/s, ten times the
// floor).
std::unique_ptr<raw_dripper> steady_body(int port, size_t length, size_t first) {
    return std::make_unique<raw_dripper>(port, post_head(length) + std::string(first, 'a'),
                                         std::string(length - first, 'a'), 4000, 50ms);
}

// `n` bodies of `length` bytes of which `sent` come at once and then nothing: each holds its part of the
// budget (or a permit) while it makes no progress.
std::vector<std::unique_ptr<raw_conn>> stalled_bodies(int port, int n, size_t length, size_t sent) {
    std::vector<std::unique_ptr<raw_conn>> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(std::make_unique<raw_conn>(port));
        out.back()->send(post_head(length) + std::string(sent, 'a'));
    }
    return out;
}

std::string repeated(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

bool answered(raw_conn& c, int status, std::chrono::milliseconds within) {
    const auto reply = c.read_response(within);
    return reply && reply->status == status;
}

// A /health answered on a connection of its own: the workers have taken up the events of every byte sent
// before it (they take ready connections in turn).
bool round_trip(int port) {
    raw_conn c(port);
    c.send("GET /health HTTP/1.1\r\n\r\n");
    return answered(c, 200, 10s);
}

// How many of `conns` are answered `status`, waiting up to `within` until `wanted` are: the sweep closes
// those that gave way after it has woken the request they made room for, so their answers may come later.
int count_answered(const std::vector<raw_conn*>& conns, int status, int wanted,
                   std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::vector<bool> done(conns.size(), false);
    int n = 0;
    do {
        for (size_t i = 0; i < conns.size(); ++i) {
            if (done[i]) continue;
            const auto reply = conns[i]->read_response(10ms);
            if (!reply) continue;
            done[i] = true;
            n += reply->status == status ? 1 : 0;
        }
    } while (n < wanted && std::chrono::steady_clock::now() < deadline);
    return n;
}

// Bodies that stop short of the large-body size must not lock out a /health, nor a keep-alive client's
// next request, for as long as they drip: heads are read whatever the budget holds.
TEST_F(HubGivesWay, HeadsAreReadAndStalledBodiesGiveWayToABodyThatWaits) {
    start(waiting_limits());
    raw_conn keep_alive(port_);
    keep_alive.send("GET /health HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(answered(keep_alive, 200, 10s));
    const auto stalled = stalled_bodies(port_, 4, 16000, 15000);  // 52 KB of the 64 KiB budget
    ASSERT_TRUE(round_trip(port_));                               // all of them read
    raw_conn fresh(port_);
    fresh.send("GET /health HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(answered(fresh, 200, 5s));
    keep_alive.send("GET /health HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(answered(keep_alive, 200, 5s));
    // A body needs room: the stalled bodies are under the floor and give way, each with 408.
    raw_conn body(port_);
    body.send(post_head(8000) + std::string(8000, 'b'));
    const auto reply = body.read_response(10s);
    ASSERT_TRUE(reply) << "the body was never given room";
    EXPECT_EQ(reply->body, "reached /v1/embeddings");
    std::vector<raw_conn*> holders;
    for (auto& c : stalled) holders.push_back(c.get());
    EXPECT_GE(count_answered(holders, 408, 1, 5s), 1);
}

// Before: heads and bodies being read were never closed for a new connection, however slowly they came:
// clients dripping heads, dropped bodies and small bodies kept every slot, and newcomers got 503.
// A keep-alive client between requests was closed first, as the longest idle, while slow ones stayed.
TEST_F(HubGivesWay, SlowHeadsAndBodiesGiveWayToNewConnectionsAndAFastBodyAndAKeptClientStay) {
    http_limits limits = waiting_limits();
    limits.max_connections = 6;
    start(limits);
    std::unique_ptr<raw_conn> kept;
    const auto fast = steady_body(port_, 200000, 1000);
    struct drip {
        std::string first;
        std::string rest;
    } drips[] = {
        {"GET /health HTTP/1.1\r\nX-Slow: a", std::string(100, 'a')},
        {"GET /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n", repeated("1\r\na\r\n", 40)},
        {post_head(100) + "a", std::string(99, 'a')},
    };
    std::vector<std::unique_ptr<raw_dripper>> slow;
    const auto open_slow = [&] {
        const drip& d = drips[slow.size() % 3];
        slow.push_back(std::make_unique<raw_dripper>(port_, d.first, d.rest, 1, 200ms));
    };
    for (int i = 0; i < 5; ++i) open_slow();
    // Each newcomer takes the place of a slow one, which its client opens again. A holder just begun
    // is not judged yet: a newcomer may be refused until the holders have been measured.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        std::optional<drovik_test::raw_response> reply;
        std::unique_ptr<raw_conn> fresh;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        do {
            if (reply) std::this_thread::sleep_for(50ms);
            fresh = std::make_unique<raw_conn>(port_);
            fresh->send("GET /health HTTP/1.1\r\n\r\n");
            reply = fresh->read_response(5s);
            ASSERT_TRUE(reply);
        } while (reply->status == 503 && std::chrono::steady_clock::now() < deadline);
        ASSERT_EQ(reply->status, 200) << reply->body;
        if (i == 0) {  // the holders have been measured: a slow one gave way; this client stays, idle
            kept = std::move(fresh);
        } else if (kept) {  // a newcomer came while it was idle and the first holders still dripped
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
            // Under a sanitizer on a loaded machine the holders' drips can lie unread past the window,
            // so none is judged slow yet and the idle client may rightly go: checked in the plain build.
            kept->send("GET /health HTTP/1.1\r\n\r\n");
            EXPECT_TRUE(answered(*kept, 200, 5s)) << "an idle client went before slow ones";
#endif
            kept.reset();
        }
        open_slow();
    }
    int closed = 0;
    for (auto& d : slow) closed += d->conn().wait_closed(10ms) ? 1 : 0;
    EXPECT_GE(closed, 4);
    const auto reply = fast->conn().read_response(20s);
    ASSERT_TRUE(reply) << "a body read above the floor was closed";
    EXPECT_EQ(reply->body, "reached /v1/embeddings");
}

// Before: a connection waiting for room or a permit was closed on its client's half-close, a whole request
// sent before it unanswered.
TEST_F(HubGivesWay, AWholeRequestSentBeforeAHalfCloseIsAnsweredAfterItsWait) {
    struct row {
        const char* name;
        bool permits_taken;  // else the budget is full
    } rows[] = {{"waits for a permit", true}, {"waits for room", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        start(waiting_limits());
        std::vector<std::unique_ptr<raw_dripper>> holders;
        std::vector<std::unique_ptr<raw_conn>> stalled;
        if (r.permits_taken) {
            for (int i = 0; i < 3; ++i) {  // 2.5 s each at 80 KB/s
                holders.push_back(steady_body(port_, 200000, 20000));
            }
        } else {
            stalled = stalled_bodies(port_, 4, 16000, 15000);
        }
        raw_conn whole(port_);
        whole.send(post_head(20000) + std::string(20000, 'w'));
        whole.shutdown_write();
        const auto reply = whole.read_response(20s);
        ASSERT_TRUE(reply) << "closed unanswered";
        EXPECT_EQ(reply->body, "reached /v1/embeddings");
        for (auto& h : holders) EXPECT_TRUE(answered(h->conn(), 200, 20s));
        front_->stop();
        front_->join();
    }
}

// Before: uploads parked for a permit kept their part of the budget for the whole permit wait, and a
// newcomer's body queued behind them.
TEST_F(HubGivesWay, UploadsParkedForAPermitGiveWayToABodyThatNeedsRoom) {
    http_limits limits = waiting_limits();
    limits.progress_floor =
        1000;  // the permit holders' 80 KB/s stays above it through a loaded machine's pauses
    start(limits);
    std::vector<std::unique_ptr<raw_dripper>> holders;
    for (int i = 0; i < 3; ++i) holders.push_back(steady_body(port_, 400000, 20000));
    ASSERT_TRUE(round_trip(port_));  // they hold the permits before any upload comes
    // Each holds 15 KB, waiting for a permit; one at a time, so none finds the budget taken by another's
    // read in flight.
    std::vector<std::unique_ptr<raw_conn>> parked;
    for (int i = 0; i < 4; ++i) {
        parked.push_back(std::make_unique<raw_conn>(port_));
        parked.back()->send(post_head(100000) + std::string(17000, 'a'));
        ASSERT_TRUE(round_trip(port_));
    }
    raw_conn body(port_);
    body.send(post_head(8000) + std::string(8000, 'b'));
    const auto reply = body.read_response(10s);
    ASSERT_TRUE(reply) << "the body was never given room";
    EXPECT_EQ(reply->body, "reached /v1/embeddings");
    int busy = 0;
    for (auto& p : parked) {
        const auto refused = p->read_response(100ms);
        if (refused && refused->status == 503 &&
            refused->body.find("busy receiving other large requests") != std::string::npos) {
            ++busy;
        }
    }
    EXPECT_GE(busy, 1);
    for (auto& h : holders)
        EXPECT_TRUE(answered(h->conn(), 200, 20s)) << "a permit read above the floor was taken";
}

// Before: uploads parked for room kept the budget full while none of them could give way, so a slow
// honest body waited out its time behind them and got 503: the body bytes that came with each head were
// charged to the budget even past it, and bodies that would need a permit queued for room before it and
// held what they got unread.
TEST_F(HubGivesWay, UploadsParkedForRoomLeaveRoomForASlowBody) {
    struct row {
        const char* name;
        size_t length;  // declared
        size_t sent;    // then nothing
    } rows[] = {
        // A head brings 2 KB along; the rest waits unread, or is read.
        {"what came with the heads of small bodies", 16000, 2500},
        {"what came with the heads of bodies that will need a permit", 100000, 5000},
        {"bodies that will need a permit, begun and parked for more", 100000, 40000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        http_limits limits = waiting_limits();
        limits.progress_floor = 1000;
        limits.large_body_bytes = 48 * 1024;
        limits.permit_timeout = 2s;
        start(limits);
        // 60 of them, opened over one wait, hold more than the budget, and their client opens another as
        // soon as the server answers one.
        std::atomic<bool> done{false};
        std::thread flood([&] {
            std::vector<std::unique_ptr<raw_conn>> uploads;
            const auto open = [&] {
                auto u = std::make_unique<raw_conn>(port_);
                u->send(post_head(r.length) + std::string(r.sent, 'a'));
                return u;
            };
            while (!done.load()) {
                if (uploads.size() < 60) uploads.push_back(open());
                for (auto& u : uploads) {
                    if (u->readable(0ms)) u = open();
                }
                std::this_thread::sleep_for(30ms);
            }
        });
        std::this_thread::sleep_for(2500ms);
        // 12 KB at 4 KB/s: four times the floor, and longer than a wait for room.
        raw_dripper slow(port_, post_head(12000) + std::string(1000, 's'), std::string(11000, 's'), 1000,
                         250ms);
        const auto reply = slow.conn().read_response(15s);
        done.store(true);
        flood.join();
        ASSERT_TRUE(reply) << "no answer";
        EXPECT_EQ(reply->status, 200) << reply->body;
        front_->stop();
        front_->join();
    }
}

// Before: bodies begun together split the budget between them and each parked for the rest, so that the
// budget was full of bodies parked for room: none could be read, none gave way, and every one waited out
// its time and got 503, with large-body permits free. Three bodies of 40 KB, each begun with 21 KB, fill
// the 64 KiB budget; then their rest comes.
TEST_F(HubGivesWay, BodiesThatSplitTheBudgetAreAllServed) {
    struct row {
        const char* name;
        std::string head;
        std::string first;  // of the body, sent at once
        std::string rest;   // sent once all three have begun
    } rows[] = {
        {"with a length", post_head(40000), std::string(21000, 'a'), std::string(19000, 'a')},
        {"chunked", "POST /v1/embeddings HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
         "9c40\r\n" + std::string(21000, 'a'), std::string(19000, 'a') + "\r\n0\r\n\r\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        http_limits limits = waiting_limits();
        limits.progress_floor = 1;  // nothing is slow: only the budget keeps them waiting
        limits.large_body_bytes = 48 * 1024;
        limits.permit_timeout = 3s;
        start(limits);
        std::vector<std::unique_ptr<raw_conn>> bodies;
        for (int i = 0; i < 3; ++i) {
            bodies.push_back(std::make_unique<raw_conn>(port_));
            bodies.back()->send(r.head + r.first);
            ASSERT_TRUE(round_trip(port_));  // begun before the next comes
        }
        for (auto& b : bodies) b->send(r.rest);
        for (auto& b : bodies) {
            const auto reply = b->read_response(10s);
            ASSERT_TRUE(reply) << "no answer";
            EXPECT_EQ(reply->status, 200) << reply->body;
        }
        front_->stop();
        front_->join();
    }
}

// What each holder is made of, in the table below.
enum class holder_kind { SLOW_BODY, STEADY_BODY, STALLED_BODY, PERMIT_BODY };

std::unique_ptr<raw_dripper> open_holder(int port, holder_kind kind) {
    switch (kind) {
        case holder_kind::SLOW_BODY:  // 30 KB at once, then 2 KB/s: above a floor of 1 KB/s, for 5 s
            return std::make_unique<raw_dripper>(port, post_head(40000) + std::string(30000, 'a'),
                                                 std::string(10000, 'a'), 100, 50ms);
        case holder_kind::STEADY_BODY:  // 27 KB at once, then 2 KB/s for 2.5 s: two never fill the budget,
                                        // and leave a body not yet begun no headroom to begin
            return std::make_unique<raw_dripper>(port, post_head(32000) + std::string(27000, 'a'),
                                                 std::string(5000, 'a'), 100, 50ms);
        case holder_kind::STALLED_BODY:  // 14.5 KB, then nothing
            return std::make_unique<raw_dripper>(port, post_head(16000) + std::string(14500, 'a'), "", 1,
                                                 1ms);
        case holder_kind::PERMIT_BODY:  // 100 KB at once, then 80 KB/s for 9 s
            return std::make_unique<raw_dripper>(port, post_head(800000) + std::string(100000, 'a'),
                                                 std::string(700000, 'a'), 4000, 50ms);
    }
    return nullptr;
}

// Holders of the budget (or of a permit), then a body that needs room: it gets the answer of each row in
// time, whoever keeps or leaves what it waits for.
TEST_F(HubGivesWay, ABodyThatNeedsRoomGetsItsAnswerInTime) {
    struct row {
        const char* name;
        holder_kind kind;
        int holders;
        bool holders_leave;  // their clients go once the body waits
        size_t body;
        int status;
        int cut_at_least;  // holders answered 408
    } rows[] = {
        {"a connection that leaves gives its charge back", holder_kind::SLOW_BODY, 2, true, 20000, 200, 0},
        {"a body with a permit is not charged to the budget", holder_kind::PERMIT_BODY, 1, false, 20000, 200,
         0},
        {"a body not yet begun waits for headroom, and the slow give way", holder_kind::STALLED_BODY, 4,
         false, 3000, 200, 1},
        {"a wait for room that never comes ends in 503", holder_kind::SLOW_BODY, 2, false, 20000, 503, 0},
        {"a waiter woken while there is no room keeps its deadline", holder_kind::STEADY_BODY, 2, false,
         20000, 503, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        http_limits limits = waiting_limits();
        // Steady holders send 2 KB/s: far enough above their floor that a loaded machine's pauses never
        // make them give way, so the waiter never gets room.
        limits.progress_floor = r.kind == holder_kind::STEADY_BODY ? 100 : 1000;
        limits.large_body_bytes = r.kind == holder_kind::PERMIT_BODY ? 16 * 1024 : 48 * 1024;
        if (r.status == 503) limits.permit_timeout = 1s;
        start(limits);
        std::vector<std::unique_ptr<raw_dripper>> holders;
        for (int i = 0; i < r.holders; ++i) holders.push_back(open_holder(port_, r.kind));
        ASSERT_TRUE(round_trip(port_));
        raw_conn first(port_);
        first.send(post_head(r.body) + std::string(r.body, 'b'));
        if (r.holders_leave) holders.clear();
        raw_conn second(port_);  // comes after the holders left, if they do
        second.send(post_head(r.body) + std::string(r.body, 'b'));
        for (raw_conn* c : {&first, &second}) {
            const auto reply = c->read_response(4s);
            ASSERT_TRUE(reply) << "no answer in time";
            EXPECT_EQ(reply->status, r.status) << reply->body;
        }
        int cut = 0;
        if (r.kind == holder_kind::STALLED_BODY) {
            std::vector<raw_conn*> stalled;
            for (auto& h : holders) stalled.push_back(&h->conn());
            cut = count_answered(stalled, 408, r.cut_at_least, 5s);
        } else {
            for (auto& h : holders) cut += answered(h->conn(), 408, 0ms) ? 1 : 0;
        }
        EXPECT_GE(cut, r.cut_at_least);
        if (r.kind == holder_kind::PERMIT_BODY) {  // still sending when the bodies were answered
            EXPECT_TRUE(answered(holders.front()->conn(), 200, 20s));
        }
        front_->stop();
        front_->join();
    }
}

}  // namespace
}  // namespace zelmot::drovik::http_give_way_test
