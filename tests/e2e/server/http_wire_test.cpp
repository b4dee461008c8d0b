// The built launcher `api` on the wire: byte ranges that no route serves, head lines that would let the
// front and the library read a request differently, pipelined requests before a half-close, and
// multipart bodies past the library's part count.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_server.h"
#include "support/api_work_folder.h"
#include "support/paths.h"
#include "support/raw_http.h"

namespace http_wire_test {

namespace {

using namespace std::chrono_literals;
using drovik_test::raw_conn;

const std::string kModelCfg = drovik_test::source_dir() + "/examples/models/standin-echo-llm/model_cfg.json";

// One `api` serving the stand-in echo model, without keys, on a free loopback port.
class HttpWireE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        const int port = drovik_test::free_loopback_port();
        ASSERT_GT(port, 0);
        folder_.write(
            "api_cfg.json",
            drovik_test::api_cfg_text({.port = port, .work_folder = folder_.dir(), .cfg_path = kModelCfg}));
        api_ = std::make_unique<drovik_test::api_server>(port, folder_.dir(), folder_.config());
        ASSERT_TRUE(api_->ready());
    }

    int port() const { return api_->port(); }

    drovik_test::api_work_folder folder_;
    std::unique_ptr<drovik_test::api_server> api_;
};

std::string chat_body(const std::string& model, bool stream) {
    return nlohmann::json{
        {"model", model}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}
        .dump();
}

// ---- byte ranges ------------------------------------------------------------------------------------

// The same request with and without a Range header: the reply must be the same whole reply.
TEST_F(HttpWireE2E, EveryRouteIgnoresRangeAndAnswersWhole) {
    struct row {
        const char* name;
        std::string method;
        std::string path;
        std::string body;
        std::string range;
    } rows[] = {
        {"suffix range on /health", "GET", "/health", "", "bytes=-5"},
        {"unreadable range on /health", "GET", "/health", "", "bytes=x"},
        {"range past the end", "GET", "/v1/models", "", "bytes=100000-"},
        {"two ranges on an error reply", "POST", "/v1/chat/completions", chat_body("xyz", false),
         "bytes=0-3,5-8"},
    };
    auto client = api_->client();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        httplib::Request plain;
        plain.method = r.method;
        plain.path = r.path;
        plain.body = r.body;
        if (!r.body.empty()) plain.set_header("Content-Type", "application/json");
        const auto whole = client->send(plain);
        ASSERT_TRUE(whole);
        httplib::Request ranged = plain;
        ranged.set_header("Range", r.range);
        const auto reply = client->send(ranged);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, whole->status);
        EXPECT_EQ(reply->get_header_value("Content-Type"), whole->get_header_value("Content-Type"));
        EXPECT_FALSE(reply->has_header("Content-Range"));
        if (r.path != "/health") {
            EXPECT_EQ(reply->body, whole->body);
        }
        EXPECT_EQ(nlohmann::json::accept(reply->body), true) << reply->body;
    }
}

TEST_F(HttpWireE2E, StreamedChatWithTwoRangesIsOneWholeEventStream) {
    auto client = api_->client();
    const auto reply = client->Post("/v1/chat/completions", {{"Range", "bytes=0-3,5-8"}},
                                    chat_body("m1", true), "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(reply->body.rfind("data: {", 0), 0u) << reply->body.substr(0, 200);
    EXPECT_NE(reply->body.find("data: [DONE]"), std::string::npos);
}

// Each range of a multipart reply was one more copy of the whole reply, built in memory: a small request
// could make one as large as the server's memory. Several Range lines, in any case, change nothing either.
TEST_F(HttpWireE2E, ManyRangesDoNotMultiplyAnErrorReply) {
    const std::string body = chat_body(std::string(10000, 'q'), false);
    std::string ranges = "bytes=0-";
    for (int i = 1; i < 2000; ++i) ranges += ",0-";
    raw_conn plain(port());
    plain.send(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto whole = plain.read_response(10s);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 400);
    for (const std::string& lines :
         std::vector<std::string>{"Range: " + ranges + "\r\n", "range: bytes=0-0\r\nRange: bytes=1-1\r\n"}) {
        raw_conn c(port());
        c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" + lines +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        const auto reply = c.read_response(30s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400);
        EXPECT_EQ(reply->body.size(), whole->body.size());
        EXPECT_TRUE(reply->body == whole->body);
        EXPECT_EQ(reply->header("Content-Range"), "");
    }
}

// ---- head lines -------------------------------------------------------------------------------------

std::string refusal_body(const std::string& message) {
    return R"({"error":{"message":")" + message +
           R"(","type":"invalid_request_error","code":null,"param":null}})";
}

// Each head would be read one way by the front and another by the library (or by a proxy before them):
// the body taken for the next request, a header lost. Each is refused and the connection ends; what
// follows on the connection, a request the body hides, is never answered.
TEST_F(HttpWireE2E, AmbiguousHeadLinesAreRefusedAndTheConnectionEnds) {
    const std::string hidden = "GET /v1/models/switch/x HTTP/1.1\r\nHost: t\r\n\r\n";
    const std::string length = std::to_string(hidden.size());
    const std::string bad_head = refusal_body("Malformed request head.");
    const std::string bad_framing = refusal_body("Malformed request body framing.");
    struct row {
        const char* name;
        std::string head_lines;
        std::string body;
    } rows[] = {
        {"empty Content-Length", "Content-Length:\r\n", bad_framing},
        {"blank Content-Length", "Content-Length:  \t\r\n", bad_framing},
        {"blank before the colon", "Content-Length : " + length + "\r\n", bad_head},
        {"tab before the colon", "Content-Length\t: " + length + "\r\n", bad_head},
        {"blank before another header's colon", "X-Note : 1\r\nContent-Length: " + length + "\r\n", bad_head},
        {"bare CR inside a value", "X-Note: a\rb\r\nContent-Length: " + length + "\r\n", bad_head},
        {"bare CR ending a value", "X-Note: a\r\r\nContent-Length: " + length + "\r\n", bad_head},
        {"NUL inside a value", std::string("X-Note: a\0b\r\n", 13) + "Content-Length: " + length + "\r\n",
         bad_head},
        {"NUL inside a name", std::string("X-\0Note: a\r\n", 12) + "Content-Length: " + length + "\r\n",
         bad_head},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        raw_conn c(port());
        c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\n" + r.head_lines + "\r\n" + hidden);
        const auto reply = c.read_response(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400);
        EXPECT_EQ(reply->body, r.body);
        EXPECT_EQ(reply->header("Connection"), "close");
        EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
        EXPECT_FALSE(c.read_response(3s)) << "the hidden request was answered";
        EXPECT_TRUE(c.wait_closed(10s));
    }
}

// "close" among the connection's options ends the connection after the reply, however it is written.
TEST_F(HttpWireE2E, CloseAmongConnectionOptionsEndsTheConnection) {
    for (const std::string lines :
         {"Connection: keep-alive, close\r\n", "Connection: Close\r\n", "Connection: close , keep-alive\r\n",
          "Connection: keep-alive\r\nConnection: close\r\n"}) {
        SCOPED_TRACE(lines);
        raw_conn c(port());
        c.send("GET /health HTTP/1.1\r\nHost: t\r\n" + lines + "\r\nGET /health HTTP/1.1\r\nHost: t\r\n\r\n");
        const auto reply = c.read_response(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->header("Connection"), "close");
        EXPECT_FALSE(c.read_response(3s)) << "a second request was answered";
        EXPECT_TRUE(c.wait_closed(10s));
    }
    // Options that merely contain the letters keep the connection.
    raw_conn kept(port());
    kept.send(
        "GET /health HTTP/1.1\r\nHost: t\r\nConnection: keep-alive, closed\r\n\r\n"
        "GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    for (int i = 0; i < 2; ++i) {
        const auto reply = kept.read_response(10s);
        ASSERT_TRUE(reply) << "request " << i;
        EXPECT_EQ(reply->status, 200);
    }
}

// ---- pipelining and the client's half-close ---------------------------------------------------------

// Requests for /health padded with header lines so that `count` of them fill exactly `total` bytes.
std::string padded_healths(size_t count, size_t total) {
    const std::string head = "GET /health HTTP/1.1\r\nHost: t\r\n";
    std::string out;
    size_t left = total - count * (head.size() + 2);
    for (size_t i = 0; i < count; ++i) {
        out += head;
        // Lines of 9 bytes and more ("X-Pad: " and CRLF around the padding), each within the line bound.
        for (size_t share = i + 1 == count ? left : left / count; share > 0;) {
            const size_t line = share <= 8000 ? share : 4000;
            out += "X-Pad: " + std::string(line - 9, 'a') + "\r\n";
            share -= line;
            left -= line;
        }
        out += "\r\n";
    }
    return out;
}

// A read that filled the buffer exactly saw the close at once, and the requests behind the first were
// dropped unanswered. Every whole request that came before the close is answered.
TEST_F(HttpWireE2E, PipelinedRequestsBeforeAHalfCloseAreAllAnswered) {
    struct row {
        size_t count;
        size_t total;
    } rows[] = {{2, 16 * 1024}, {3, 16 * 1024}, {2, 16 * 1024 - 1}, {2, 16 * 1024 + 1}, {3, 600}};
    for (const auto& r : rows) {
        const std::string requests = padded_healths(r.count, r.total);
        ASSERT_EQ(requests.size(), r.total);
        for (int attempt = 0; attempt < 10; ++attempt) {
            SCOPED_TRACE(std::to_string(r.count) + " requests in " + std::to_string(r.total) +
                         " bytes, attempt " + std::to_string(attempt));
            raw_conn c(port());
            c.send(requests);
            c.shutdown_write();
            for (size_t i = 0; i < r.count; ++i) {
                const auto reply = c.read_response(10s);
                ASSERT_TRUE(reply) << "request " << i << " got no reply";
                EXPECT_EQ(reply->status, 200);
            }
            EXPECT_TRUE(c.wait_closed(10s));
        }
    }
}

// ---- multipart bodies -------------------------------------------------------------------------------

std::string multipart_chat(size_t parts) {
    std::string body;
    for (size_t i = 0; i < parts; ++i) {
        body += "--bnd\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nx\r\n";
    }
    body += "--bnd--\r\n";
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; "
           "boundary=bnd\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(HttpWireE2E, MultipartBodyPastThePartBoundIsRefusedAsSuch) {
    raw_conn over(port());
    over.send(multipart_chat(1025));
    const auto refused = over.read_response(10s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, refusal_body("Multipart body has too many parts."));
    // The gate has run on this request: its CORS headers are not given twice (a browser refuses "*, *").
    for (const char* name : {"Access-Control-Allow-Origin: *\r\n",
                             "Access-Control-Allow-Methods: ", "Access-Control-Allow-Headers: "}) {
        const size_t first = refused->head.find(name);
        EXPECT_NE(first, std::string::npos) << name;
        EXPECT_EQ(refused->head.find(name, first + 1), std::string::npos) << name << " twice";
    }
    // At the bound the body reaches the handler, which finds no JSON in it.
    raw_conn at(port());
    at.send(multipart_chat(1024));
    const auto handled = at.read_response(10s);
    ASSERT_TRUE(handled);
    EXPECT_EQ(handled->status, 400);
    EXPECT_EQ(handled->body, refusal_body("no valid json data found."));
}

}  // namespace

}  // namespace http_wire_test
