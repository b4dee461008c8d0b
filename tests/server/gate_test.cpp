// Tests of the HTTP front: the request gate over a real loopback server, key matching, binding and stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/common_params.h"
#include "support/raw_http.h"
#include "support/reached_routes.h"
#include "svr/svr_http.h"

namespace zelmot::drovik::gate_test {
namespace {

using json = nlohmann::json;
using drovik_test::reached_routes;

// Each test calls start_with_keys first. That builds a front over the test routes, which answer
// "reached <path>", binds a free loopback port and starts serving before the client is made.
class GateTest : public ::testing::Test {
  protected:
    void start_with_keys(std::vector<std::string> keys) {
        params_.api_key = std::move(keys);
        front_ = std::make_unique<http_front>(params_, reached_routes());
        // bind_loopback_any_port returns the chosen port, and 0 or less means binding failed, so
        // the fixture stops there.
        port_ = front_->bind_loopback_any_port();
        ASSERT_GT(port_, 0);
        front_->start();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(10, 0);
    }

    // POST requests always carry a two-byte "{}" JSON body, so they reach the gate as requests
    // with a body, while other methods are sent without one.
    httplib::Result send(const std::string& method, const std::string& path, const std::string& auth = "") {
        httplib::Request req;
        req.method = method;
        req.path = path;
        if (!auth.empty()) req.headers.emplace("Authorization", auth);
        if (method == "POST") {
            req.body = "{}";
            req.headers.emplace("Content-Type", "application/json");
        }
        return client_->send(req);
    }

    common_params params_;
    std::unique_ptr<http_front> front_;
    std::unique_ptr<httplib::Client> client_;
    int port_ = 0;
};

// Checks the uniform error reply: status, JSON content type, and an "error" object whose type and
// message match exactly and whose param is null.
void expect_error(const httplib::Result& r, int status, const std::string& type, const std::string& message) {
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    const json body = json::parse(r->body);
    EXPECT_EQ(body.size(), 1u) << r->body;  // only "error": the internal status member never leaves
    EXPECT_EQ(body["error"]["type"], type);
    EXPECT_EQ(body["error"]["message"], message);
    EXPECT_TRUE(body["error"]["param"].is_null());
}

// These three CORS headers are expected on every answer, refusals included.
void expect_cors(const httplib::Result& r) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

// The messages are compared exactly, so any change to the wording here must match the server's
// text.
constexpr const char* kMethodRefused = "Not support method, Please check your request.";
constexpr const char* kNotFound = "Not support method or endpoint, Please check your request.";
constexpr const char* kKeyRefused = "Invalid or missing API key. Use 'Authorization: Bearer <key>' header.";

TEST_F(GateTest, OptionsAndHealthNeedNoKey) {
    start_with_keys({"k1"});
    // A preflight OPTIONS gets 204 with an empty body and no key, whatever the path.
    auto r = send("OPTIONS", "/v1/chat/completions");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_TRUE(r->body.empty());
    expect_cors(r);

    r = send("GET", "/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "reached /health");
    expect_cors(r);

    r = send("POST", "/health");
    // /health accepts only GET; other methods get 405, and still without a key.
    expect_error(r, 405, "not_supported_error", kMethodRefused);
    expect_cors(r);
}

TEST_F(GateTest, KeyIsCheckedBeforeThePath) {
    start_with_keys({"k1"});
    // Without a key even an unknown path gets 401, which shows the key check runs before path
    // matching.
    auto r = send("GET", "/nowhere");
    expect_error(r, 401, "authentication_error", kKeyRefused);
    expect_cors(r);
    EXPECT_EQ(json::parse(r->body)["error"]["code"], "invalid_api_key");
    expect_error(send("GET", "/nowhere", "Bearer k1"), 404, "not_found_error", kNotFound);
}

TEST_F(GateTest, RefusedAuthorizationValues) {
    start_with_keys({"k1", "second-key"});
    // These values show the match rules: the scheme "Bearer" is case-sensitive, exactly one space
    // follows it, and the key must equal a configured key in full, not as a prefix or extension.
    for (const std::string auth : {"Bearer ", "bearer k1", "Bearer  k1", "Bearer k", "Bearer k1k1", "k1",
                                   "Basic k1", "Bearer second", "Bearer second-key2"}) {
        SCOPED_TRACE(auth);
        expect_error(send("POST", "/v1/chat/completions", auth), 401, "authentication_error", kKeyRefused);
    }
    expect_error(send("POST", "/v1/chat/completions"), 401, "authentication_error", kKeyRefused);
    for (const std::string auth : {"Bearer k1", "Bearer second-key"}) {
        const auto r = send("POST", "/v1/chat/completions", auth);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << auth;
    }
}

// The HTTP parser drops trailing blanks of header values before the gate sees them, so the gate's own
// refusal of "Bearer k1 " is shown on a request built in process.
TEST(RequestGate, TrailingBlankAfterTheKeyIsRefused) {
    httplib::Request req;
    req.method = "GET";
    req.path = "/v1/models";
    req.headers.emplace("Authorization", "Bearer k1 ");
    httplib::Response res;
    // A true result goes with a written 401 response, meaning the gate answered the request
    // itself.
    EXPECT_TRUE(request_gate({"k1"}, req, res));
    EXPECT_EQ(res.status, 401);
}

TEST_F(GateTest, HeaderNameMatchesWithoutRegardToCase) {
    start_with_keys({"k1"});
    httplib::Headers headers{{"authorization", "Bearer k1"}};
    const auto r = client_->Get("/v1/models", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "reached /v1/models");
}

TEST_F(GateTest, MethodByPath) {
    start_with_keys({"k1"});
    struct row {
        const char* method;
        const char* path;
        int status;  // 200 = passed on to the route
    };
    // Each route is accepted with or without the "/v1" prefix. A known path with the wrong method,
    // or any method on the switch prefix shown, gets 405. A trailing slash or different case is an
    // unknown path and gets 404.
    const std::vector<row> rows = {
        {"POST", "/chat/completions", 200},
        {"POST", "/v1/chat/completions", 200},
        {"POST", "/chat/completed", 200},
        {"POST", "/v1/chat/completed", 200},
        {"POST", "/embeddings", 200},
        {"POST", "/v1/embeddings", 200},
        {"GET", "/models", 200},
        {"GET", "/v1/models", 200},
        {"GET", "/v1/chat/completions", 405},
        {"DELETE", "/v1/embeddings", 405},
        {"POST", "/v1/models", 405},
        {"GET", "/v1/models/switch/", 405},
        {"GET", "/models/switch/", 405},
        {"POST", "/v1/models/switch/abc", 405},
        {"GET", "/health/", 404},
        {"GET", "/v1/chat/completions/", 404},
        {"POST", "/V1/models", 404},
        {"GET", "/", 404},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.path);
        const auto res = send(r.method, r.path, "Bearer k1");
        if (r.status == 200) {
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 200);
            EXPECT_EQ(res->body, std::string("reached ") + r.path);
        } else if (r.status == 405) {
            expect_error(res, 405, "not_supported_error", kMethodRefused);
        } else {
            expect_error(res, 404, "not_found_error", kNotFound);
        }
        expect_cors(res);
    }
}

TEST_F(GateTest, SwitchPathPassesToTheLibrarys404) {
    start_with_keys({});
    // GET on a switch path with a name passes the gate but has no route, so the library's own
    // empty-bodied 404 is returned, still with CORS headers.
    for (const char* path : {"/v1/models/switch/abc", "/models/switch/abc"}) {
        const auto r = send("GET", path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
        EXPECT_TRUE(r->body.empty()) << r->body;
        expect_cors(r);
    }
}

TEST_F(GateTest, WithoutKeysNothingIsAsked) {
    start_with_keys({});
    // An empty key list turns the key check off entirely, so any Authorization value passes.
    // Unknown paths still get 404.
    const auto r = send("POST", "/v1/embeddings", "Bearer whatever");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    expect_error(send("GET", "/nowhere"), 404, "not_found_error", kNotFound);
}

// The gate decides a request with a body from its head, and one without in the library's pre-routing step:
// both must give the same answer for the same head, however the library reads it.
TEST_F(GateTest, HeadAndLibraryDecideAlike) {
    // The rows include percent-encoding, doubled spaces, a query and fragment, and a path starting
    // with '?', to catch differences in how the two paths parse a head.
    start_with_keys({"k1"});
    struct row {
        const char* request_line;
        const char* auth;
    } rows[] = {
        {"POST /v1/chat/completions", ""},
        {"POST /v1/chat/completions", "Bearer k1"},
        {"POST /v1/chat/completions", "Bearer k%31"},
        {"POST /v1/chat/completions", "bearer k1"},
        {"GET /v1/models", "Bearer k1"},
        {"PUT /v1/models", "Bearer k1"},
        {"POST /v1/%6Dodels", "Bearer k1"},
        {"GET  /v1/%u006Dodels  ", "Bearer k1"},
        {"POST ?/health", ""},
        {"GET /health?x=1#y", ""},
        {"OPTIONS /anything", ""},
        {"DELETE /v1/models/switch/", "Bearer k1"},
        {"POST /v1/models/switch/abc", "Bearer k1"},
        {"GET /nowhere", "Bearer k1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.request_line) + " / " + r.auth);
        // The head is sent raw over a socket so the client library cannot normalise it. It is sent
        // once with no body and once with a two-byte body.
        std::string head = std::string(r.request_line) + " HTTP/1.1\r\nHost: t\r\n";
        if (*r.auth != '\0') head += std::string("Authorization: ") + r.auth + "\r\n";
        std::optional<drovik_test::raw_response> answers[2];
        const std::string bodies[2] = {"\r\n", "Content-Length: 2\r\n\r\n{}"};
        for (int i = 0; i < 2; ++i) {
            drovik_test::raw_conn c(port_);
            c.send(head + bodies[i]);
            answers[i] = c.read_response(std::chrono::seconds(10));
            ASSERT_TRUE(answers[i]);
        }
        EXPECT_EQ(answers[0]->status, answers[1]->status);
        EXPECT_EQ(answers[0]->body, answers[1]->body);
        // CORS is checked only on the answer with a body, which the gate decides from the head.
        EXPECT_EQ(answers[1]->header("Access-Control-Allow-Origin"), "*");
    }
}

// The decision on a head alone, as the connection hub asks for it.
TEST(DecideOnHead, GateThenBodyCoding) {
    struct row {
        const char* name;
        request_head head;
        int status;  // 0: no answer from the head
        const char* message;
    } rows[] = {
        {"no body: left to the library", {"POST", "/v1/embeddings", "", false, false, false}, 0, ""},
        {"no key", {"POST", "/v1/embeddings", "", false, false, true}, 401, kKeyRefused},
        {"wrong key", {"POST", "/v1/embeddings", "Bearer k2", true, false, true}, 401, kKeyRefused},
        {"no key before coding", {"POST", "/v1/embeddings", "", false, true, true}, 401, kKeyRefused},
        {"passes", {"POST", "/v1/embeddings", "Bearer k1", true, false, true}, 0, ""},
        {"compressed",
         {"POST", "/v1/embeddings", "Bearer k1", true, true, true},
         415,
         "Request body encoding not supported, only identity is accepted."},
        {"options", {"OPTIONS", "/v1/embeddings", "", false, true, true}, 204, ""},
        {"health", {"POST", "/health", "", false, false, true}, 405, kMethodRefused},
        {"method", {"PUT", "/v1/models", "Bearer k1", true, false, true}, 405, kMethodRefused},
        {"path", {"POST", "/v2/x", "Bearer k1", true, false, true}, 404, kNotFound},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // An empty result means the head alone does not decide the request, and the request goes
        // on.
        const auto res = decide_on_head(r.head, {"k1"});
        if (r.status == 0) {
            EXPECT_FALSE(res);
            continue;
        }
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, r.status);
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
        if (r.status == 204) {
            EXPECT_TRUE(res->body.empty());
        } else {
            EXPECT_EQ(json::parse(res->body)["error"]["message"], r.message);
        }
    }
}

// What the hub sends while it gathers: a whole reply that ends the connection, or nothing.
TEST(AnswerWhileGathering, RefusalsAreWholeClosingReplies) {
    http_limits limits;
    limits.max_body_bytes = 100;
    const request_head keyed{"POST", "/v1/embeddings", "Bearer k1", true, false, true};
    const request_head unkeyed{"POST", "/v1/embeddings", "", false, false, true};
    // While the body is still arriving, or once it is complete, nothing is sent.
    EXPECT_EQ(answer_while_gathering(keyed, frame_status::NEED_MORE, {"k1"}, limits), "");
    EXPECT_EQ(answer_while_gathering(keyed, frame_status::COMPLETE, {"k1"}, limits), "");
    struct row {
        request_head head;
        frame_status status;
        std::string status_line;
        std::string message;
    } rows[] = {
        {keyed, frame_status::BODY_TOO_LARGE, "HTTP/1.1 413 Payload Too Large",
         "Request body too large, maximum is 100 bytes."},
        {unkeyed, frame_status::BODY_TOO_LARGE, "HTTP/1.1 401 Unauthorized", kKeyRefused},
        {unkeyed, frame_status::BAD_FRAMING, "HTTP/1.1 400 Bad Request", "Malformed request body framing."},
        {{}, frame_status::BAD_HEAD, "HTTP/1.1 400 Bad Request", "Malformed request head."},
        {{},
         frame_status::LINE_TOO_LONG,
         "HTTP/1.1 414 URI Too Long",
         "Request line too long, maximum is 8192 bytes."},
        {{},
         frame_status::HEAD_TOO_LARGE,
         "HTTP/1.1 431 Request Header Fields Too Large",
         "Request header fields too large, maximum is 16384 bytes, 8192 per line."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.status_line);
        const std::string reply = answer_while_gathering(r.head, r.status, {"k1"}, limits);
        const size_t head_end = reply.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        // The head keeps the CRLF of its last header line, so the "\r\nName: value\r\n" searches
        // also find a header that comes last. The body starts after the four-byte blank-line
        // separator.
        const std::string head = reply.substr(0, head_end + 2);
        const std::string body = reply.substr(head_end + 4);
        EXPECT_EQ(head.substr(0, head.find("\r\n")), r.status_line);
        EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos);
        EXPECT_NE(head.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos);
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
                  std::string::npos);
        EXPECT_EQ(json::parse(body)["error"]["message"], r.message);
    }
}

TEST(HttpFront, ThrowingHandlerIsAnsweredWithAServerError) {
    common_params p;
    // An exception from a route handler is turned into a 500 "server_error" whose message is the
    // exception's text.
    std::vector<route_entry> routes{{"GET", "/v1/models", [](const httplib::Request&, httplib::Response&) {
                                         throw std::runtime_error("handler failed");
                                     }}};
    http_front front(p, std::move(routes));
    const int port = front.bind_loopback_any_port();
    ASSERT_GT(port, 0);
    front.start();
    httplib::Client c("127.0.0.1", port);
    expect_error(c.Get("/v1/models"), 500, "server_error", "handler failed");
}

TEST(ApiKeyMatches, Cases) {
    const std::vector<std::string> keys = {"alpha", "beta-key"};
    EXPECT_TRUE(api_key_matches("alpha", keys));
    EXPECT_TRUE(api_key_matches("beta-key", keys));
    for (const char* other : {"", "alph", "alphaa", "Alpha", "beta", "beta-keyX"}) {
        EXPECT_FALSE(api_key_matches(other, keys)) << other;
    }
    // A string_view of length 6 that ends in a NUL does not match "alpha", so the comparison uses
    // the full length and does not stop at the NUL.
    EXPECT_FALSE(api_key_matches(std::string_view("alpha\0", 6), keys));
    // With no keys configured, nothing matches.
    EXPECT_FALSE(api_key_matches("alpha", {}));
}

// A listening socket on 127.0.0.1 with SO_REUSEPORT set, as the library's default options make it.
int listen_with_reuseport() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) return -1;
    return fd;
}

int port_of(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    // The port chosen by the kernel is read back with getsockname and converted from network byte
    // order.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

TEST(HttpFront, PortInUseFailsToBindEvenWhenTheOccupantSharesPorts) {
    const int fd = listen_with_reuseport();
    ASSERT_GE(fd, 0);
    common_params p;
    p.port = port_of(fd);
    p.hostname = "127.0.0.1";
    http_front front(p, {});
    // Binding must fail even though the occupying socket allows port sharing, so two servers never
    // share one port.
    EXPECT_FALSE(front.bind());
    EXPECT_EQ(p.hostname, "0.0.0.0");
    EXPECT_EQ(front.bind_error_text(), std::strerror(EADDRINUSE));
    ::close(fd);
}

// True when a plain socket (no address sharing) can bind 127.0.0.1:port.
bool port_is_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

TEST(HttpFront, ThreadsDefaultToThreeAndStopIsSafeInAnyState) {
    common_params p;
    int unstarted_port = -1;
    {
        http_front front(p, {});
        // Constructing the front fills in 3 HTTP threads in the caller's params when none were
        // set. An explicit 5 is kept, as shown below.
        EXPECT_EQ(p.http_threads, 3);
        front.stop();  // never started: nothing to do
        unstarted_port = front.bind_loopback_any_port();
        ASSERT_GT(unstarted_port, 0);
        EXPECT_FALSE(port_is_free(unstarted_port));
    }
    // Destroying a bound but unstarted front releases its port, so a plain socket can bind it
    // again.
    EXPECT_TRUE(port_is_free(unstarted_port));  // a front destroyed before start releases its socket
    p.http_threads = 5;
    http_front front(p, {});
    EXPECT_EQ(p.http_threads, 5);
    const int port = front.bind_loopback_any_port();
    ASSERT_GT(port, 0);
    front.start();
    EXPECT_TRUE(front.is_running());
    front.stop();
    // A second stop and a later join are harmless. After them the port no longer accepts
    // connections, and the one-second connection timeout keeps the final Get short.
    front.stop();
    front.join();
    EXPECT_FALSE(front.is_running());
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1, 0);
    EXPECT_FALSE(c.Get("/health"));
}

}  // namespace
}  // namespace zelmot::drovik::gate_test
