// The HTTP front of the built launcher `api` on a loopback port: the request gate, /health, clients
// that are idle, slow, half-open, smuggling or oversized, a stop with such clients, and a port that is
// already in use.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/api_work_folder.h"
#include "support/child_process.h"
#include "support/health_keys.h"
#include "support/paths.h"
#include "support/raw_http.h"
#include "svr/svr_http.h"

namespace http_front_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using drovik_test::child_process;
using drovik_test::raw_conn;
using drovik_test::raw_dripper;

const std::string kApi = drovik_test::bin_dir() + "/api";
const std::string kModelCfg = drovik_test::source_dir() + "/examples/models/standin-echo-llm/model_cfg.json";

// A work folder with api_cfg.json serving the example stand-in model on `port`.
struct work_folder : drovik_test::api_work_folder {
    explicit work_folder(int port) {
        write("api_cfg.json",
              drovik_test::api_cfg_text({.port = port, .work_folder = dir(), .cfg_path = kModelCfg}));
    }
};

// One `api` with the key "k1" on a free loopback port.
class HttpFrontE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = drovik_test::free_loopback_port();
        ASSERT_GT(port_, 0);
        folder_ = std::make_unique<work_folder>(port_);
        drovik_test::spawn_options opts;
        opts.cwd = folder_->dir();
        api_ = std::make_unique<child_process>(
            std::vector<std::string>{kApi, "--config", folder_->config(), "--api_key", "k1"}, opts);
        ASSERT_TRUE(api_->started());
        ASSERT_TRUE(api_->wait_for_stdout("HTTP server is listening", 30s)) << api_->out() << api_->err();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(10, 0);
        client_->set_connection_timeout(5, 0);
    }
    void TearDown() override {
        client_.reset();
        api_->send_signal(SIGTERM);
        EXPECT_EQ(api_->wait_exit(20s), 0) << api_->out() << api_->err();
        api_.reset();
        folder_.reset();
    }

    httplib::Result send(const std::string& method, const std::string& path, const std::string& auth = "") {
        httplib::Request req;
        req.method = method;
        req.path = path;
        if (!auth.empty()) req.headers.emplace("Authorization", auth);
        return client_->send(req);
    }

    int port_ = 0;
    std::unique_ptr<work_folder> folder_;
    std::unique_ptr<child_process> api_;
    std::unique_ptr<httplib::Client> client_;
};

void expect_cors(const httplib::Result& r) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

void expect_body(const httplib::Result& r, int status, const std::string& body) {
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, body);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    expect_cors(r);
}

const std::string k401 =
    R"({"error":{"message":"Invalid or missing API key. Use 'Authorization: Bearer <key>' header.",)"
    R"("type":"authentication_error","code":"invalid_api_key","param":null}})";
const std::string k404 =
    R"({"error":{"message":"Not support method or endpoint, Please check your request.",)"
    R"("type":"not_found_error","code":null,"param":null}})";
const std::string k405 = R"({"error":{"message":"Not support method, Please check your request.",)"
                         R"("type":"not_supported_error","code":null,"param":null}})";

TEST_F(HttpFrontE2E, RequestGateTable) {
    auto r = send("OPTIONS", "/v1/chat/completions");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_TRUE(r->body.empty());
    expect_cors(r);

    r = send("GET", "/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    expect_cors(r);
    expect_body(send("POST", "/health"), 405, k405);

    expect_body(send("GET", "/nowhere"), 401, k401);  // the key is asked before the path is judged
    expect_body(send("GET", "/nowhere", "Bearer k1"), 404, k404);
    expect_body(send("GET", "/health/", "Bearer k1"), 404, k404);

    for (const std::string auth : {"", "Bearer ", "bearer k1", "Bearer k2"}) {
        SCOPED_TRACE(auth);
        expect_body(send("GET", "/v1/models", auth), 401, k401);
    }

    expect_body(send("GET", "/v1/chat/completions", "Bearer k1"), 405, k405);
    expect_body(send("GET", "/v1/models/switch/", "Bearer k1"), 405, k405);
    r = send("GET", "/v1/models/switch/abc", "Bearer k1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_TRUE(r->body.empty());
}

TEST_F(HttpFrontE2E, HealthReportInOrderIndentedByFourSpaces) {
    // The listening line is logged just before the status word turns 2, so wait for the word.
    auto r = send("GET", "/health");
    for (int i = 0; i < 500 && r && r->body.find("SVR_STATUS_START_SUCCESS") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
        r = send("GET", "/health");
    }
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    const nlohmann::ordered_json report = nlohmann::ordered_json::parse(r->body);
    std::vector<std::string> keys;
    for (const auto& item : report.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, drovik_test::kHealthKeys);
    EXPECT_EQ(r->body, report.dump(4));  // four spaces per level, members as the server wrote them
    EXPECT_EQ(report["svr_status"], "SVR_STATUS_START_SUCCESS");
    EXPECT_EQ(report["svr_http_thread_pool_size"], 3);
    EXPECT_EQ(report["svr_slot_num"], 1);
    EXPECT_EQ(report["fennic_abi_version"], "not support.");
    const auto again = send("GET", "/health");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, r->body);
}

// ---- clients that hold connections open -------------------------------------------------------------

const std::string kChatBody = R"({"model": "m1", "messages": [{"role": "user", "content": "hi"}]})";

std::string fmt_hex(size_t n) {
    char text[32];
    std::snprintf(text, sizeof(text), "%zx", n);
    return text;
}

std::string chat_head(size_t content_length) {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k1\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(content_length) + "\r\n\r\n";
}

std::optional<drovik_test::raw_response> ask_health(int port, std::chrono::milliseconds timeout) {
    raw_conn c(port);
    c.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    return c.read_response(timeout);
}

// /health on `healths` new connections, then a short chat: each answered within its bound (the bound of a
// lock-out, not a speed target).
void expect_health_and_chat_answered(int port, int healths, std::chrono::milliseconds health_bound) {
    for (int i = 0; i < healths; ++i) {
        const auto reply = ask_health(port, health_bound);
        ASSERT_TRUE(reply) << "request " << i;
        EXPECT_EQ(reply->status, 200);
    }
    raw_conn chat(port);
    chat.send(chat_head(kChatBody.size()) + kChatBody);
    const auto reply = chat.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->body.find("You said: hi"), std::string::npos) << reply->body;
}

// Connections that each hold one of the three request workers on a server that gives a worker to every
// connection: idle ones, heads sent a byte at a time, bodies cut short, a head cut short by a half-close.
struct held_connections {
    explicit held_connections(int port) {
        const std::string long_head = "GET /health HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(4000, 'a');
        for (int i = 0; i < 3; ++i) slow.push_back(std::make_unique<raw_dripper>(port, long_head, 300ms));
        std::this_thread::sleep_for(100ms);  // the slow ones first: there they held every worker
        for (int i = 0; i < 10; ++i) idle.push_back(std::make_unique<raw_conn>(port));
        for (int i = 0; i < 3; ++i) {
            half_open.push_back(std::make_unique<raw_conn>(port));
            half_open.back()->send(chat_head(kChatBody.size()) + kChatBody.substr(0, 10));
        }
        half_open.push_back(std::make_unique<raw_conn>(port));
        half_open.back()->send("GET /health HTTP/1.1\r\nHost: t\r\n");
        half_open.back()->shutdown_write();
    }
    std::vector<std::unique_ptr<raw_conn>> idle;
    std::vector<std::unique_ptr<raw_dripper>> slow;
    std::vector<std::unique_ptr<raw_conn>> half_open;
};

TEST_F(HttpFrontE2E, IdleSlowAndHalfOpenConnectionsKeepNeitherHealthNorChatWaiting) {
    held_connections held(port_);
    std::this_thread::sleep_for(200ms);             // let the server take them all up
    expect_health_and_chat_answered(port_, 5, 2s);  // held workers delayed /health 5 s and more
    // A request whose head is complete when its client half-closes is still answered.
    raw_conn half_closed(port_);
    half_closed.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    half_closed.shutdown_write();
    const auto last = half_closed.read_response(10s);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 200);
}

// The body of each first request is itself a request for a key-protected route; it must never be answered.
TEST_F(HttpFrontE2E, BodyLeftUnreadIsNeverTakenForASecondRequest) {
    const std::string smuggled = "GET /v1/models HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k1\r\n\r\n";
    const std::string next = "GET /nowhere HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k1\r\n\r\n";
    struct first_request {
        std::string request_line;
        std::string auth;
        int status;
    } firsts[] = {
        {"POST /v1/chat/completions", "", 401}, {"POST /nowhere", "Bearer k1", 404},
        {"PUT /v1/models", "Bearer k1", 405},   {"POST /health", "", 405},
        {"OPTIONS /v1/models", "", 204},        {"GET /health", "", 200},
    };
    for (const auto& f : firsts) {
        SCOPED_TRACE(f.request_line);
        raw_conn c(port_);
        std::string head = f.request_line + " HTTP/1.1\r\nHost: t\r\n";
        if (!f.auth.empty()) head += "Authorization: " + f.auth + "\r\n";
        c.send(head + "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n");
        c.readable(200ms);  // a server that answers before the body is read has answered by now
        c.send(smuggled + next);
        const auto reply = c.read_response(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, f.status);
        // The connection either ends or answers the request that really came next.
        const auto second = c.read_response(5s);
        if (second) {
            EXPECT_EQ(second->status, 404) << second->body;
            EXPECT_EQ(second->body, k404);
        }
    }
}

TEST_F(HttpFrontE2E, BodyOverTheBoundIsRefusedBeforeItIsReadWhole) {
    const std::string too_large = R"({"error":{"message":"Request body too large, maximum is )" +
                                  std::to_string(zelmot::drovik::HTTP_MAX_BODY_BYTES) +
                                  R"( bytes.","type":"invalid_request_error","code":null,"param":null}})";
    raw_conn declared(port_);
    declared.send(chat_head(zelmot::drovik::HTTP_MAX_BODY_BYTES + 1));  // and no body at all
    auto reply = declared.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, too_large);
    EXPECT_TRUE(declared.wait_closed(10s));

    // Streamed in chunks of 1 MiB with no length given: the reply comes once the bound is passed.
    raw_conn streamed(port_);
    streamed.send(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k1\r\n"
        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
    uint64_t sent = 0;
    while (sent < 2 * zelmot::drovik::HTTP_MAX_BODY_BYTES && !streamed.readable(0ms) &&
           streamed.send(chunk)) {
        sent += chunk.size();
    }
    EXPECT_LT(sent, 2 * zelmot::drovik::HTTP_MAX_BODY_BYTES);
    reply = streamed.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, too_large);
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
}

// ---- decisions on the head, before the body ---------------------------------------------------------

// The refusal every front refusal carries, with the status given in the reply's head.
std::string refusal_body(const std::string& message) {
    return R"({"error":{"message":")" + message +
           R"(","type":"invalid_request_error","code":null,"param":null}})";
}

void expect_closing_refusal(raw_conn& c, int status, const std::string& body) {
    const auto reply = c.read_response(10s);
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->body, body);
    EXPECT_EQ(reply->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(c.wait_closed(10s));
}

// A client without the key, announcing the largest body: the refusal comes while the body is still
// being sent, not after the server has buffered it.
TEST_F(HttpFrontE2E, GateRefusesFromTheHeadWhileTheBodyIsComing) {
    struct row {
        std::string head;
        int status;
        std::string body;
    } rows[] = {
        {"POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\n", 401, k401},
        {"POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k2\r\n", 401, k401},
        {"PUT /v1/models HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k1\r\n", 405, k405},
        {"POST /v1/nowhere HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k1\r\n", 404, k404},
    };
    const std::string part(1 << 20, ' ');
    for (const auto& r : rows) {
        SCOPED_TRACE(r.head);
        raw_conn c(port_);
        c.send(r.head + "Content-Length: " + std::to_string(zelmot::drovik::HTTP_MAX_BODY_BYTES) +
               "\r\n\r\n");
        c.send(part);
        expect_closing_refusal(c, r.status, r.body);
    }
}

// gzip of kChatBody: the HTTP library would inflate it before any bound could count the inflated bytes.
const std::string kGzipChatBody(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\xca\xcd\x4f\x49\xcd\x51\xb2\x52\x50\xca\x35\x54\xd2"
    "\x01\x92\xa9\xc5\xc5\x89\xe9\xa9\xc5\x40\x91\xe8\x6a\xa5\xa2\xfc\x9c\x54\x90\x5c\x69\x71\x6a\x11\x48"
    "\x36\x39\x3f\xaf\x24\x35\xaf\x04\x24\x94\x91\xa9\x54\x1b\x5b\x0b\x00\xe3\x7a\xa4\xc6\x40\x00\x00\x00",
    75);

TEST_F(HttpFrontE2E, CompressedBodiesAreRefusedFromTheHead) {
    const std::string refused =
        refusal_body("Request body encoding not supported, only identity is accepted.");
    const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k1\r\n";
    for (const std::string coding : {"gzip", "deflate", "br", "x-gzip", "identity, gzip"}) {
        SCOPED_TRACE(coding);
        raw_conn whole(port_);
        whole.send(head + "Content-Encoding: " + coding + "\r\nContent-Length: " +
                   std::to_string(kGzipChatBody.size()) + "\r\n\r\n" + kGzipChatBody);
        expect_closing_refusal(whole, 415, refused);
    }
    // A small gzip that inflates past the body bound: refused before a byte of it is read.
    raw_conn bomb(port_);
    bomb.send(head + "Content-Encoding: gzip\r\nContent-Length: 1048576\r\n\r\n" +
              kGzipChatBody.substr(0, 10));
    expect_closing_refusal(bomb, 415, refused);
    // Without the key the gate comes first; "identity" is served as before.
    raw_conn unkeyed(port_);
    unkeyed.send(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nContent-Encoding: gzip\r\n"
        "Content-Length: 75\r\n\r\n");
    expect_closing_refusal(unkeyed, 401, k401);
    raw_conn plain(port_);
    plain.send(head + "Content-Encoding: identity\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(kChatBody.size()) + "\r\n\r\n" + kChatBody);
    const auto reply = plain.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// Heads that the library would read otherwise than the front, or refuse on its own terms: each is refused
// with the error object and the CORS headers, and the connection ends.
TEST_F(HttpFrontE2E, MalformedAndOversizedHeadsAreRefusedWithTheErrorObject) {
    const std::string bad_head = refusal_body("Malformed request head.");
    const std::string too_large =
        refusal_body("Request header fields too large, maximum is 16384 bytes, 8192 per line.");
    std::string over_head = "GET /health HTTP/1.1\r\n";
    while (over_head.size() <= 16 * 1024) over_head += "X-Pad: " + std::string(8000, 'a') + "\r\n";
    struct row {
        const char* name;
        std::string bytes;
        int status;
        std::string body;
    } rows[] = {
        // The library skips a line that ends in a bare LF and takes a folded one for a header of its own.
        {"bare LF line",
         "POST /v1/chat/completions HTTP/1.1\r\nX: 1\nAuthorization: Bearer k1\r\n"
         "Content-Length: 2\r\n\r\n{}",
         400, bad_head},
        {"folded line", "GET /v1/models HTTP/1.1\r\nAuthorization: Bearer k1\r\n X-More: 1\r\n\r\n", 400,
         bad_head},
        {"header line over 8 KiB", "GET /health HTTP/1.1\r\nX: " + std::string(8188, 'a') + "\r\n\r\n", 431,
         too_large},
        {"head over 16 KiB", over_head + "\r\n", 431, too_large},
        {"request line over 8 KiB", "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", 414,
         refusal_body("Request line too long, maximum is 8192 bytes.")},
        {"unknown method", "FETCH /health HTTP/1.1\r\n\r\n", 400, bad_head},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        raw_conn c(port_);
        c.send(r.bytes);
        expect_closing_refusal(c, r.status, r.body);
    }
    // Just within both bounds: served.
    std::string within = "GET /health HTTP/1.1\r\nX: " + std::string(8187, 'a') + "\r\n";
    while (within.size() < 15 * 1024) within += "X-Pad: " + std::string(8000, 'a') + "\r\n";
    raw_conn ok(port_);
    ok.send(within + "\r\n");
    const auto reply = ok.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST_F(HttpFrontE2E, ContinueWaitsForTheWholeHeadAndTrailersAreAccepted) {
    raw_conn c(port_);
    const std::string head = chat_head(kChatBody.size());
    c.send(head.substr(0, head.size() - 2) + "Expect: 100-continue\r\n");
    EXPECT_FALSE(c.readable(300ms));  // the head is not whole: no interim reply yet
    c.send("\r\n");
    const auto interim = c.read_response(10s);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    c.send(kChatBody);
    auto reply = c.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);

    raw_conn chunked(port_);
    chunked.send(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k1\r\n"
        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
        fmt_hex(kChatBody.size()) + "\r\n" + kChatBody + "\r\n0\r\nX-Checksum: 1\r\n\r\n");
    reply = chunked.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_NE(reply->body.find("You said: hi"), std::string::npos) << reply->body;
}

TEST_F(HttpFrontE2E, StopEndsTheRunWhateverOpenConnectionsDo) {
    held_connections held(port_);
    // A whole-reply chat in flight: the stand-in answers a long message for seconds.
    const std::string long_body =
        R"({"model": "m1", "messages": [{"role": "user", "content": ")" + std::string(400, 'a') + R"("}]})";
    raw_conn chat(port_);
    chat.send(chat_head(long_body.size()) + long_body);
    std::this_thread::sleep_for(300ms);
    api_->send_signal(SIGTERM);
    // A bound on a hang: the slow clients would go on for minutes.
    EXPECT_EQ(api_->wait_exit(15s), 0) << api_->out() << api_->err();
    const auto reply = chat.read_response(5s);  // the waiting request is answered, or its connection ends
    if (reply) {
        EXPECT_TRUE(reply->status == 200 || reply->status == 503) << reply->status;
    }
}

// ---- many connections at once -----------------------------------------------------------------------

// Connections that each sent a head (and maybe a first part of the body) and then go on sending one body
// byte per connection every `pause`, all from one thread, until destroyed.
class body_tricklers {
  public:
    body_tricklers(int port, size_t count, const std::string& first_bytes, std::chrono::milliseconds pause) {
        for (size_t i = 0; i < count; ++i) {
            conns_.push_back(std::make_unique<raw_conn>(port));
            conns_.back()->send(first_bytes);
        }
        thread_ = std::thread([this, pause] {
            while (!stop_.load()) {
                for (auto& c : conns_) c->send(" ");
                for (auto waited = 0ms; waited < pause && !stop_.load(); waited += 50ms) {
                    std::this_thread::sleep_for(50ms);
                }
            }
        });
    }
    ~body_tricklers() {
        stop_.store(true);
        thread_.join();
    }
    body_tricklers(const body_tricklers&) = delete;
    body_tricklers& operator=(const body_tricklers&) = delete;

  private:
    std::vector<std::unique_ptr<raw_conn>> conns_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// How many idle connections this test may open besides `others`, up to `wanted`: both ends of every
// connection live in this machine's descriptor limit (the test's and the server's).
size_t idle_connections_within_limit(size_t wanted, size_t others) {
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    const size_t room = nofile.rlim_cur > others + 200 ? nofile.rlim_cur - others - 200 : 0;
    return std::min(wanted, room / 2);
}

// Before: 128 connections whose bodies came a byte at a time held every connection thread for as long as
// they went on, and each new connection waited behind them.
TEST_F(HttpFrontE2E, HealthAndAShortChatAnswerWhileHundredsOfIdleAndSlowBodyConnectionsAreOpen) {
    std::vector<std::unique_ptr<raw_conn>> idle;
    for (size_t i = 0; i < idle_connections_within_limit(600, 128); ++i) {
        idle.push_back(std::make_unique<raw_conn>(port_));
    }
    body_tricklers slow(port_, 128, chat_head(100000), 1000ms);
    std::this_thread::sleep_for(300ms);
    expect_health_and_chat_answered(port_, 3, 5s);
}

// Before: three bodies over 1 MiB that went on a byte at a time held the three large-body permits, and a
// 2 MiB chat waited for one as long as they went on. Bodies now wait on disk, and nothing is held for them.
TEST_F(HttpFrontE2E, LargeBodiesTricklingInDoNotKeepAnotherLargeBodyWaitingUnbounded) {
    const std::string burst(1100 * 1024, ' ');
    body_tricklers slow(port_, 3, chat_head(3 << 20) + burst, 1000ms);
    std::this_thread::sleep_for(500ms);
    const std::string body = kChatBody + std::string(2 << 20, ' ');
    raw_conn chat(port_);
    ASSERT_TRUE(chat.send(chat_head(body.size()) + body));
    const auto reply = chat.read_response(30s);  // the bound of a lock-out
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
}

// Before: requests that had arrived whole behind 128 slow connections were closed unanswered at SIGTERM.
// Three long chats keep the request workers busy, so that the requests are still waiting at the signal.
TEST_F(HttpFrontE2E, SigtermAnswersRequestsThatArrivedWhole) {
    // The library builds its static tables on its first request: ThreadSanitizer, which does not see
    // inside the library, would take the first requests at once below for a race on them.
    ASSERT_TRUE(ask_health(port_, 10s));
    body_tricklers slow(port_, 128, chat_head(100000), 1000ms);
    const std::string long_body =
        R"({"model": "m1", "messages": [{"role": "user", "content": ")" + std::string(400, 'a') + R"("}]})";
    std::vector<std::unique_ptr<raw_conn>> chats;
    for (int i = 0; i < 3; ++i) {
        chats.push_back(std::make_unique<raw_conn>(port_));
        chats.back()->send(chat_head(long_body.size()) + long_body);
    }
    std::this_thread::sleep_for(300ms);
    std::vector<std::unique_ptr<raw_conn>> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(std::make_unique<raw_conn>(port_));
        waiting.back()->send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    }
    std::this_thread::sleep_for(300ms);
    api_->send_signal(SIGTERM);
    for (auto& c : waiting) {
        const auto reply = c->read_response(10s);
        ASSERT_TRUE(reply) << "a request that had arrived whole got no reply";
        EXPECT_TRUE(reply->status == 200 || reply->status == 503) << reply->status;
    }
    EXPECT_EQ(api_->wait_exit(10s), 0) << api_->out() << api_->err();
}

// A plain listening socket on 127.0.0.1:<port>; the server's bind of 0.0.0.0 on that port must fail.
class port_holder {
  public:
    port_holder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 4) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    ~port_holder() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(HttpFrontPortInUse, ApiFailsWithTheBindErrorLine) {
    port_holder taken;
    ASSERT_GT(taken.port(), 0);
    work_folder folder(taken.port());
    drovik_test::spawn_options opts;
    opts.cwd = folder.dir();
    child_process api({kApi, "--config", folder.config()}, opts);
    ASSERT_TRUE(api.started());
    const int code = api.wait_exit(30s);
    EXPECT_NE(code, 0);
    const std::string line =
        "[SVR] oaiapi_svr_main: couldn't bind HTTP server socket, hostname: 0.0.0.0, port: " +
        std::to_string(taken.port()) + ", error info = Address already in use";
    EXPECT_NE(api.out().find(line), std::string::npos) << api.out();
}

// The same failure through the library's C entry points, which also expose the status word.
TEST(HttpFrontPortInUse, EntryPointReturnsMinusOneWithStatusWordOne) {
    port_holder taken;
    ASSERT_GT(taken.port(), 0);
    work_folder folder(taken.port());
    void* lib = dlopen((drovik_test::bin_dir() + "/libdrovik.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using main_fn = int (*)(int, char**, const char*);
    using status_fn = int (*)();
    auto svr_main = reinterpret_cast<main_fn>(dlsym(lib, "drovik_svr_main"));
    auto query = reinterpret_cast<status_fn>(dlsym(lib, "drovik_query_svr_status"));
    ASSERT_NE(svr_main, nullptr);
    ASSERT_NE(query, nullptr);
    std::vector<std::string> args = {"api", "--config", folder.config()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    EXPECT_EQ(svr_main(static_cast<int>(argv.size()), argv.data(), folder.dir().c_str()), -1);
    EXPECT_EQ(query(), 1);
    // The library stays loaded: its signal handlers remain installed for the rest of this process.
}

}  // namespace

}  // namespace http_front_test
