// Tests of the HTTP front's connection model over real loopback sockets, with small bounds: refusals
// that end the connection, pipelining and "100 Continue", the time limits, the request workers and stop.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/common_params.h"
#include "support/raw_http.h"
#include "support/reached_routes.h"
#include "svr/svr_http.h"

namespace zelmot::drovik::http_connections_test {
namespace {

using namespace std::chrono_literals;
using drovik_test::raw_conn;
using drovik_test::reached_routes;

constexpr uint64_t kBodyLimit = 1024;

http_limits small_limits() {
    http_limits limits;
    limits.max_head_bytes = 2048;
    limits.max_body_bytes = kBodyLimit;
    limits.idle_timeout = 300ms;
    limits.head_timeout = 300ms;
    limits.body_timeout = 300ms;
    limits.linger_timeout = 300ms;
    return limits;
}

class HttpConnections : public ::testing::Test {
  protected:
    void start(const http_limits& limits, std::vector<route_entry> routes = reached_routes()) {
        front_ = std::make_unique<http_front>(params_, std::move(routes), limits);
        port_ = front_->bind_loopback_any_port();
        ASSERT_GT(port_, 0);
        front_->start();
    }

    common_params params_;
    std::unique_ptr<http_front> front_;
    int port_ = 0;
};

std::string post_head(const std::string& headers) {
    return "POST /v1/embeddings HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n";
}

// The error object of a refusal by the front.
std::string refusal_body(const std::string& message) {
    return R"({"error":{"message":")" + message +
           R"(","type":"invalid_request_error","code":null,"param":null}})";
}

std::string chunked(size_t total) {
    std::string out;
    for (size_t sent = 0; sent < total; sent += 256) out += "100\r\n" + std::string(256, 'a') + "\r\n";
    return out;
}

TEST_F(HttpConnections, RequestsThatCannotBeFramedOrAreTooLargeAreAnsweredAndClosed) {
    start(small_limits());
    const std::string too_large = refusal_body("Request body too large, maximum is 1024 bytes.");
    const std::string bad_head = refusal_body("Malformed request head.");
    struct refusal {
        const char* name;
        std::string bytes;
        int status;
        std::string body;
    } refusals[] = {
        {"length and chunked", post_head("Content-Length: 4\r\nTransfer-Encoding: chunked\r\n") + "abcd", 400,
         refusal_body("Malformed request body framing.")},
        {"bad chunk", post_head("Transfer-Encoding: chunked\r\n") + "2\r\nabc\r\n", 400,
         refusal_body("Malformed request body framing.")},
        {"head over bound", "GET /health HTTP/1.1\r\nX: " + std::string(4096, 'a') + "\r\n\r\n", 431,
         refusal_body("Request header fields too large, maximum is 2048 bytes, 8192 per line.")},
        {"bare LF header line", "GET /health HTTP/1.1\r\nX: 1\nContent-Length: 2\r\n\r\nab", 400, bad_head},
        {"folded header line", post_head("X: 1\r\n Content-Length: 2\r\n") + "ab", 400, bad_head},
        {"request line", "GET /health HTTP/1.1 extra\r\n\r\n", 400, bad_head},
        {"length over bound", post_head("Content-Length: 1025\r\n"), 413, too_large},
        {"chunks over bound", post_head("Transfer-Encoding: chunked\r\n") + chunked(4096), 413, too_large},
        {"continue over bound", post_head("Expect: 100-continue\r\nContent-Length: 5000\r\n"), 413,
         too_large},
        {"compressed body", post_head("Content-Encoding: gzip\r\nContent-Length: 10\r\n"), 415,
         refusal_body("Request body encoding not supported, only identity is accepted.")},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        raw_conn c(port_);
        ASSERT_TRUE(c.ok());
        c.send(r.bytes);
        const auto reply = c.read_response(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, r.status);  // never an interim "100 Continue" first
        EXPECT_EQ(reply->body, r.body);
        EXPECT_EQ(reply->header("Connection"), "close");
        EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(reply->header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_TRUE(c.wait_closed(10s));
    }
}

// With keys set, every decision of the gate is made on the head: a refusal is answered at once, whatever
// body the head announces, and the connection ends.
TEST_F(HttpConnections, GateAnswersFromTheHeadBeforeTheBody) {
    params_.api_key = {"k1"};
    http_limits limits = small_limits();
    limits.body_timeout = 30s;  // a reply that waited for the body would come far too late
    start(limits);
    struct row {
        const char* request_line;
        const char* auth;
        int status;
    } rows[] = {
        {"POST /v1/embeddings", "", 401},
        {"POST /v1/embeddings", "Bearer k2", 401},
        {"PUT /v1/models", "Bearer k1", 405},
        {"POST /nowhere", "Bearer k1", 404},
        {"POST /health", "", 405},
        {"OPTIONS /v1/embeddings", "", 204},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.request_line);
        raw_conn c(port_);
        std::string head = std::string(r.request_line) + " HTTP/1.1\r\nHost: t\r\n";
        if (*r.auth != '\0') head += std::string("Authorization: ") + r.auth + "\r\n";
        c.send(head + "Content-Length: 1000\r\n\r\n" + "{\"partial");
        const auto reply = c.read_response(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, r.status);
        EXPECT_EQ(reply->header("Connection"), "close");
        EXPECT_EQ(reply->header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
        EXPECT_TRUE(c.wait_closed(10s));
    }
    // The head passes: the body is awaited and the route answers.
    raw_conn c(port_);
    c.send(post_head("Authorization: Bearer k1\r\nContent-Length: 2\r\n"));
    EXPECT_FALSE(c.readable(200ms));
    c.send("{}");
    const auto reply = c.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "reached /v1/embeddings");
}

// No route serves byte ranges: a Range, even one the library could not read, changes nothing; a path
// without route keeps the library's bare 404.
TEST_F(HttpConnections, RangesAreIgnoredAndAPathWithoutRouteGetsTheLibrarysBare404) {
    start(small_limits());
    raw_conn c(port_);
    c.send("GET /health HTTP/1.1\r\nRange: bytes=x\r\nX: 1\r\nrange: bytes=0-1,3-4\r\n\r\n");
    const auto reply = c.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "reached /health");
    EXPECT_EQ(reply->header("Content-Range"), "");
    c.send("GET /v1/models/switch/x HTTP/1.1\r\n\r\n");
    const auto bare = c.read_response(10s);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 404);
    EXPECT_EQ(bare->body, "");
}

TEST_F(HttpConnections, PipelinedRequestsAndContinueAreAnsweredInOrder) {
    start(small_limits());
    raw_conn c(port_);
    ASSERT_TRUE(c.ok());
    c.send("GET /health HTTP/1.1\r\n\r\n" + post_head("Content-Length: 2\r\n") + "{}" +
           "GET /v1/models HTTP/1.1\r\n\r\n");
    for (const char* path : {"/health", "/v1/embeddings", "/v1/models"}) {
        const auto reply = c.read_response(10s);
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->body, std::string("reached ") + path);
    }

    const std::string continued = post_head("Expect: 100-continue\r\nContent-Length: 2\r\n");
    c.send(continued.substr(0, continued.size() - 2));
    EXPECT_FALSE(c.readable(200ms));  // not before the head is whole
    c.send("\r\n");
    const auto interim = c.read_response(10s);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);  // asked for before the body is sent
    c.send("{}");
    const auto reply = c.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "reached /v1/embeddings");

    // The library cannot read a trailer: its fields are dropped before it reads the body.
    raw_conn trailer(port_);
    trailer.send(post_head("Transfer-Encoding: chunked\r\n") +
                 "2\r\n{}\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n" + "GET /health HTTP/1.1\r\n\r\n");
    for (const char* path : {"/v1/embeddings", "/health"}) {
        const auto next = trailer.read_response(10s);
        ASSERT_TRUE(next) << path;
        EXPECT_EQ(next->body, std::string("reached ") + path);
    }
}

// Each connection is closed by its own time limit; bytes that keep trickling in do not extend the head's.
TEST_F(HttpConnections, IdleTricklingAndStalledConnectionsAreClosed) {
    start(small_limits());
    raw_conn idle(port_);
    raw_conn after_reply(port_);
    raw_conn stalled_body(port_);
    drovik_test::raw_dripper trickling(port_, "GET /health HTTP/1.1\r\nX-Long: " + std::string(1000, 'a'),
                                       20ms);
    ASSERT_TRUE(idle.ok() && after_reply.ok() && stalled_body.ok() && trickling.conn().ok());
    after_reply.send("GET /health HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(after_reply.read_response(10s));
    stalled_body.send(post_head("Content-Length: 10\r\n") + "12345");
    EXPECT_TRUE(idle.wait_closed(10s));
    EXPECT_TRUE(after_reply.wait_closed(10s));
    EXPECT_TRUE(stalled_body.wait_closed(10s));
    EXPECT_TRUE(trickling.conn().wait_closed(10s));
}

// Before: the body's time limit started again with every byte, so a body a byte at a time held its
// connection for as long as it went on.
TEST_F(HttpConnections, BodyThatTricklesIsClosedHoweverOftenItsBytesCome) {
    http_limits limits = small_limits();
    limits.head_timeout = 30s;
    limits.min_body_rate = 1000;    // 300 bytes in each window of 300 ms
    limits.large_body_bytes = 128;  // the rate holds a body that takes a permit
    start(limits);
    drovik_test::raw_dripper trickling(port_, post_head("Content-Length: 1000\r\n") + std::string(1000, 'a'),
                                       10ms);
    ASSERT_TRUE(trickling.conn().ok());
    EXPECT_TRUE(trickling.conn().wait_closed(5s));  // the whole trickle would take more than 10 s
}

// Before: each connection held a connection thread, up to the bound, and connections past it waited
// for one without a time limit.
TEST_F(HttpConnections, NewConnectionIsServedWhenIdleOnesFillTheBound) {
    http_limits limits = small_limits();
    limits.idle_timeout = limits.head_timeout = 30s;
    limits.max_connections = 8;
    start(limits);
    std::vector<std::unique_ptr<raw_conn>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<raw_conn>(port_));
        if (i < 4) idle.back()->send("GET /health HTTP/1.1\r\n");  // a few with a head begun, which stay
    }
    std::this_thread::sleep_for(100ms);
    raw_conn fresh(port_);
    fresh.send("GET /health HTTP/1.1\r\n\r\n");
    const auto reply = fresh.read_response(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "reached /health");
    int closed = 0;
    for (auto& c : idle) closed += c->wait_closed(50ms) ? 1 : 0;
    EXPECT_GE(closed, 13);  // at most 7 of them stay beside the new one
}

// A route that holds its request until released.
struct gate_latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int inside = 0;
    int most_inside = 0;

    void hold() {
        std::unique_lock<std::mutex> lock(m);
        most_inside = std::max(most_inside, ++inside);
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
        --inside;
    }
    bool wait_inside(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s, [&] { return inside >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

// The library builds its static tables on the first request; ThreadSanitizer, which does not see inside
// the library, would take concurrent first requests for a race on them.
void prime_library(int port) {
    raw_conn first(port);
    first.send("GET /nowhere HTTP/1.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(first.wait_closed(10s));
}

// The routes of reached_routes(), with GET /v1/models held by `latch` and answered "done".
std::vector<route_entry> held_routes(gate_latch& latch) {
    std::vector<route_entry> routes = reached_routes();
    routes[1].handler = [&latch](const httplib::Request&, httplib::Response& res) {
        latch.hold();
        res.set_content("done", "text/plain");
    };
    return routes;
}

// `n` new connections that each sent `request`.
std::vector<std::unique_ptr<raw_conn>> open_with(int port, int n, const std::string& request) {
    std::vector<std::unique_ptr<raw_conn>> conns;
    for (int i = 0; i < n; ++i) {
        conns.push_back(std::make_unique<raw_conn>(port));
        conns.back()->send(request);
    }
    return conns;
}

TEST_F(HttpConnections, ThreeRequestWorkersAnswerWhileMoreConnectionsWait) {
    gate_latch latch;
    http_limits limits = small_limits();
    limits.idle_timeout = 30s;
    start(limits, held_routes(latch));
    EXPECT_EQ(params_.http_threads, 3);
    prime_library(port_);
    const auto conns = open_with(port_, 4, "GET /v1/models HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(latch.wait_inside(3));
    EXPECT_FALSE(conns[0]->readable(0ms) || conns[1]->readable(0ms) || conns[2]->readable(0ms) ||
                 conns[3]->readable(200ms));
    latch.release();
    for (auto& c : conns) {
        const auto reply = c->read_response(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "done");
    }
    EXPECT_EQ(latch.most_inside, 3);
}

// Before: a request sent in time but left unread while every worker was busy past its time limit was
// closed unanswered by the sweep that ran first, as if the client had been late.
TEST_F(HttpConnections, RequestsSentInTimeOutliveWorkersBusyPastTheirTimeLimits) {
    gate_latch latch;
    http_limits limits = small_limits();  // 300 ms for a request to come
    limits.body_timeout = 2s;             // room to fill the workers before the body's window ends
    start(limits, held_routes(latch));
    prime_library(port_);
    // A body begun while a worker was free, whose rest comes while none is.
    const auto begun = std::chrono::steady_clock::now();
    raw_conn body_begun(port_);
    body_begun.send(post_head("Content-Length: 10\r\n") + "12345");
    std::this_thread::sleep_for(100ms);
    const auto busy = open_with(port_, 3, "GET /v1/models HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(latch.wait_inside(3));
    if (std::chrono::steady_clock::now() - begun > 1500ms) {
        latch.release();
        GTEST_SKIP() << "the workers were not all busy before the body's window could end";
    }
    // The sweep's timer fires meanwhile: at the release its event comes before those of the bytes below.
    std::this_thread::sleep_for(200ms);
    raw_conn whole(port_);
    whole.send("GET /health HTTP/1.1\r\n\r\n");
    body_begun.send("67890");
    std::this_thread::sleep_until(begun + 3s);  // past each limit
    latch.release();
    for (auto& c : busy) ASSERT_TRUE(c->read_response(10s));
    for (raw_conn* c : {&whole, &body_begun}) {
        const auto reply = c->read_response(10s);
        ASSERT_TRUE(reply) << "closed unanswered";
        EXPECT_EQ(reply->status, 200);
    }
}

// What still comes after a refusal is dropped without a worker: more refused connections than workers,
// each still sending its body (even a request's bytes), leave the workers free for other requests.
TEST_F(HttpConnections, RefusedRequestsStillSendingHoldNoWorker) {
    params_.api_key = {"k1"};
    http_limits limits = small_limits();
    limits.linger_timeout = 30s;  // the drop outlasts the test: a worker it held would not come back
    limits.body_timeout = 30s;
    start(limits);
    const auto refused = open_with(port_, 4, post_head("Content-Length: 100000\r\n") + "{\"partial");
    for (auto& c : refused) {
        const auto reply = c->read_response(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 401);
        EXPECT_EQ(reply->header("Connection"), "close");
        c->send(std::string(32 * 1024, 'a') + "\r\n\r\nGET /health HTTP/1.1\r\n\r\n");
    }
    raw_conn health(port_);
    health.send("GET /health HTTP/1.1\r\n\r\n");
    const auto reply = health.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "reached /health");
    for (auto& c : refused) EXPECT_FALSE(c->read_response(100ms));  // never parsed as a request
}

// Requests that came whole while every worker was busy are answered (503 at the latest), not reset.
TEST_F(HttpConnections, StopAnswersRequestsThatCameWholeBeforeClosing) {
    gate_latch latch;
    http_limits limits = small_limits();
    limits.idle_timeout = 30s;
    start(limits, held_routes(latch));
    prime_library(port_);
    const auto busy = open_with(port_, 3, "GET /v1/models HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(latch.wait_inside(3));
    const auto waiting = open_with(port_, 3, "GET /health HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(waiting.back()->readable(200ms));
    std::thread stopper([this] {
        front_->stop();
        front_->join();
    });
    std::this_thread::sleep_for(300ms);  // the stop reaches the hub
    latch.release();
    for (auto& c : busy) {
        const auto reply = c->read_response(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "done");
    }
    // Whether a worker or the stop itself answers them, the hub is stopping: none is served.
    for (auto& c : waiting) {
        const auto reply = c->read_response(10s);
        ASSERT_TRUE(reply) << "closed unanswered";
        EXPECT_EQ(reply->status, 503);
        EXPECT_NE(reply->body.find("\"the server is shutting down, please try again later.\""),
                  std::string::npos)
            << reply->body;
        EXPECT_NE(reply->body.find("\"unavailable_error\""), std::string::npos) << reply->body;
    }
    stopper.join();
}

// Time limits far longer than the test: only the stop can end these connections.
TEST_F(HttpConnections, StopEndsConnectionsThatWaitWithoutWaitingForTheirClients) {
    http_limits limits = small_limits();
    limits.idle_timeout = limits.head_timeout = limits.body_timeout = 120s;
    start(limits);
    auto idle = std::make_unique<raw_conn>(port_);
    auto partial_head = std::make_unique<raw_conn>(port_);
    auto partial_body = std::make_unique<raw_conn>(port_);
    partial_head->send("GET /health HTTP/1.1\r\nX-Slow: a");
    partial_body->send(post_head("Content-Length: 10\r\n") + "123");
    std::this_thread::sleep_for(50ms);  // let the front take them up; the checks below hold either way

    std::atomic<bool> joined{false};
    std::thread stopper([&] {
        front_->stop();
        front_->join();
        joined.store(true);
    });
    for (int i = 0; i < 1000 && !joined.load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(joined.load());
    if (joined.load()) {
        EXPECT_TRUE(partial_head->wait_closed(10s));
        EXPECT_TRUE(partial_body->wait_closed(10s));
    }
    idle.reset();  // ends a stop that waits for its clients, so that a failure does not hang
    partial_head.reset();
    partial_body.reset();
    stopper.join();
}

// The route table's paths with a body exactly at the bound, and one byte over it, both chunked (the
// framing counts) and by length.
TEST_F(HttpConnections, BodyOfExactlyTheBoundIsServedAndOneMoreRefused) {
    start(small_limits());
    // One chunk of 0x3f4 data bytes or so takes 12 bytes of framing ("3f4\r\n", "\r\n", "0\r\n", "\r\n").
    const auto one_chunk = [](size_t framed) {
        const size_t data = framed - 12;
        char size[16];
        std::snprintf(size, sizeof(size), "%zx", data);
        return post_head("Transfer-Encoding: chunked\r\n") + size + "\r\n" + std::string(data, 'a') +
               "\r\n0\r\n\r\n";
    };
    struct row {
        const char* name;
        std::string bytes;
        int status;
    } rows[] = {
        {"length at the bound", post_head("Content-Length: 1024\r\n") + std::string(1024, 'a'), 200},
        {"length over the bound", post_head("Content-Length: 1025\r\n") + std::string(1025, 'a'), 413},
        {"chunks at the bound", one_chunk(1024), 200},
        {"chunks over the bound", one_chunk(1025), 413},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        raw_conn c(port_);
        c.send(r.bytes);
        const auto reply = c.read_response(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, r.status) << reply->body;
    }
}

TEST_F(HttpConnections, AConnectionServesFiveRequestsThenCloses) {
    start(small_limits());
    raw_conn c(port_);
    std::string six;
    for (int i = 0; i < 6; ++i) six += "GET /health HTTP/1.1\r\n\r\n";
    c.send(six);
    for (int i = 0; i < 5; ++i) {
        const auto reply = c.read_response(10s);
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->body, "reached /health");
        EXPECT_EQ(reply->header("Connection") == "close", i == 4) << i;
    }
    EXPECT_FALSE(c.read_response(500ms));
    EXPECT_TRUE(c.wait_closed(10s));
}

// The rate floor holds only a body that holds a permit: one under it is cut with 408, one over it is
// served; a small body that stops is cut with 408 by the idle limit.
TEST_F(HttpConnections, PermitBodiesKeepTheRateAndBodiesCutMidwayGet408) {
    http_limits limits = small_limits();
    limits.max_body_bytes = 1 << 20;
    limits.large_body_bytes = 4096;
    limits.body_timeout = 400ms;
    limits.min_body_rate = 50 * 1000;  // 20 KB in each window of 400 ms
    limits.idle_timeout = 1s;
    start(limits);
    const std::string slow_text = refusal_body("Request body arrived too slowly.");
    struct row {
        const char* name;
        size_t piece;  // bytes sent every 100 ms after a first 5000
        int status;
    } rows[] = {{"half the rate", 2500, 408}, {"twice the rate", 10000, 200}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        raw_conn c(port_);
        const size_t total = 5000 + 30 * r.piece;  // 3 s of body
        c.send(post_head("Content-Length: " + std::to_string(total) + "\r\n") + std::string(5000, 'a'));
        std::optional<drovik_test::raw_response> reply;
        for (size_t sent = 5000; sent < total && !c.readable(0ms); sent += r.piece) {
            std::this_thread::sleep_for(100ms);
            c.send(std::string(r.piece, 'a'));
        }
        reply = c.read_response(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, r.status) << reply->body;
        if (r.status == 408) {
            EXPECT_EQ(reply->body, slow_text);
            EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
            EXPECT_TRUE(c.wait_closed(10s));
        }
    }
    raw_conn stalled(port_);
    stalled.send(post_head("Content-Length: 100\r\n") + "12345");
    const auto reply = stalled.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 408);
    EXPECT_EQ(reply->body, slow_text);
    EXPECT_TRUE(stalled.wait_closed(10s));
}

// At the bound a new connection closes an idle one, longest idle first, then a parked one, longest parked
// first; a body or head being read at or above the floor stays (here every one is: see HubGivesWay for
// those under it); with nothing left to close the newcomer gets 503.
TEST_F(HttpConnections, EvictionTakesIdleThenParkedAndNeverABodyBeingRead) {
    http_limits limits = small_limits();
    limits.progress_floor = 0;
    limits.idle_timeout = limits.head_timeout = limits.body_timeout = 30s;
    limits.permit_timeout = 30s;
    limits.min_body_rate = 1;
    limits.max_body_bytes = 1 << 20;
    limits.large_body_bytes = 4096;
    limits.max_connections = 7;
    start(limits);
    prime_library(port_);
    const std::string large_head = post_head("Content-Length: 10000\r\n");
    const auto settle = [] { std::this_thread::sleep_for(150ms); };
    std::vector<std::unique_ptr<raw_conn>> bodies;  // the three permits
    for (int i = 0; i < 3; ++i) {
        bodies.push_back(std::make_unique<raw_conn>(port_));
        bodies.back()->send(large_head + std::string(5000, 'a'));
    }
    settle();
    raw_conn parked_first(port_);
    parked_first.send(large_head + std::string(5000, 'a'));
    settle();
    raw_conn parked_second(port_);
    parked_second.send(large_head + std::string(5000, 'a'));
    settle();
    raw_conn idle_first(port_);
    settle();
    raw_conn idle_second(port_);
    settle();
    // Each newcomer begins a head, so that it is not idle itself.
    std::vector<std::unique_ptr<raw_conn>> newcomers;
    const auto newcomer = [&] {
        newcomers.push_back(std::make_unique<raw_conn>(port_));
        newcomers.back()->send("GET /health HTTP/1.1\r\n");
        settle();
    };
    struct step {
        raw_conn* closed;
        raw_conn* open;
    } steps[] = {{&idle_first, &idle_second},
                 {&idle_second, &parked_first},
                 {&parked_first, &parked_second},
                 {&parked_second, nullptr}};
    for (const auto& st : steps) {
        newcomer();
        EXPECT_TRUE(st.closed->wait_closed(5s));
        if (st.open != nullptr) {
            EXPECT_FALSE(st.open->readable(50ms));  // not closed
        }
    }
    raw_conn refused(port_);
    const auto reply = refused.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_NE(reply->body.find("\"unavailable_error\""), std::string::npos) << reply->body;
    EXPECT_EQ(reply->header("Connection"), "close");
    for (auto& b : bodies) {
        b->send(std::string(5000, 'a'));
        const auto done = b->read_response(10s);
        ASSERT_TRUE(done) << "a body being read was closed";
        EXPECT_EQ(done->body, "reached /v1/embeddings");
    }
}

// Past the budget of buffered bytes a body is left unread until room frees; a parked one whose client goes
// before its request is whole is closed. Here the one parked holds the whole budget, so that nothing being
// read could give room back: it takes a free large-body permit, its room frees for the others, and its
// rest, which never comes, is cut at the end of its permit's window (408).
TEST_F(HttpConnections, BodiesPastTheBudgetWaitUnreadUntilRoomFrees) {
    http_limits limits = small_limits();
    limits.max_body_bytes = 1 << 20;
    limits.buffer_budget = 64 * 1024;
    limits.head_timeout = 30s;
    limits.body_timeout = 1s;
    limits.permit_timeout = 1500ms;
    start(limits);
    prime_library(port_);
    raw_conn holder(port_);  // fills the budget with part of its body, and can go no further
    holder.send(post_head("Content-Length: 100000\r\n") + std::string(80000, 'a'));
    std::this_thread::sleep_for(200ms);
    raw_conn waiting(port_);  // more than a head's bound brings at once: the rest needs room
    waiting.send(post_head("Content-Length: 5000\r\n") + std::string(5000, 'b'));
    raw_conn going(port_);
    going.send(post_head("Content-Length: 5000\r\n") + std::string(3000, 'c'));
    std::this_thread::sleep_for(200ms);
    going.shutdown_write();
    EXPECT_TRUE(going.wait_closed(1s));  // sooner than any time limit could close it
    const auto reply = waiting.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "reached /v1/embeddings");
    const auto cut = holder.read_response(10s);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 408) << cut->body;
}

// A body sent to a route that reads none is dropped as it comes: it never waits for a permit or for
// room in the budget, and the connection goes on after the reply.
TEST_F(HttpConnections, BodiesOfRoutesThatReadNoneAreDroppedAsTheyCome) {
    http_limits limits = small_limits();
    limits.max_body_bytes = 8 << 20;
    limits.large_body_bytes = 4096;
    limits.buffer_budget = 64 * 1024;
    limits.body_timeout = 30s;
    limits.idle_timeout = 10s;      // the bodies below go one connection at a time
    limits.permit_timeout = 300ms;  // a body waiting for a permit or for room would be refused
    start(limits);
    std::vector<std::unique_ptr<raw_conn>> conns;
    const std::string body(4 << 20, 'x');
    for (const char* target : {"/health", "/v1/models", "/health", "/v1/models"}) {
        conns.push_back(std::make_unique<raw_conn>(port_));
        conns.back()->send(std::string("GET ") + target + " HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n");
    }
    for (auto& c : conns) c->send(body.substr(0, 1 << 20));  // all at once: past every permit and the budget
    std::this_thread::sleep_for(700ms);
    for (auto& c : conns) c->send(body.substr(1 << 20) + "GET /health HTTP/1.1\r\n\r\n");
    for (size_t i = 0; i < conns.size(); ++i) {
        const auto reply = conns[i]->read_response(10s);
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, i % 2 == 0 ? "reached /health" : "reached /v1/models");
        const auto next = conns[i]->read_response(10s);
        ASSERT_TRUE(next) << i;
        EXPECT_EQ(next->body, "reached /health");
    }
}

}  // namespace
}  // namespace zelmot::drovik::http_connections_test
