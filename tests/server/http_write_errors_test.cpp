// A reply whose writing throws (a content provider, the library's own write path out of memory) ends its
// connection only: the server goes on answering, and its log says why the connection ended.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/common_params.h"
#include "support/forked_call.h"
#include "support/raw_http.h"
#include "svr/svr_http.h"

namespace zelmot::drovik::http_write_errors_test {
namespace {

using namespace std::chrono_literals;
using drovik_test::raw_conn;

// /health answers; each other route writes a streamed reply whose provider throws after a first piece.
std::vector<route_entry> throwing_routes() {
    auto health = [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
    };
    auto out_of_memory = [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream",
                                         [](size_t offset, httplib::DataSink& sink) -> bool {
                                             if (offset == 0) return sink.write("data: 1\n\n", 9);
                                             throw std::bad_alloc();
                                         });
    };
    auto other = [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink&) -> bool {
            throw std::runtime_error("provider failed");
        });
    };
    return {
        {"GET", "/health", health}, {"GET", "/v1/models", out_of_memory}, {"POST", "/v1/embeddings", other}};
}

// Before: the exception left the worker thread and ended the whole process.
TEST(HttpWriteErrors, ExceptionWhileWritingClosesOnlyItsConnection) {
    const auto run = drovik_test::forked_call(
        [] {
            common_params params;
            http_limits limits;
            limits.max_body_bytes = 1024;
            http_front front(params, throwing_routes(), limits);
            const int port = front.bind_loopback_any_port();
            ASSERT_GT(port, 0);
            front.start();
            for (const std::string request :
                 {"GET /v1/models HTTP/1.1\r\n\r\n",
                  "POST /v1/embeddings HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"}) {
                for (int i = 0; i < 4; ++i) {  // more than there are request workers
                    raw_conn c(port);
                    c.send(request + "GET /health HTTP/1.1\r\n\r\n");
                    EXPECT_TRUE(c.wait_closed(10s)) << request;
                }
            }
            raw_conn after(port);
            after.send("GET /health HTTP/1.1\r\n\r\n");
            const auto reply = after.read_response(10s);
            ASSERT_TRUE(reply) << "the server no longer answers";
            EXPECT_EQ(reply->body, "ok");
        },
        60s);
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("connection closed, its reply failed: std::bad_alloc"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("connection closed, its reply failed: provider failed"), std::string::npos)
        << run.out;
}

}  // namespace
}  // namespace zelmot::drovik::http_write_errors_test
