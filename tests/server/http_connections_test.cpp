// Tests of the HTTP front's connections over real loopback sockets, with small bounds: refusals that end
// the connection, pipelining and "100 Continue", deadlines, the workers, replies the client does not take,
// the spool, the connection bound and stop. Each waits for what it observes (the hub's counters, a reply,
// a close); the timing of the rules themselves is tested in http_policy_test.cpp.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/common_params.h"
#include "support/raw_http.h"
#include "support/reached_routes.h"
#include "svr/http_hub.h"
#include "svr/svr_http.h"

namespace zelmot::drovik::http_connections_test {
namespace {

using namespace std::chrono_literals;
using drovik_test::raw_conn;
using drovik_test::reached_routes;

constexpr uint64_t kBodyLimit = 1024;
constexpr size_t kBuffer = 2048;

http_limits small_limits() {
    http_limits limits;
    limits.buffer_bytes = kBuffer;
    limits.max_body_bytes = kBodyLimit;
    limits.idle_timeout = 300ms;
    limits.head_timeout = 300ms;
    limits.body_timeout = 300ms;
    limits.reply_timeout = 300ms;
    limits.linger_timeout = 300ms;
    return limits;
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

void prime_library(int port);

class HttpConnections : public ::testing::Test {
  protected:
    // Requests held by the latch are let go first: a stop waits for its workers.
    void TearDown() override {
        latch_.release();
        front_.reset();
    }

    void start(const http_limits& limits, std::vector<route_entry> routes = reached_routes()) {
        front_ = std::make_unique<http_front>(params_, std::move(routes), limits);
        port_ = front_->bind_loopback_any_port();
        ASSERT_GT(port_, 0);
        front_->start();
    }

    // The library's first request; its connection lingers until the client's close reaches the hub, and is
    // gone before the test counts open connections.
    void prime() {
        prime_library(port_);
        ASSERT_TRUE(wait_for([](const hub_counters& n) { return n.open == 0; }));
    }

    // Waits until the hub's counters satisfy `ready`; false after 10 s.
    bool wait_for(const std::function<bool(const hub_counters&)>& ready) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!ready(front_->counters())) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    gate_latch latch_;
    common_params params_;
    std::unique_ptr<http_front> front_;
    int port_ = 0;
};

std::string post_head(const std::string& headers) {
    return "POST /v1/embeddings HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n";
}

// The error object of a refusal by the front.
std::string refusal_body(const std::string& message, const char* type = "invalid_request_error") {
    return R"({"error":{"message":")" + message + R"(","type":")" + type + R"(","code":null,"param":null}})";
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
    const std::string head_too_large =
        refusal_body("Request header fields too large, maximum is 2048 bytes, 8192 per line.");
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
        {"head over the buffer", "GET /health HTTP/1.1\r\nX: " + std::string(4096, 'a') + "\r\n\r\n", 431,
         head_too_large},
        {"head one byte over the buffer",
         "GET /health HTTP/1.1\r\nX: " + std::string(kBuffer - 28, 'a') + "\r\n\r\n", 431, head_too_large},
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
    // A head that fills the buffer exactly is served.
    raw_conn c(port_);
    c.send("GET /health HTTP/1.1\r\nX: " + std::string(kBuffer - 29, 'a') + "\r\n\r\n");
    const auto reply = c.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "reached /health");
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
    const uint64_t heads = front_->counters().heads;
    c.send(post_head("Authorization: Bearer k1\r\nContent-Length: 2\r\n"));
    ASSERT_TRUE(wait_for([&](const hub_counters& n) { return n.heads > heads; }));
    EXPECT_FALSE(c.readable(50ms));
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
    const uint64_t read_before = front_->counters().bytes_read;
    c.send(continued.substr(0, continued.size() - 2));
    ASSERT_TRUE(
        wait_for([&](const hub_counters& n) { return n.bytes_read >= read_before + continued.size() - 2; }));
    EXPECT_FALSE(c.readable(20ms));  // not before the head is whole
    c.send("\r\n");
    const auto interim = c.read_response(10s);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);  // asked for before the body is sent
    c.send("{}");
    const auto reply = c.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "reached /v1/embeddings");

    // The library cannot read a trailer: its fields are dropped before it reads the body (behind a head
    // that lost its "Range" line).
    raw_conn trailer(port_);
    trailer.send(post_head("Range: bytes=0-1\r\nTransfer-Encoding: chunked\r\n") +
                 "2\r\n{}\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n" + "GET /health HTTP/1.1\r\n\r\n");
    for (const char* path : {"/v1/embeddings", "/health"}) {
        const auto next = trailer.read_response(10s);
        ASSERT_TRUE(next) << path;
        EXPECT_EQ(next->body, std::string("reached ") + path);
    }
}

// Each connection is closed by its own deadline: idle, after a reply, a head whose bytes keep trickling
// in, and a body that stopped, which is told 408 first.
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
    EXPECT_TRUE(trickling.conn().wait_closed(10s));
    const auto reply = stalled_body.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 408);
    EXPECT_EQ(reply->body, refusal_body("Request body arrived too slowly."));
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
    EXPECT_TRUE(stalled_body.wait_closed(10s));
}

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
std::vector<std::unique_ptr<raw_conn>> open_with(int port, int n, const std::string& request,
                                                 int receive_buffer = 0) {
    std::vector<std::unique_ptr<raw_conn>> conns;
    for (int i = 0; i < n; ++i) {
        conns.push_back(std::make_unique<raw_conn>(port, receive_buffer));
        conns.back()->send(request);
    }
    return conns;
}

TEST_F(HttpConnections, ThreeRequestWorkersAnswerWhileMoreRequestsWait) {
    http_limits limits = small_limits();
    limits.idle_timeout = 30s;
    start(limits, held_routes(latch_));
    EXPECT_EQ(params_.http_threads, 3);
    prime();
    const uint64_t before = front_->counters().requests;
    const auto conns = open_with(port_, 4, "GET /v1/models HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(latch_.wait_inside(3));
    ASSERT_TRUE(wait_for([&](const hub_counters& n) { return n.requests == before + 4; }));
    for (auto& c : conns) EXPECT_FALSE(c->readable(0ms));
    // A thread is still free for the loop: a head it refuses is answered meanwhile.
    raw_conn refused(port_);
    refused.send("GET /health HTTP/1.1 extra\r\n\r\n");
    const auto refusal = refused.read_response(10s);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 400);
    latch_.release();
    for (auto& c : conns) {
        const auto reply = c->read_response(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "done");
    }
    EXPECT_EQ(latch_.most_inside, 3);
}

// A whole request waiting for a worker has no deadline: connections around it are closed by theirs
// meanwhile, and it is answered when a worker frees.
TEST_F(HttpConnections, RequestsWaitingForAWorkerOutliveEveryDeadline) {
    start(small_limits(), held_routes(latch_));
    prime();
    const auto busy = open_with(port_, 3, "GET /v1/models HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(latch_.wait_inside(3));
    raw_conn whole(port_);
    whole.send("GET /health HTTP/1.1\r\n\r\n");
    raw_conn body(port_);
    body.send(post_head("Content-Length: 2\r\n") + "{}");
    raw_conn idle(port_);
    ASSERT_TRUE(idle.wait_closed(10s));  // every deadline of the limits has passed since
    latch_.release();
    for (auto& c : busy) ASSERT_TRUE(c->read_response(10s));
    for (raw_conn* c : {&whole, &body}) {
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
    for (auto& c : refused) EXPECT_FALSE(c->read_response(20ms));  // never parsed as a request
}

// More than the kernel's socket buffers on loopback take (4 MiB at most): the rest waits on our side.
constexpr size_t kLargeReply = 8u << 20;

// The routes of reached_routes(), with GET /v1/models answering `size` bytes.
std::vector<route_entry> large_reply_routes(size_t size) {
    std::vector<route_entry> routes = reached_routes();
    routes[1].handler = [size](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(size, 'r'), "text/plain");
    };
    return routes;
}

// Before: a worker wrote each reply itself and waited while the client did not take it, so three
// clients that read nothing held every worker. Now the workers are done at once, the replies wait on
// disk, and a client that takes nothing within the reply deadline is closed.
TEST_F(HttpConnections, RepliesTheirClientsDoNotReadHoldNoWorker) {
    http_limits limits = small_limits();
    limits.reply_timeout = 30s;
    start(limits, large_reply_routes(kLargeReply));
    prime();
    const uint64_t before = front_->counters().replies;
    const auto readers = open_with(port_, 6, "GET /v1/models HTTP/1.1\r\n\r\n", 4096);
    ASSERT_TRUE(wait_for([&](const hub_counters& n) { return n.replies == before + 6; }));
    EXPECT_GT(front_->counters().spooled, 0u);
    raw_conn health(port_);
    health.send("GET /health HTTP/1.1\r\n\r\n");
    const auto reply = health.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "reached /health");
    // A slow reader gets its whole reply.
    const auto whole = readers[0]->read_response(30s);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body.size(), kLargeReply);
}

TEST_F(HttpConnections, AReplyNotTakenWithinItsDeadlineEndsItsConnectionAndItsSpool) {
    start(small_limits(), large_reply_routes(kLargeReply));
    prime();
    const auto readers = open_with(port_, 2, "GET /v1/models HTTP/1.1\r\n\r\n", 4096);
    ASSERT_TRUE(wait_for([](const hub_counters& n) { return n.spooled > 0; }));
    ASSERT_TRUE(wait_for([](const hub_counters& n) { return n.open == 0 && n.spooled == 0; }));
}

// The socket's kernel buffers hold megabytes: a client that takes its reply steadily, far above the floor
// but more slowly than it empties them within a deadline, leaves the socket taking nothing new for longer
// than that while it still takes bytes. Its reply goes on to the end. The deadline is a second here, so
// that a client held up on a loaded machine before its first read is not cut for it.
TEST_F(HttpConnections, AReplyTakenSteadilyGoesOnWhileTheKernelStillHoldsItsBytes) {
    http_limits limits = small_limits();
    limits.reply_timeout = 1s;
    start(limits, large_reply_routes(kLargeReply));
    prime();
    const uint64_t before = front_->counters().replies;
    raw_conn reader(port_);
    reader.send("GET /v1/models HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(wait_for([&](const hub_counters& n) { return n.replies == before + 1 && n.spooled > 0; }));
    // About 0.5 MB/s for four deadlines: the socket takes nothing new for some 2.7 s at a time.
    const auto until = std::chrono::steady_clock::now() + 4 * limits.reply_timeout;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(reader.take(4096, 10s)) << "closed while the client was reading";
        std::this_thread::sleep_for(8ms);
    }
    const auto reply = reader.read_response(30s);
    ASSERT_TRUE(reply) << "closed while the client was reading";
    EXPECT_EQ(reply->body.size(), kLargeReply);
}

// A stream whose client reads nothing ends once its unsent bytes pass the bound: its writes fail, as if
// the client had gone, and the handler returns. A client that reads gets the whole stream (here shorter
// than the bound: the handler writes far faster than a model, and faster than any client reads).
TEST_F(HttpConnections, AStreamItsClientDoesNotReadEndsAndItsHandlerReturns) {
    http_limits limits = small_limits();
    limits.reply_timeout = 30s;
    limits.stream_unsent_bytes = 64 * 1024;
    std::atomic<int> ended{0};
    std::atomic<int> finished{0};
    std::vector<route_entry> routes = reached_routes();
    routes[1].handler = [&](const httplib::Request& req, httplib::Response& res) {
        const size_t chunks = req.has_param("short") ? 32 : kLargeReply / 1000;
        res.set_chunked_content_provider("text/event-stream", [&, chunks](size_t, httplib::DataSink& sink) {
            const std::string chunk(1000, 'e');
            for (size_t i = 0; i < chunks; ++i) {
                if (!sink.write(chunk.data(), chunk.size())) {
                    ++ended;
                    return false;
                }
            }
            ++finished;
            sink.done();
            return true;
        });
    };
    start(limits, routes);
    prime();
    raw_conn silent(port_, 4096);
    silent.send("GET /v1/models HTTP/1.1\r\n\r\n");
    raw_conn reader(port_);
    reader.send("GET /v1/models?short=1 HTTP/1.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(reader.wait_closed(30s));  // the whole stream, then the close it asked for
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (ended.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(finished.load(), 1);
}

TEST_F(HttpConnections, BodiesPastTheBufferAreSpooledAndReadWhole) {
    http_limits limits = small_limits();
    limits.max_body_bytes = 4u << 20;
    std::vector<route_entry> routes = reached_routes();
    for (auto& route : routes) {
        if (route.path == "/v1/embeddings") {
            route.handler = [](const httplib::Request& req, httplib::Response& res) {
                size_t sum = 0;
                for (const char ch : req.body) sum = sum * 31 + static_cast<unsigned char>(ch);
                res.set_content(std::to_string(req.body.size()) + " " + std::to_string(sum), "text/plain");
            };
        }
    }
    start(limits, routes);
    const auto expected = [](const std::string& body) {
        size_t sum = 0;
        for (const char ch : body) sum = sum * 31 + static_cast<unsigned char>(ch);
        return std::to_string(body.size()) + " " + std::to_string(sum);
    };
    std::string body(3u << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
    struct row {
        const char* name;
        size_t size;
        bool chunked;
    } rows[] = {
        {"the buffer's size, in memory", kBuffer, false},
        {"one byte more, spooled", kBuffer + 1, false},
        {"chunks across the edge", kBuffer + 700, true},
        {"megabytes", 3u << 20, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string sent = body.substr(0, r.size);
        raw_conn c(port_);
        if (r.chunked) {
            c.send(post_head("Transfer-Encoding: chunked\r\n") + "400\r\n" + sent.substr(0, 1024) + "\r\n");
            char size[16];
            std::snprintf(size, sizeof(size), "%zx", sent.size() - 1024);
            c.send(std::string(size) + "\r\n" + sent.substr(1024) + "\r\n0\r\n\r\n");
        } else {
            c.send(post_head("Content-Length: " + std::to_string(sent.size()) + "\r\n") + sent);
        }
        const auto reply = c.read_response(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, expected(sent));
    }
    EXPECT_TRUE(wait_for([](const hub_counters& n) { return n.spooled == 0; }));
}

// The spool holds at most its bound: a body declared larger is refused from its head, one that passes
// it on the way is refused when nobody is behind, and otherwise the body furthest behind gives way.
TEST_F(HttpConnections, TheSpoolBoundRefusesABodyOrMakesTheOneFurthestBehindGiveWay) {
    http_limits limits = small_limits();
    limits.max_body_bytes = 1u << 20;
    limits.spool_bytes = 64 * 1024;
    limits.spool_disk_reserve = 0;
    limits.body_timeout = 30s;
    limits.credit_grace = 0ms;  // every body is behind once it pauses
    limits.credit_ahead = 0ms;
    start(limits);
    const std::string busy = refusal_body(
        "the server is busy receiving other large requests, please try again later.", "unavailable_error");
    {
        raw_conn declared(port_);
        declared.send(post_head("Content-Length: 70000\r\n"));
        const auto reply = declared.read_response(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 503);
        EXPECT_EQ(reply->body, busy);
    }
    raw_conn holder(port_);
    holder.send(post_head("Content-Length: 60000\r\n") + std::string(40000, 'h'));
    ASSERT_TRUE(wait_for([](const hub_counters& n) { return n.spooled == 40000; }));
    raw_conn newcomer(port_);
    newcomer.send(post_head("Content-Length: 30000\r\n") + std::string(30000, 'n'));
    const auto reply = newcomer.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    const auto cut = holder.read_response(10s);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 408);
}

// Requests that came whole while every worker was busy are answered (503 at the latest), not reset.
TEST_F(HttpConnections, StopAnswersRequestsThatCameWholeBeforeClosing) {
    http_limits limits = small_limits();
    limits.idle_timeout = 30s;
    start(limits, held_routes(latch_));
    prime();
    const auto busy = open_with(port_, 3, "GET /v1/models HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(latch_.wait_inside(3));
    const uint64_t before = front_->counters().requests;
    const auto waiting = open_with(port_, 3, "GET /health HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(wait_for([&](const hub_counters& n) { return n.requests == before + 3; }));
    std::thread stopper([this] {
        front_->stop();
        front_->join();
    });
    for (auto& c : waiting) {
        const auto reply = c->read_response(10s);
        ASSERT_TRUE(reply) << "closed unanswered";
        EXPECT_EQ(reply->status, 503);
        EXPECT_NE(reply->body.find("\"the server is shutting down, please try again later.\""),
                  std::string::npos)
            << reply->body;
        EXPECT_NE(reply->body.find("\"unavailable_error\""), std::string::npos) << reply->body;
    }
    latch_.release();
    for (auto& c : busy) {
        const auto reply = c->read_response(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "done");
    }
    stopper.join();
}

// Deadlines far longer than the test: only the stop can end these connections.
TEST_F(HttpConnections, StopEndsConnectionsThatWaitWithoutWaitingForTheirClients) {
    http_limits limits = small_limits();
    limits.idle_timeout = limits.head_timeout = limits.body_timeout = 120s;
    start(limits);
    auto idle = std::make_unique<raw_conn>(port_);
    auto partial_head = std::make_unique<raw_conn>(port_);
    auto partial_body = std::make_unique<raw_conn>(port_);
    partial_head->send("GET /health HTTP/1.1\r\nX-Slow: a");
    partial_body->send(post_head("Content-Length: 10\r\n") + "123");
    ASSERT_TRUE(wait_for([](const hub_counters& n) { return n.open == 3 && n.heads == 1; }));
    std::atomic<bool> joined{false};
    std::thread stopper([&] {
        front_->stop();
        front_->join();
        joined.store(true);
    });
    EXPECT_TRUE(partial_head->wait_closed(10s));
    const auto reply = partial_body->read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_TRUE(partial_body->wait_closed(10s));
    stopper.join();
    EXPECT_TRUE(joined.load());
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
    EXPECT_TRUE(c.wait_closed(10s));  // the sixth is never answered
}

// A last reply whose client sent nothing more ends its connection at once, without lingering; a refused
// client, which may still be sending, lingers.
TEST_F(HttpConnections, ALastReplyClosesAtOnceWhenNothingMoreCameAndARefusalLingers) {
    http_limits limits = small_limits();
    limits.linger_timeout = 30s;  // past the wait below
    start(limits);
    prime();
    raw_conn done(port_);
    done.send("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
    const auto reply = done.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "reached /health");
    EXPECT_TRUE(wait_for([](const hub_counters& n) { return n.open == 0; })) << "a last reply lingered";
    EXPECT_TRUE(done.wait_closed(10s));

    raw_conn refused(port_);
    refused.send(post_head("Content-Length: 100000\r\nTransfer-Encoding: chunked\r\n") + "{");
    const auto refusal = refused.read_response(10s);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 400);
    // Read and dropped: far more than the sockets' buffers hold goes through, where a closed connection
    // would have reset it.
    EXPECT_TRUE(refused.send(std::string(16u << 20, 'x')));
}

// A keep-alive client learns that a reply is its connection's last only from the reply, so it may send
// its next request while the reply is still coming. A reply larger than the client's window still waits
// in the server's kernel when the worker is done; closing then would reset it away once that request
// comes.
TEST_F(HttpConnections, ALastReplyStillComingIsWholeWhenTheClientSendsItsNextRequest) {
    constexpr size_t kReply = 64 * 1024;  // the kernel takes it at once, the client's window a few KB of it
    http_limits limits = small_limits();
    limits.keep_alive_max = 1;
    limits.linger_timeout = 30s;  // past the reads below
    start(limits, large_reply_routes(kReply));
    prime();
    const uint64_t before = front_->counters().replies;
    raw_conn c(port_, 4096);
    c.send("GET /v1/models HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(wait_for([&](const hub_counters& n) { return n.replies == before + 1; }));
    ASSERT_TRUE(c.readable(10s));
    c.send("GET /health HTTP/1.1\r\n\r\n");
    const auto reply = c.read_response(10s);
    ASSERT_TRUE(reply) << "the last reply was reset";
    EXPECT_EQ(reply->body.size(), kReply);
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(c.wait_closed(10s));  // the next request is never answered
}

// At the bound a newcomer takes the place of the connection most behind, then of the longest idle;
// never of one a worker holds. With nobody to give way it gets 503.
TEST_F(HttpConnections, AtTheBoundANewcomerTakesThePlaceOfTheMostBehindThenTheLongestIdle) {
    http_limits limits = small_limits();
    limits.idle_timeout = limits.head_timeout = limits.body_timeout = 30s;
    limits.credit_grace = 0ms;  // every head is behind once it pauses
    limits.credit_ahead = 0ms;
    limits.max_connections = 4;
    start(limits, held_routes(latch_));
    prime();
    raw_conn held(port_);
    held.send("GET /v1/models HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(latch_.wait_inside(1));
    // Each head is read before the next connection comes: the first is the most behind.
    const std::string head = "GET /health HTTP/1.1\r\n";
    const uint64_t read_before = front_->counters().bytes_read;
    raw_conn head_first(port_);
    head_first.send(head);
    ASSERT_TRUE(wait_for(
        [&](const hub_counters& n) { return n.open == 2 && n.bytes_read == read_before + head.size(); }));
    raw_conn head_second(port_);
    head_second.send(head);
    ASSERT_TRUE(wait_for(
        [&](const hub_counters& n) { return n.open == 3 && n.bytes_read == read_before + 2 * head.size(); }));
    raw_conn idle(port_);
    ASSERT_TRUE(wait_for([](const hub_counters& n) { return n.open == 4; }));
    std::vector<std::unique_ptr<raw_conn>> newcomers;
    for (raw_conn* gone : {&head_first, &head_second, &idle}) {
        newcomers.push_back(std::make_unique<raw_conn>(port_));  // idle itself, newer than the idle one
        EXPECT_TRUE(gone->wait_closed(10s));
    }
    EXPECT_FALSE(held.readable(0ms));
    latch_.release();
    const auto reply = held.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "done");
    newcomers.clear();
    ASSERT_TRUE(wait_for([](const hub_counters& n) { return n.open == 1; }));
}

// The hub itself, given sockets the test accepts, so that its threads can be held where they would be
// under a flood: in the judge, with a request that came meanwhile left unread. At the bound the longest
// idle connection would give way; one whose request has come is on schedule, and is answered instead. The
// newcomer, refused, still reads its 503 although its own request came before the refusal.
TEST_F(HttpConnections, AtTheBoundARequestThatCameUnreadIsAnsweredNotClosed) {
    http_limits limits = small_limits();
    limits.idle_timeout = limits.head_timeout = 30s;
    limits.credit_grace = 30s;  // the held heads stay on schedule
    limits.max_connections = 3;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    const auto serve = [](httplib::Stream& strm, const framed_request&) {
        char sink[256];
        while (strm.is_readable() && strm.read(sink, sizeof(sink)) > 0) {
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone";
        return strm.write(reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
    };
    const auto judge = [this](const request_head& head, frame_status) {
        if (head.path == "/hold") latch_.hold();
        return std::string();
    };
    connection_hub hub(limits, 1, ::testing::TempDir(), serve, judge);  // two threads
    struct release_at_exit {
        gate_latch& latch;
        ~release_at_exit() { latch.release(); }  // before the hub joins its threads
    } release{latch_};
    std::vector<std::unique_ptr<raw_conn>> conns;
    const auto connect = [&] {
        conns.push_back(std::make_unique<raw_conn>(port));
        hub.adopt(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        return conns.back().get();
    };
    // Sends a request and waits until the server's kernel holds all of it.
    const auto send_and_wait_taken = [](raw_conn* c) {
        c->send("GET /health HTTP/1.1\r\n\r\n");
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (c->unacknowledged() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return c->unacknowledged() == 0;
    };
    raw_conn* idle = connect();
    for (int i = 0; i < 2; ++i) connect()->send("GET /hold HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(latch_.wait_inside(2));  // no thread reads now
    ASSERT_TRUE(send_and_wait_taken(idle));
    conns.push_back(std::make_unique<raw_conn>(port));
    raw_conn* newcomer = conns.back().get();
    ASSERT_TRUE(send_and_wait_taken(newcomer));
    hub.adopt(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    latch_.release();
    const auto reply = idle->read_response(10s);
    ASSERT_TRUE(reply) << "the request that came was closed unanswered";
    EXPECT_EQ(reply->body, "done");
    const auto refused = newcomer->read_response(10s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    for (size_t i = 1; i < 3; ++i) EXPECT_TRUE(conns[i]->read_response(10s));
    ::close(listener);
}

TEST_F(HttpConnections, ANewcomerFindingEveryConnectionBusyGets503) {
    http_limits limits = small_limits();
    limits.idle_timeout = 30s;
    limits.max_connections = 4;
    start(limits, held_routes(latch_));
    prime();
    const uint64_t before = front_->counters().requests;
    const auto busy = open_with(port_, 4, "GET /v1/models HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(latch_.wait_inside(3));
    ASSERT_TRUE(wait_for([&](const hub_counters& n) { return n.requests == before + 4; }));
    raw_conn refused(port_);
    const auto reply = refused.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_NE(reply->body.find("\"the server has too many open connections, please try again later.\""),
              std::string::npos)
        << reply->body;
    EXPECT_EQ(reply->header("Connection"), "close");
    latch_.release();
    for (auto& c : busy) ASSERT_TRUE(c->read_response(10s)) << "a busy connection was closed";
}

// A body sent to a route that reads none is dropped as it comes: it takes no spool, and the connection
// goes on after the reply.
TEST_F(HttpConnections, BodiesOfRoutesThatReadNoneAreDroppedAsTheyCome) {
    http_limits limits = small_limits();
    limits.max_body_bytes = 8 << 20;
    limits.spool_bytes = 64 * 1024;
    limits.body_timeout = 30s;
    limits.idle_timeout = 10s;
    start(limits);
    std::vector<std::unique_ptr<raw_conn>> conns;
    const std::string body(4 << 20, 'x');
    for (const char* target : {"/health", "/v1/models", "/health", "/v1/models"}) {
        conns.push_back(std::make_unique<raw_conn>(port_));
        conns.back()->send(std::string("GET ") + target + " HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n");
    }
    for (auto& c : conns) c->send(body + "GET /health HTTP/1.1\r\n\r\n");
    for (size_t i = 0; i < conns.size(); ++i) {
        const auto reply = conns[i]->read_response(10s);
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, i % 2 == 0 ? "reached /health" : "reached /v1/models");
        const auto next = conns[i]->read_response(10s);
        ASSERT_TRUE(next) << i;
        EXPECT_EQ(next->body, "reached /health");
    }
    EXPECT_EQ(front_->counters().spooled, 0u);
}

}  // namespace
}  // namespace zelmot::drovik::http_connections_test
