// Tests of reading a head as the HTTP library reads it: the path and Authorization value the gate will
// see, the body codings, and whether a body follows.
#include "svr/http_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "svr/http_framer.h"

namespace zelmot::drovik::http_head_test {
namespace {

// One row per request: the request line and header block as sent, then the method, path,
// Authorization value, whether a coding other than identity was named, and whether a body follows.
struct head_case {
    const char* name;
    std::string request_line;
    std::string headers;
    std::string method;
    std::string path;
    std::string authorization;
    bool other_coding;
    bool body;
};

// Each header in a row already ends in CRLF, so the CRLF added after the headers is the blank line
// that ends the head, even when the header block is empty.
request_head read_head(const head_case& c) {
    const std::string bytes = c.request_line + "\r\n" + c.headers + "\r\n";
    request_framer framer(64 * 1024, 1024);
    framer.feed(bytes.data(), bytes.size());
    // EXPECT rather than ASSERT because the function returns a value; on failure it still returns
    // the head, and the row's own checks report as well.
    EXPECT_TRUE(framer.head_complete());
    return framer.head();
}

TEST(RequestHead, ReadAsTheLibraryReadsIt) {
    // Rows to note: a blank-only Authorization value counts as absent, so the next one is taken
    // trimmed; identity in any case, even repeated, is no coding, and a zero length means no body.
    const std::vector<head_case> cases = {
        {"plain", "GET /v1/models HTTP/1.1", "", "GET", "/v1/models", "", false, false},
        {"repeated blanks", "GET  /v1/models  HTTP/1.0", "", "GET", "/v1/models", "", false, false},
        {"query and fragment", "GET /a??b=1#x?y HTTP/1.1", "", "GET", "/a", "", false, false},
        {"query first", "GET ?/health HTTP/1.1", "", "GET", "/health", "", false, false},
        {"percent escapes", "GET /v1/%6Dodels HTTP/1.1", "", "GET", "/v1/models", "", false, false},
        {"unicode escape", "GET /v1/%u006Dodels HTTP/1.1", "", "GET", "/v1/models", "", false, false},
        {"broken escapes kept", "GET /a+b%zz%4 HTTP/1.1", "", "GET", "/a+b%zz%4", "", false, false},
        {"key escaped", "POST /x HTTP/1.1", "authorization: Bearer k%31\r\n", "POST", "/x", "Bearer k1",
         false, false},
        {"first key counts", "GET /x HTTP/1.1", "Authorization: Bearer a\r\nAuthorization: Bearer b\r\n",
         "GET", "/x", "Bearer a", false, false},
        {"empty value skipped", "GET /x HTTP/1.1", "Authorization: \t\r\nAuthorization: Bearer b \r\n", "GET",
         "/x", "Bearer b", false, false},
        {"identity", "POST /x HTTP/1.1", "Content-Encoding: Identity, identity\r\nContent-Length: 0\r\n",
         "POST", "/x", "", false, false},
        {"gzip", "POST /x HTTP/1.1", "Content-Encoding: gzip\r\nContent-Length: 3\r\n", "POST", "/x", "",
         true, true},
        {"escaped gzip", "POST /x HTTP/1.1", "Content-Encoding: gzi%70\r\nContent-Length: 3\r\n", "POST",
         "/x", "", true, true},
        {"coding after identity", "POST /x HTTP/1.1",
         "content-encoding: identity\r\ncontent-encoding: br\r\nTransfer-Encoding: chunked\r\n", "POST", "/x",
         "", true, true},
    };
    for (const auto& c : cases) {
        // Tags every failure in this iteration with the row's name, since all rows share one test.
        SCOPED_TRACE(c.name);
        const request_head head = read_head(c);
        EXPECT_EQ(head.method, c.method);
        EXPECT_EQ(head.path, c.path);
        EXPECT_EQ(head.authorization, c.authorization);
        EXPECT_EQ(head.other_coding, c.other_coding);
        EXPECT_EQ(head.body, c.body);
    }
}

TEST(RequestHead, PercentDecodingFollowsTheLibrary) {
    // Hex digits may be lowercase; %u00e9 becomes two UTF-8 bytes and %u20AC three.
    EXPECT_EQ(decode_percent_like_library("%41%4a%u00e9%u20AC"), "AJ\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(decode_percent_like_library("a%uD800b"), "ab");  // a surrogate decodes to nothing
    // Escapes with too few hex digits are kept as written.
    EXPECT_EQ(decode_percent_like_library("%u12%"), "%u12%");
    // The length is given explicitly so the input is exactly three bytes and the expected string
    // holds one NUL byte, which a C-string constructor would drop.
    EXPECT_EQ(decode_percent_like_library(std::string("%00", 3)), std::string(1, '\0'));
}

}  // namespace
}  // namespace zelmot::drovik::http_head_test
