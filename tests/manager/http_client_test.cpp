// The JSON client and downloads against a loopback cpp-httplib fake: envelope rules, retries, downloads
// with progress, failed copies, links in the target path, TLS verification and what the log shows.
#include "pkg/http_util/http_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "pkg/http_util/transfer.h"
#include "pkg/logger/logger.h"
#include "support/capture_fd.h"
#include "support/hostile_peer.h"
#include "support/loopback_http.h"
#include "support/scoped_env.h"
#include "support/self_signed_tls.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace http_client_test {

namespace fs = std::filesystem;
using drovik_test::LoopbackHttp;
using drovik_test::readAll;
using drovik_test::ScopedEnv;
using drovik_test::TempDir;
using namespace std::chrono_literals;

namespace {

// Counts overlapping matches as well, because each search restarts one character after the last
// hit: "aa" in "aaa" counts 2. The retry test compares counts taken before and after a request, so
// log entries written by earlier tests do not matter.
size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Builds n bytes that cycle through 'a' to 'z', so byte 27 is 'b'. Because the content depends on
// position, a short, shifted or repeated write makes the comparison with the downloaded file fail.
std::string payload(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

TEST(HttpClient, BuildURL) {
    struct Case {
        std::string base, path, want;
    };
    const Case cases[] = {
        {"http://h/base/", "/api/v1/x/", "http://h/base/api/v1/x"},
        {"http://h/base", "api", "http://h/base/api"},
        {"http://h", "//a//", "http://h/a"},
        {"", "/as/is/", "/as/is/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http_util::HTTP().BaseURL(c.base).buildURL(c.path), c.want) << c.base << c.path;
}

// The JSON body's "code" member decides success, whatever the HTTP status. A 500 reply that
// carries code 200 counts as a success. A missing code gives 0 and no error. A body that is not an
// object, or whose code is not a number, becomes a decode error.
TEST(HttpClient, EnvelopeTakesTheBodysCodeNotTheHttpStatus) {
    auto srv = std::make_unique<httplib::Server>();
    // Each call registers a GET route with a fixed status and body. It captures srv by reference,
    // so every route must be added before srv is moved into the fake below.
    auto reply = [&srv](const std::string& route, int status, std::string body) {
        srv->Get(route, [status, body](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        });
    };
    reply("/ok", 200, R"({"code":200,"message":"ok","data":{"n":1,"list":[1,"a"]}})");
    reply("/refused", 200, R"({"code":4003,"message":"denied"})");
    reply("/status500", 500, R"({"code":200,"message":"fine"})");
    reply("/folded", 200, R"({"Code":201,"MESSAGE":"m","Headers":{"X-A":["1","2"]}})");
    reply("/nocode", 200, R"({"message":"no code"})");
    reply("/null", 200, "null");
    reply("/html", 200, "<html>down</html>");
    reply("/errmember", 200, R"({"code":200,"error":"boom"})");
    reply("/textcode", 200, R"({"code":"200"})");
    reply("/array", 200, R"([1,2])");
    // Copying or printing a parsed value recurses once per level: a hostile reply 130,000 deep (260 KB)
    // must be refused, an ordinary nesting kept.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    reply("/deep", 200, R"({"code":200,"data":)" + nested(130000) + "}");
    // Fifty levels of nesting sit well inside the accepted depth and must decode like any other
    // data.
    reply("/nested", 200, R"({"code":200,"data":)" + nested(50) + "}");
    // The fake takes ownership of the server, so no route can be added after this line.
    LoopbackHttp fake(std::move(srv));

    struct Case {
        std::string route;
        int64_t code;
        bool success;
        std::string msg;
        bool decodeError;
    };
    // The decodeError column separates replies that decoded but lacked an envelope from replies
    // that could not be decoded at all. For example, "/nocode" gives code 0 with no error, while
    // "/textcode" gives code 0 with an unmarshal error. A body with an "error" member counts as
    // undecodable even when its code is 200.
    const Case cases[] = {
        {"/ok", 200, true, "ok", false},
        {"/refused", 4003, false, "denied", false},
        {"/status500", 200, true, "fine", false},
        {"/folded", 201, true, "m", false},
        {"/nocode", 0, false, "no code", false},
        {"/null", 0, false, "", false},
        {"/html", 0, false, "", true},
        {"/errmember", 0, false, "", true},
        {"/textcode", 0, false, "", true},
        {"/array", 0, false, "", true},
        {"/deep", 0, false, "", true},
        {"/nested", 200, true, "", false},
    };
    for (const auto& c : cases) {
        // Each case uses a fresh client, so no base URL or header state carries over from one
        // route to the next.
        auto r = http_util::HTTP().BaseURL(fake.url()).Get(c.route);
        EXPECT_EQ(r.Code, c.code) << c.route;
        EXPECT_EQ(r.IsSuccess(), c.success) << c.route;
        EXPECT_EQ(r.Msg, c.msg) << c.route;
        if (c.decodeError) {
            EXPECT_TRUE(r.Error.Message().starts_with("failed to unmarshal response body: "))
                << c.route << r.Error.Message();
        } else {
            EXPECT_FALSE(r.Error.Failed()) << c.route << ": " << r.Error.Message();
        }
    }
    // Data keeps the decoded "data" member as JSON, so mixed arrays such as [1,"a"] keep their
    // element types.
    auto ok = http_util::HTTP().BaseURL(fake.url()).Get("/ok");
    EXPECT_EQ(ok.Data["n"], 1);
    EXPECT_EQ(ok.Data["list"][1], "a");
    auto folded = http_util::HTTP().BaseURL(fake.url()).Get("/folded");
    // The body's "Headers" member is matched regardless of case, like "Code" and "MESSAGE", and is
    // read as lists of strings per name.
    EXPECT_EQ(folded.Headers["X-A"], (std::vector<std::string>{"1", "2"}));
}

// A transport failure leaves Code at 0 and prefixes the error with the method and the quoted URL.
// The handler sleeps 1500 ms against a 200 ms limit, so the time limit always fires first.
TEST(HttpClient, TransportFailureAndTimeLimit) {
    auto srv = std::make_unique<httplib::Server>();
    srv->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(1500ms);
        res.set_content(R"({"code":200})", "application/json");
    });
    LoopbackHttp fake(std::move(srv));

    auto slow = http_util::HTTP().BaseURL(fake.url()).Timeout(200ms).Get("/slow");
    EXPECT_TRUE(slow.Error.Message().starts_with("request failed: Get \"" + fake.url() + "/slow\": "))
        << slow.Error.Message();
    EXPECT_EQ(slow.Code, 0);

    // A port nobody listens on: the fake's port once it has gone.
    int deadPort;
    {
        // When this scope closes, the fake is destroyed. Its port is then reused below as one that
        // nothing listens on.
        LoopbackHttp gone;
        deadPort = gone.port();
    }
    auto refused = http_util::HTTP().Get("http://127.0.0.1:" + std::to_string(deadPort) + "/x");
    EXPECT_TRUE(refused.Error.Message().starts_with("request failed: ")) << refused.Error.Message();
    EXPECT_EQ(refused.Code, 0);
}

// A JSON body is sent compactly with an application/json type. A std::string body is sent as is,
// with no Content-Type. A nullptr body sends nothing, but any type set by hand is still sent.
// Redirects are followed to the final reply.
TEST(HttpClient, SendsBodiesAndHeadersAsSet) {
    // The handler runs on the server's thread while the test reads seen, so every access goes
    // through mu.
    std::mutex mu;
    std::vector<httplib::Request> seen;
    auto srv = std::make_unique<httplib::Server>();
    srv->Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(req);
        res.set_content(R"({"code":200})", "application/json");
    });
    srv->Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target"); });
    srv->Get("/target", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"code":299,"message":"arrived"})", "application/json");
    });
    LoopbackHttp fake(std::move(srv));

    auto json = http_util::HTTP()
                    .BaseURL(fake.url())
                    .BearerToken("tok")
                    .Post("/echo", nlohmann::ordered_json{{"name", "kb"}});
    auto raw = http_util::HTTP().BaseURL(fake.url()).Post("/echo", std::string("plain bytes"));
    auto none = http_util::HTTP().BaseURL(fake.url()).ContentType("text/x-mine").Post("/echo", nullptr);
    // Asserting here stops the indexing below from running when a request failed and seen is
    // shorter than expected.
    ASSERT_FALSE(json.Error.Failed() || raw.Error.Failed() || none.Error.Failed());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].body, R"({"name":"kb"})");
    EXPECT_EQ(seen[0].get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].get_header_value("Authorization"), "Bearer tok");
    EXPECT_EQ(seen[1].body, "plain bytes");
    EXPECT_FALSE(seen[1].has_header("Content-Type"));  // no form type slipped in by the transport
    EXPECT_FALSE(seen[1].has_header("Authorization"));
    EXPECT_EQ(seen[2].body, "");
    EXPECT_EQ(seen[2].get_header_value("Content-Type"), "text/x-mine");

    auto moved = http_util::HTTP().BaseURL(fake.url()).Get("/moved");
    // Code 299 and "arrived" come only from /target, which proves the redirect was followed and
    // the final body was decoded.
    EXPECT_EQ(moved.Code, 299);
    EXPECT_EQ(moved.Msg, "arrived");
}

// Do returns the exchange without envelope decoding. A non-JSON 500 reply is not an error, and the
// status line and body are kept verbatim. A plain GET asks for gzip, but a request carrying a
// Range header sends no Accept-Encoding at all.
TEST(HttpClient, RawExchangeKeepsStatusLineAndBodyAndNeverAsksARangeCompressed) {
    std::mutex mu;
    std::vector<std::string> encodings;
    auto srv = std::make_unique<httplib::Server>();
    srv->Post("/broken", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("not json at all", "text/plain");
    });
    srv->Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu);
        // "-" records a request that had no Accept-Encoding header, so the expected vector below
        // can show its absence.
        encodings.push_back(req.has_header("Accept-Encoding") ? req.get_header_value("Accept-Encoding")
                                                              : "-");
        res.set_content("data", "application/octet-stream");
    });
    LoopbackHttp fake(std::move(srv));

    auto broken =
        http_util::HTTP().BaseURL(fake.url()).Do("POST", "/broken", nlohmann::ordered_json{{"a", 1}});
    EXPECT_FALSE(broken.Error.Failed()) << broken.Error.Message();
    EXPECT_EQ(broken.Status, 500);
    EXPECT_EQ(broken.StatusText, "500 Internal Server Error");
    EXPECT_EQ(broken.Body, "not json at all");

    EXPECT_FALSE(http_util::HTTP().BaseURL(fake.url()).Do("GET", "/file", nullptr).Error.Failed());
    // The header name is given in lower case, so the Range check must ignore case in order to drop
    // Accept-Encoding.
    EXPECT_FALSE(http_util::HTTP()
                     .BaseURL(fake.url())
                     .Header("range", "bytes=2-")
                     .Do("GET", "/file", nullptr)
                     .Error.Failed());
    // The order follows the requests: the plain GET first, then the ranged one.
    EXPECT_EQ(encodings, (std::vector<std::string>{"gzip", "-"}));

    // For Do, a connection failure is reported as the Send stage, and its message lacks the
    // "request failed: " prefix that Get adds.
    auto refused = http_util::HTTP().Do("GET", "http://127.0.0.1:1/x", nullptr);
    EXPECT_EQ(refused.Failed, http_util::RawResponse::Stage::Send);
    EXPECT_TRUE(refused.Error.Message().starts_with("Get \"http://127.0.0.1:1/x\": "))
        << refused.Error.Message();
}

// The scheme is lower-cased, while the host keeps its case and its port. EscapedPath keeps percent
// escapes and dot segments, and Path decodes them, including %2F to '/'. Query and fragment are
// dropped, and an empty path becomes "/".
TEST(HttpClient, ParseURL) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        const char* escaped;
        const char* path;
    };
    const Case cases[] = {
        {"HTTP://Example.COM:8080/a%20b/../c.zip?x=1#f", "http", "Example.COM:8080", "/a%20b/../c.zip",
         "/a b/../c.zip"},
        {"https://h", "https", "h", "/", "/"},
        {"http://[::1]:9/x%2Fy", "http", "[::1]:9", "/x%2Fy", "/x/y"},
        {"file:///etc/passwd", "file", "", "/etc/passwd", "/etc/passwd"},
    };
    for (const auto& c : cases) {
        auto p = http_util::ParseURL(c.url);
        ASSERT_TRUE(p.Ok()) << c.url << ": " << p.Err().Message();
        EXPECT_EQ(p->Scheme, c.scheme) << c.url;
        EXPECT_EQ(p->Host, c.host) << c.url;
        EXPECT_EQ(p->EscapedPath, c.escaped) << c.url;
        EXPECT_EQ(p->Path, c.path) << c.url;
    }
    // No scheme, a raw space, or a non-numeric port each yield an error whose message starts with
    // parse and the quoted input.
    for (const char* bad : {"example.com/x", "http://h/a b", "http://h:port/"})
        EXPECT_TRUE(http_util::ParseURL(bad).Err().Message().starts_with("parse \"")) << bad;
    // libcurl would take the first path element for a host: there is none.
    for (const char* hostless : {"http:///file/x.zip", "http:/file/x.zip", "https:////h/x"}) {
        // Either outcome is accepted: a parse error, or a result with an empty host. What must not
        // happen is the first path element being taken as the host.
        auto p = http_util::ParseURL(hostless);
        EXPECT_TRUE(!p.Ok() || p->Host.empty()) << hostless;
    }
}

// Space, '/', '?', '#' and '%' are escaped, while letters, digits and '-', '_', '.', '~' pass
// through unchanged.
TEST(HttpClient, PathEscape) {
    EXPECT_EQ(http_util::PathEscape("a b/c?d#e%f"), "a%20b%2Fc%3Fd%23e%25f");
    EXPECT_EQ(http_util::PathEscape("Tesla-2_v1.0~x"), "Tesla-2_v1.0~x");
}

// A header value holding CR, LF or NUL fails before any byte is sent, so the handler's counter
// must stay at 0. A tab is allowed.
TEST(HttpClient, HeaderValuesWithLineBreaksOrNulAreNeverSent) {
    std::atomic<int> seen{0};
    auto srv = std::make_unique<httplib::Server>();
    srv->Get("/x", [&seen](const httplib::Request&, httplib::Response& res) {
        ++seen;
        res.set_content(R"({"code":200})", "application/json");
    });
    LoopbackHttp fake(std::move(srv));
    // The NUL case is built with an explicit length of 15: 't', the NUL and the 13 characters
    // after it. Without that length, the string would end at the NUL.
    for (const std::string& value : {std::string("t\r\nX-Injected: 1"), std::string("t\rX-Injected: 1"),
                                     std::string("t\nX-Injected: 1"), std::string("t\0X-Injected: 1", 15)}) {
        // A full URL with no BaseURL is used here, so the error message contains the URL exactly
        // as passed.
        auto resp = http_util::HTTP().BearerToken(value).Get(fake.url() + "/x");
        EXPECT_EQ(resp.Error.Message(), "request failed: Get \"" + fake.url() +
                                            "/x\": invalid header field value for \"Authorization\"");
    }
    EXPECT_EQ(seen, 0);
    // A tab inside a value is accepted and the request goes through, unlike CR, LF or NUL.
    EXPECT_EQ(http_util::HTTP().BearerToken("t\tok").Get(fake.url() + "/x").Code, 200);
}

// Shortens the limits for one test and puts the standing ones back.
class ShortLimits {
  public:
    // The current process-wide limits are saved before new ones are set, so the destructor
    // restores them. Without this, the short values would carry over into later tests.
    explicit ShortLimits(http_util::TransferLimits l) : saved_(http_util::Limits()) {
        http_util::SetLimits(l);
    }
    ~ShortLimits() { http_util::SetLimits(saved_); }

  private:
    http_util::TransferLimits saved_;
};

TEST(HttpClient, APeerThatNeverConnectsOrStallsEndsTheExchangeWithoutATimeLimit) {
    // The last value is the body size cap, as the 1000-byte case further down shows. The two time
    // values are kept short so that the stall and connect limits end each exchange within seconds.
    ShortLimits limits({1s, 1s, 1 << 10});
    // The peers give up after a while of their own, so that the test fails rather than hangs when the
    // client's stall limit is gone.
    drovik_test::hostile_peer silent([](drovik_test::hostile_peer::conn& c) { c.hold(15s); });
    // NoTimeout removes the overall time limit, so only the stall limit can end this exchange. It
    // does so with "Operation too slow".
    auto stalled = http_util::HTTP().NoTimeout().Get(silent.url("/x"));
    EXPECT_TRUE(stalled.Error.Message().starts_with("request failed: Get \"" + silent.url("/x") +
                                                    "\": Operation too slow"))
        << stalled.Error.Message();

    drovik_test::hostile_peer midway([](drovik_test::hostile_peer::conn& c) {
        // Headers promise 100 bytes but only "{" follows, so the failure comes while the body is
        // being read, not while the request is being sent.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
        c.hold(15s);
    });
    auto cut = http_util::HTTP().NoTimeout().Get(midway.url("/x"));
    EXPECT_TRUE(cut.Error.Message().starts_with("failed to read response body: ")) << cut.Error.Message();
    EXPECT_NE(cut.Error.Message().find("Operation too slow"), std::string::npos) << cut.Error.Message();

    // A listener whose queue is full drops new connections' SYNs: the connect time-out ends the wait.
    int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port, and getsockname reads the chosen port back into
    // addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // A backlog of 0 gives the smallest accept queue, so the few connects below fill it without
    // accept ever being called.
    ASSERT_EQ(::listen(full, 0), 0);
    ASSERT_EQ(::getsockname(full, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::vector<int> queued;
    // The sockets are non-blocking, so each connect returns at once instead of waiting for a
    // handshake. Their return values are not checked for that reason.
    for (int i = 0; i < 4; ++i) {
        int q = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(q, reinterpret_cast<sockaddr*>(&addr), len);
        queued.push_back(q);
    }
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
    auto never = http_util::HTTP().NoTimeout().Get(url);
    EXPECT_TRUE(never.Error.Message().starts_with("request failed: Get \"" + url + "\": "))
        << never.Error.Message();
    EXPECT_NE(never.Error.Message().find("Timeout was reached"), std::string::npos) << never.Error.Message();
    // The queued sockets are closed only after the request, so the queue stays full for the whole
    // wait.
    for (int q : queued) ::close(q);
    ::close(full);
}

// The cap applies to bytes after content decoding. A small gzip body that expands past 1000 bytes
// is refused just like a plain body that is too long.
TEST(HttpClient, RepliesAreBoundedAfterTheirDecoding) {
    ShortLimits limits({30s, 60s, 1000});
    // The wrapper takes 25 bytes (23 before the a's and 2 after them), so 975 a's make exactly
    // 1000, the largest size accepted. "/over" adds one byte and reaches 1001.
    const std::string fits = R"({"code":200,"message":")" + std::string(1000 - 25, 'a') + R"("})";
    ASSERT_EQ(fits.size(), 1000u);
    const std::string bomb =
        drovik_test::hostile_peer::gzipBomb(R"({"code":200,"message":")", 1 << 20, 'a', R"("})");
    drovik_test::hostile_peer peer([&](drovik_test::hostile_peer::conn& c) {
        if (c.target() == "/fits") c.reply("200 OK", fits);
        if (c.target() == "/over") c.reply("200 OK", fits + " ");
        if (c.target() == "/bomb") c.reply("200 OK", bomb, "Content-Encoding: gzip\r\n");
    });
    EXPECT_EQ(http_util::HTTP().Get(peer.url("/fits")).Code, 200);
    for (const char* path : {"/over", "/bomb"}) {
        auto resp = http_util::HTTP().Get(peer.url(path));
        EXPECT_EQ(resp.Error.Message(), "failed to read response body: response body exceeds 1000 bytes")
            << path;
        // Do also stops at the cap. It reports the ReadBody stage and keeps exactly the first 1000
        // bytes.
        auto raw = http_util::HTTP().Do("GET", peer.url(path), {});
        EXPECT_EQ(raw.Failed, http_util::RawResponse::Stage::ReadBody) << path;
        EXPECT_EQ(raw.Body.size(), 1000u) << path;
    }
}

// Retries(n, delay) allows n more attempts while the envelope code is not 2xx. "/flaky" answers
// 503 twice, so three calls are made and two warnings logged. With Retries(2), "/down" also gets
// three calls and returns its last code. Without Retries there is exactly one call and no warning.
TEST(HttpClient, RetriesUntilTheCodeIs2xx) {
    drovik_test::test_log testLog;
    std::atomic<int> calls{0};
    auto srv = std::make_unique<httplib::Server>();
    srv->Get("/flaky", [&](const httplib::Request&, httplib::Response& res) {
        int n = ++calls;
        res.set_content(n < 3 ? R"({"code":503})" : R"({"code":200})", "application/json");
    });
    srv->Get("/down", [&](const httplib::Request&, httplib::Response& res) {
        ++calls;
        res.set_content(R"({"code":500})", "application/json");
    });
    LoopbackHttp fake(std::move(srv));

    size_t warningsBefore = countOf(readAll(testLog.path()), "Request failed, retrying...");
    auto flaky = http_util::HTTP().BaseURL(fake.url()).Retries(5, 1ms).Get("/flaky");
    EXPECT_EQ(flaky.Code, 200);
    EXPECT_EQ(calls.load(), 3);
    std::string log = readAll(testLog.path());
    EXPECT_EQ(countOf(log, "Request failed, retrying...") - warningsBefore, 2u);
    // The logged attempt number 2 belongs to the second failed reply, so the warning carries the
    // counter, the limit and the status from the body.
    EXPECT_NE(log.find(R"("attempt":2,"max_retries":5,"status_code":503)"), std::string::npos) << log;

    calls = 0;
    auto exhausted = http_util::HTTP().BaseURL(fake.url()).Retries(2, 1ms).Get("/down");
    EXPECT_EQ(exhausted.Code, 500);
    EXPECT_EQ(calls.load(), 3);

    calls = 0;
    warningsBefore = countOf(readAll(testLog.path()), "Request failed, retrying...");
    auto once = http_util::HTTP().BaseURL(fake.url()).Get("/down");
    EXPECT_EQ(once.Code, 500);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(countOf(readAll(testLog.path()), "Request failed, retrying..."), warningsBefore);
}

// The log lists the names of the sent headers in brackets, separated by spaces. The token value
// must not appear anywhere in the log file.
TEST(HttpClient, LogShowsHeaderNamesNeverTheirValues) {
    drovik_test::test_log testLog;
    auto srv = std::make_unique<httplib::Server>();
    srv->Get("/who", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"code":200})", "application/json");
    });
    LoopbackHttp fake(std::move(srv));
    const std::string token = "sEcReT-tOkEn-value-123";
    auto r =
        http_util::HTTP().BaseURL(fake.url()).BearerToken(token).ContentType("application/json").Get("/who");
    ASSERT_FALSE(r.Error.Failed());
    std::string log = readAll(testLog.path());
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_NE(log.find(R"("headers":"[Authorization Content-Type]")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("msg":"HTTP Response")"), std::string::npos);
}

// A fake with the download routes used below.
std::unique_ptr<httplib::Server> downloadServer(const std::string& content, std::string* postedBody) {
    auto srv = std::make_unique<httplib::Server>();
    srv->Post("/dl", [content, postedBody](const httplib::Request& req, httplib::Response& res) {
        // Body and Content-Type are joined with '|' so that a single string comparison checks
        // both.
        if (postedBody) *postedBody = req.body + "|" + req.get_header_value("Content-Type");
        res.set_content(content, "application/octet-stream");
    });
    srv->Get("/dl", [content](const httplib::Request&, httplib::Response& res) {
        res.set_content(content, "application/octet-stream");
    });
    // Each handler made here replies with the given status and a "refused" body. The tests compare
    // that body with the Data of a refused download.
    auto status = [](int code) {
        return [code](const httplib::Request&, httplib::Response& res) {
            res.status = code;
            res.set_content("refused " + std::to_string(code), "text/plain");
        };
    };
    srv->Post("/404", status(404));
    srv->Post("/206", status(206));
    srv->Get("/404", status(404));
    // Announces the whole length, sends half, then drops the connection.
    auto half = [content](const httplib::Request&, httplib::Response& res) {
        // The server announces the full length, but the provider returns false after its first
        // call. That ends the reply after half of the content, and the client reads it as cut
        // short.
        res.set_content_provider(content.size(), "application/octet-stream",
                                 [content](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0) sink.write(content.data(), content.size() / 2);
                                     return offset == 0;
                                 });
    };
    srv->Post("/half", half);
    srv->Get("/half", half);
    // There is no Content-Length, so the client cannot know the total. Pieces of 10000 bytes are
    // written until the offset reaches the end, so 50000 bytes arrive in 5 chunks.
    auto chunked = [content](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [content](size_t offset, httplib::DataSink& sink) {
                if (offset >= content.size()) {
                    sink.done();
                    return true;
                }
                sink.write(content.data() + offset, std::min<size_t>(10000, content.size() - offset));
                return true;
            });
    };
    srv->Post("/chunked", chunked);
    srv->Get("/chunked", chunked);
    return srv;
}

// The parent directories "new/sub" do not exist beforehand and are created. Each progress call
// reports (downloaded, total, percent) with strictly increasing downloaded counts, and the last
// call reaches the full 200000.
TEST(PostDownloadWithProgress, WritesTheFileAndReportsEachChunk) {
    TempDir dir;
    const std::string content = payload(200000);
    std::string posted;
    LoopbackHttp fake(downloadServer(content, &posted));
    std::vector<std::tuple<int64_t, int64_t, double>> calls;
    std::string target = dir / "new/sub/kb.zip";

    auto r =
        http_util::HTTP()
            .BaseURL(fake.url())
            .NoTimeout()
            .PostDownloadWithProgress("/dl", nlohmann::ordered_json{{"name", "kb"}}, target,
                                      [&](int64_t d, int64_t t, double p) { calls.emplace_back(d, t, p); });

    ASSERT_FALSE(r.Error.Failed()) << r.Error.Message();
    EXPECT_EQ(posted, R"({"name":"kb"}|application/json)");
    EXPECT_EQ(readAll(target), content);
    EXPECT_EQ(r.Code, 200);
    EXPECT_EQ(r.FilePath, target);
    EXPECT_EQ(r.FileSize, 200000);
    EXPECT_EQ(r.Downloaded, 200000);
    // Data holds a message with the byte count and the target path, not the file's content.
    EXPECT_EQ(r.Data, "Downloaded 200000 bytes to " + target);
    ASSERT_GE(calls.size(), 2u);
    int64_t previous = 0;
    for (const auto& [d, t, p] : calls) {
        EXPECT_GT(d, previous);
        EXPECT_EQ(t, 200000);
        // The percent is checked against d divided by 200000 times 100. For example, 100000 bytes
        // gives exactly 50.
        EXPECT_DOUBLE_EQ(p, static_cast<double>(d) / 200000 * 100);
        previous = d;
    }
    EXPECT_EQ(std::get<0>(calls.back()), 200000);

    struct stat st {};
    ASSERT_EQ(::stat((dir / "new/sub").c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and then put back. New directories
    // are expected at 0755 and files at 0666, each minus the mask.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// A chunked reply announces no length. FileSize stays 0 while Downloaded counts the bytes actually
// written, and the callback is never called because there is no total to report against.
TEST(PostDownloadWithProgress, UnknownLengthCallsNoCallback) {
    TempDir dir;
    const std::string content = payload(50000);
    LoopbackHttp fake(downloadServer(content, nullptr));
    int calls = 0;
    auto r = http_util::HTTP()
                 .BaseURL(fake.url())
                 .PostDownloadWithProgress("/chunked", nullptr, dir / "out",
                                           [&](int64_t, int64_t, double) { ++calls; });
    ASSERT_FALSE(r.Error.Failed()) << r.Error.Message();
    EXPECT_EQ(readAll(dir / "out"), content);
    EXPECT_EQ(r.FileSize, 0);
    EXPECT_EQ(r.Downloaded, 50000);
    EXPECT_EQ(calls, 0);
}

// Both 404 and 206 are refused, so a partial-content status fails like an error status. A body cut
// short gives Code 0, and the partial file is removed. In every case FilePath still names the
// target.
TEST(PostDownloadWithProgress, RefusedOrBrokenDownloadsLeaveNoFile) {
    TempDir dir;
    LoopbackHttp fake(downloadServer(payload(100000), nullptr));
    struct Case {
        std::string route;
        int64_t code;
        std::string error;
    };
    const Case cases[] = {
        {"/404", 404, "download failed, status code: 404"},
        {"/206", 206, "download failed, status code: 206"},
        {"/half", 0, "failed to copy file: unexpected EOF"},
    };
    for (const auto& c : cases) {
        // The route without its slash becomes part of the file name ("out404", "outhalf"), so each
        // case checks its own target.
        std::string target = dir / ("out" + c.route.substr(1));
        auto r =
            http_util::HTTP().BaseURL(fake.url()).PostDownloadWithProgress(c.route, nullptr, target, nullptr);
        EXPECT_EQ(r.Error.Message(), c.error) << c.route;
        EXPECT_EQ(r.Code, c.code) << c.route;
        EXPECT_EQ(r.FilePath, target);
        EXPECT_FALSE(fs::exists(target)) << c.route;
        // Only refusals by status keep the reply body in Data. The truncated case has code 0 and
        // skips this check.
        if (c.code != 0) {
            EXPECT_EQ(r.Data, "refused " + std::to_string(c.code));
        }
    }
    auto dead = http_util::HTTP()
                    .BaseURL("http://127.0.0.1:1")
                    .PostDownloadWithProgress("/dl", nullptr, dir / "x", nullptr);
    EXPECT_TRUE(dead.Error.Message().starts_with("download request failed: ")) << dead.Error.Message();
}

// The target is a symbolic link to an existing file. Both the POST and the GET download must fail
// rather than write through the link, and the file the link points to keeps its content.
TEST(Downloads, NeverWriteThroughASymbolicLink) {
    TempDir dir;
    LoopbackHttp fake(downloadServer(payload(1000), nullptr));
    std::string victim = dir / "victim";
    std::ofstream(victim) << "keep me";
    std::string link = dir / "pkg.tar";
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);

    auto post = http_util::HTTP().BaseURL(fake.url()).PostDownloadWithProgress("/dl", nullptr, link, nullptr);
    EXPECT_TRUE(post.Error.Message().starts_with("failed to create file: ")) << post.Error.Message();
    errs::Error get = http_util::DownloadFileByUrl(fake.url() + "/dl", link);
    EXPECT_TRUE(get.Failed()) << "followed the link";
    EXPECT_EQ(readAll(victim), "keep me");
}

// Progress is printed to standard output, captured here. A known length prints a final percentage
// line and an unknown length prints a byte count. A cut-short GET download keeps its partial file,
// while a refused one leaves no file.
TEST(DownloadFileByUrl, PrintsProgressAndKeepsAPartialFile) {
    TempDir dir;
    const std::string content = payload(100000);
    LoopbackHttp fake(downloadServer(content, nullptr));

    drovik_test::capture_fd out(1);
    errs::Error ok = http_util::DownloadFileByUrl(fake.url() + "/dl", dir / "pkg");
    errs::Error unknown = http_util::DownloadFileByUrl(fake.url() + "/chunked", dir / "chunked");
    errs::Error broken = http_util::DownloadFileByUrl(fake.url() + "/half", dir / "half");
    errs::Error refused = http_util::DownloadFileByUrl(fake.url() + "/404", dir / "refused");
    std::string printed = out.text();

    EXPECT_FALSE(ok.Failed()) << ok.Message();
    EXPECT_EQ(readAll(dir / "pkg"), content);
    EXPECT_NE(printed.find("\r正在下载: 100.00% (100000/100000 bytes)\n"), std::string::npos) << printed;
    EXPECT_FALSE(unknown.Failed()) << unknown.Message();
    EXPECT_NE(printed.find("\r已下载: 100000 bytes\n"), std::string::npos) << printed;
    EXPECT_EQ(broken.Message(), "unexpected EOF");
    // 50000 is half of the 100000-byte payload, the amount that "/half" sends before closing.
    EXPECT_EQ(fs::file_size(dir / "half"), 50000u);  // kept, unlike the POST download
    EXPECT_EQ(refused.Message(), "server return status code: 404");
    EXPECT_FALSE(fs::exists(dir / "refused"));
}

// A self-signed certificate fails verification, so the handler is never reached. A download from
// the same server also fails and creates no file.
TEST(HttpClient, RefusesASelfSignedCertificate) {
    TempDir dir;
    auto srv = drovik_test::self_signed_server(dir);
    ASSERT_TRUE(srv);
    bool reached = false;
    srv->Get("/secure", [&](const httplib::Request&, httplib::Response& res) {
        reached = true;
        res.set_content(R"({"code":200})", "application/json");
    });
    LoopbackHttp fake(std::move(srv));

    auto r = http_util::HTTP().BaseURL(fake.url("https")).Timeout(5s).Get("/secure");
    EXPECT_TRUE(r.Error.Message().starts_with("request failed: ")) << r.Error.Message();
    EXPECT_NE(r.Error.Message().find("certificate"), std::string::npos) << r.Error.Message();
    EXPECT_FALSE(reached);
    EXPECT_TRUE(http_util::DownloadFileByUrl(fake.url("https") + "/secure", dir / "x").Failed());
    EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(HttpClient, ProxiesFromTheEnvironmentButNeverForLoopback) {
    // Only the lower-case http_proxy applies to http, and only the upper-case HTTPS_PROXY applies
    // to https. The other spellings are cleared, so whatever the surrounding environment holds
    // cannot change the outcome.
    ScopedEnv a("HTTP_PROXY", nullptr), b("http_proxy", "http://proxy.invalid:3128"),
        c("HTTPS_PROXY", "http://secure-proxy.invalid:3128"), d("https_proxy", nullptr),
        e("NO_PROXY", "internal.example, .corp.example"), f("no_proxy", nullptr),
        g("REQUEST_METHOD", nullptr);
    struct Case {
        const char* url;
        const char* want;
    };
    // NO_PROXY entries may carry spaces and a leading dot. A listed name also matches its
    // subdomains, but "notinternal.example" is still proxied because the match must end on a dot
    // boundary. Loopback names and addresses are never proxied.
    const Case cases[] = {
        {"http://cms.example.org/api", "http://proxy.invalid:3128"},
        {"https://cms.example.org/api", "http://secure-proxy.invalid:3128"},
        {"http://internal.example/x", ""},
        {"http://a.internal.example/x", ""},
        {"http://www.corp.example/x", ""},
        {"http://notinternal.example/x", "http://proxy.invalid:3128"},
        {"http://127.0.0.1:8080/x", ""},
        {"http://localhost/x", ""},
        {"http://[::1]:9/x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(http_util::detail::ProxyFor(c.url), c.want) << c.url;

    // The loopback fake is reached directly although a (dead) proxy is configured.
    auto srv = std::make_unique<httplib::Server>();
    srv->Get("/direct", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"code":200})", "application/json");
    });
    LoopbackHttp fake(std::move(srv));
    // The configured proxy host is unreachable, so this request succeeds only because loopback
    // addresses bypass the proxy.
    EXPECT_EQ(http_util::HTTP().BaseURL(fake.url()).Get("/direct").Code, 200);
}

TEST(Progress, Formatters) {
    struct Bytes {
        int64_t n;
        const char* want;
    };
    // Units step by 1024, with whole bytes below 1 KB and one decimal above that: 1536 is 1.5 KB,
    // and 1 shifted left by 62 is 4.0 EB.
    for (const auto& c :
         {Bytes{0, "0 B"}, Bytes{1023, "1023 B"}, Bytes{1536, "1.5 KB"}, Bytes{1048576, "1.0 MB"},
          Bytes{int64_t{5} << 30, "5.0 GB"}, Bytes{int64_t{1} << 62, "4.0 EB"}})
        EXPECT_EQ(http_util::formatBytes(c.n), c.want) << c.n;
    struct Span {
        double secs;
        const char* want;
    };
    // Seconds are truncated, not rounded, so 59.9 gives 59s. Once hours appear, zero minutes and
    // seconds are still printed, as in 1h0m0s.
    for (const auto& c :
         {Span{0.4, "0s"}, Span{59.9, "59s"}, Span{65, "1m5s"}, Span{3600, "1h0m0s"}, Span{3725, "1h2m5s"}})
        EXPECT_EQ(http_util::formatDuration(std::chrono::duration<double>(c.secs)), c.want) << c.secs;
}

// The simple printer shows the percentage with two decimals. The detailed bar is 10 cells wide:
// when more than the total arrives it stays full while showing 150.0%, and a total of 0 switches
// to the byte count and elapsed time.
TEST(Progress, Printers) {
    drovik_test::capture_fd out(1);
    http_util::SimpleProgressCallback(512, 2048, 25);
    auto bar = http_util::DetailedProgressBarCallback(10);
    bar(300, 200, 150);  // more than announced: the bar stays full, no failure
    bar(100, 0, 0);      // unknown total
    std::string printed = out.text();
    EXPECT_NE(printed.find("\rDownloading... 25.00% (512/2048 bytes)"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\r[██████████] 150.0% 300 B/200 B | Speed: 0 B/s | ETA: N/A"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("\rDownloading... 100 B | Speed: 0 B/s | Time: 0s"), std::string::npos) << printed;
}

}  // namespace

}  // namespace http_client_test
