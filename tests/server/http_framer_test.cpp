// Tests of request framing: where a request ends, which bodies are refused, and that framing does not
// depend on how the bytes are split.
#include "svr/http_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zelmot::drovik::http_framer_test {
namespace {

// Padding lines of 109 bytes are added until the head passes this bound, while each line stays far
// under the line bound.
constexpr size_t kMaxHead = 16 * 1024;  // over two line bounds, so that each bound shows on its own
// The body cases sit just past this bound. "Content-Length: 101" is one over it, and chunk size
// 0x65 is also 101. Two 0x30 chunks make 96, and a third 0x30 size line would bring the total to
// 144.
constexpr uint64_t kMaxBody = 100;

// Appended after requests that should end COMPLETE, so `used` and `fed` must stop at the first
// request's last byte and leave these bytes unread.
const std::string kNext = "GET /next HTTP/1.1\r\n\r\n";  // a following request: never part of the first

// One row of the table. Each row is framed twice, once fed whole and once a byte at a time, and
// both must reach the same status.
struct framing_case {
    const char* name;
    std::string bytes;
    frame_status status;
    size_t request_bytes;  // checked for COMPLETE and BODY_TOO_LARGE
    // True only for a head that asks for 100-continue, is complete and has no body yet. A head
    // still missing its blank line gives false.
    bool awaits_continue = false;
};

// `headers` must end each line with CRLF. The CRLF added here is the blank line that ends the
// head, so post("") has only the Host line.
std::string post(const std::string& headers, const std::string& body = "") {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n" + body;
}

std::vector<framing_case> cases() {
    const std::string get = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
    const std::string with_length = post("Content-Length: 5\r\n", "hello");
    const std::string chunked =
        post("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\n\r\n");
    // "Chunked" is capitalised and still expected COMPLETE, so the encoding value is matched
    // without regard to case.
    const std::string trailer = post("Transfer-Encoding: Chunked\r\n", "2\r\nab\r\n0\r\nX-Sum: 1\r\n\r\n");
    // A head that declares 101 bytes. Its BODY_TOO_LARGE row expects request_bytes to equal this
    // head's size.
    const std::string head_of_large = post("Content-Length: 101\r\n");
    const std::string chunked_head = post("Transfer-Encoding: chunked\r\n");
    std::string many_lines;
    while (many_lines.size() <= kMaxHead) many_lines += "X-Pad: " + std::string(100, 'a') + "\r\n";
    // 3 + (HTTP_MAX_LINE_BYTES - 5) + 2 bytes is exactly the bound, CRLF included. The "header
    // line over bound" row uses one more 'a' and must be refused.
    const std::string longest_line = "X: " + std::string(HTTP_MAX_LINE_BYTES - 5, 'a') + "\r\n";
    return {
        {"no body", get + kNext, frame_status::COMPLETE, get.size()},
        {"content length", with_length + kNext, frame_status::COMPLETE, with_length.size()},
        {"zero length", post("Content-Length: 0\r\n") + kNext, frame_status::COMPLETE,
         post("Content-Length: 0\r\n").size()},
        {"equal lengths", post("Content-Length: 5\r\ncontent-length: 5\r\n", "hello") + kNext,
         frame_status::COMPLETE, post("Content-Length: 5\r\ncontent-length: 5\r\n", "hello").size()},
        {"chunked with extension", chunked + kNext, frame_status::COMPLETE, chunked.size()},
        {"chunked with trailer", trailer + kNext, frame_status::COMPLETE, trailer.size()},
        {"longest header line", post(longest_line) + kNext, frame_status::COMPLETE,
         post(longest_line).size()},
        // The HTTP library skips a header line without CR, and would take a folded line for a header of
        // its own: a head with either cannot be read alike by both.
        {"bare LF header line", post("Content-Length: 5\n") + "hello", frame_status::BAD_HEAD, 0},
        {"bare LF ends the head", "GET /health HTTP/1.1\r\nHost: t\r\n\n", frame_status::BAD_HEAD, 0},
        {"bare LF request line", "GET /health HTTP/1.1\nHost: t\r\n\r\n", frame_status::BAD_HEAD, 0},
        {"folded header line", post("X-A: 1\r\n Content-Length: 5\r\n", "hello"), frame_status::BAD_HEAD, 0},
        {"folded with a tab", post("X-A: 1\r\n\tmore\r\n"), frame_status::BAD_HEAD, 0},
        {"method the library does not know", "get /health HTTP/1.1\r\n\r\n", frame_status::BAD_HEAD, 0},
        {"other version", "GET /health HTTP/2.0\r\n\r\n", frame_status::BAD_HEAD, 0},
        {"two fields", "GET /health\r\n\r\n", frame_status::BAD_HEAD, 0},
        {"two queries", "GET /health?a?b HTTP/1.1\r\n\r\n", frame_status::BAD_HEAD, 0},
        {"empty line first", "\r\nGET /health HTTP/1.1\r\n\r\n", frame_status::BAD_HEAD, 0},
        // The library keeps blanks before the colon in the name, so the field is not the one it seems.
        {"blank before the colon", post("Content-Length : 5\r\n", "hello"), frame_status::BAD_HEAD, 0},
        {"tab before the colon", post("X-A\t: 1\r\n"), frame_status::BAD_HEAD, 0},
        {"bare CR in a value", post("X-A: 1\r2\r\n"), frame_status::BAD_HEAD, 0},
        {"bare CR in a name", post("X\rA: 1\r\n"), frame_status::BAD_HEAD, 0},
        // The library reads a value only up to a NUL.
        {"NUL in a value", post(std::string("Authorization: Bearer k\0x\r\n", 27)), frame_status::BAD_HEAD,
         0},
        {"NUL in a name", post(std::string("X\0A: 1\r\n", 8)), frame_status::BAD_HEAD, 0},
        {"blank inside a value", post("X-A: 1 : 2\r\n") + kNext, frame_status::COMPLETE,
         post("X-A: 1 : 2\r\n").size()},
        {"empty length", post("Content-Length:\r\n", "hello"), frame_status::BAD_FRAMING, 0},
        {"blank length", post("Content-Length: \t \r\n", "hello"), frame_status::BAD_FRAMING, 0},
        {"body still coming", post("Content-Length: 5\r\n", "hel"), frame_status::NEED_MORE, 0},
        {"continue awaited", post("Expect: 100-continue\r\nContent-Length: 5\r\n"), frame_status::NEED_MORE,
         0, true},
        {"continue asked, head not complete",
         "POST /v1/embeddings HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n",
         frame_status::NEED_MORE, 0, false},
        {"head still coming", "GET /health HTTP/1.1\r\nHost: t\r\n", frame_status::NEED_MORE, 0},
        {"length over bound", head_of_large + "x", frame_status::BODY_TOO_LARGE, head_of_large.size()},
        {"huge length", post("Content-Length: 99999999999999999999999\r\n"), frame_status::BODY_TOO_LARGE,
         post("Content-Length: 99999999999999999999999\r\n").size()},
        {"chunk over bound", chunked_head + "65\r\n", frame_status::BODY_TOO_LARGE, chunked_head.size()},
        {"huge chunk size", chunked_head + "ffffffffffffffffffffffff\r\n", frame_status::BODY_TOO_LARGE,
         chunked_head.size()},
        {"chunks over bound together", chunked_head + "30\r\n" + std::string(48, 'a') + "\r\n30\r\n",
         frame_status::BODY_TOO_LARGE, chunked_head.size()},
        {"length and chunked", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "hello"),
         frame_status::BAD_FRAMING, 0},
        {"other encoding", post("Transfer-Encoding: gzip, chunked\r\n"), frame_status::BAD_FRAMING, 0},
        {"two encodings", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
         frame_status::BAD_FRAMING, 0},
        {"lengths differ", post("Content-Length: 5\r\nContent-Length: 6\r\n"), frame_status::BAD_FRAMING, 0},
        {"signed length", post("Content-Length: +5\r\n"), frame_status::BAD_FRAMING, 0},
        {"length list", post("Content-Length: 5, 5\r\n"), frame_status::BAD_FRAMING, 0},
        {"chunk size not hex", chunked_head + "zz\r\n", frame_status::BAD_FRAMING, 0},
        {"chunk without its CRLF", chunked_head + "2\r\nabX\r\n", frame_status::BAD_FRAMING, 0},
        {"head over bound", "GET / HTTP/1.1\r\n" + many_lines + "\r\n", frame_status::HEAD_TOO_LARGE, 0},
        {"header line over bound", post("X: " + std::string(HTTP_MAX_LINE_BYTES - 4, 'a') + "\r\n"),
         frame_status::HEAD_TOO_LARGE, 0},
        {"request line over bound", "GET /" + std::string(HTTP_MAX_LINE_BYTES, 'a') + " HTTP/1.1\r\n\r\n",
         frame_status::LINE_TOO_LONG, 0},
    };
}

// Framing must not depend on how the bytes arrive: a single feed and one-byte feeds must agree on
// status.
TEST(RequestFramer, WholeOrByteByByte) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        request_framer whole(kMaxHead, kMaxBody);
        const size_t used = whole.feed(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(whole.status(), c.status);
        EXPECT_EQ(whole.awaits_continue(), c.awaits_continue);
        // On COMPLETE, feed returns only the bytes of the first request, leaving kNext for the
        // next one.
        if (c.status == frame_status::COMPLETE) {
            EXPECT_EQ(used, c.request_bytes);
        }
        // On BODY_TOO_LARGE, request_bytes is checked too. Each row expects the size of the head
        // alone, with no body bytes.
        if (c.status == frame_status::COMPLETE || c.status == frame_status::BODY_TOO_LARGE) {
            EXPECT_EQ(whole.request_bytes(), c.request_bytes);
        }

        request_framer bytewise(kMaxHead, kMaxBody);
        size_t fed = 0;
        // The loop stops at the first status other than NEED_MORE, so `fed` counts bytes up to and
        // including the one that decided the status.
        for (; fed < c.bytes.size() && bytewise.status() == frame_status::NEED_MORE; ++fed) {
            bytewise.feed(&c.bytes[fed], 1);
        }
        EXPECT_EQ(bytewise.status(), c.status);
        // COMPLETE must be reached on the request's own last byte, without the framer needing to
        // see any of kNext.
        if (c.status == frame_status::COMPLETE) {
            EXPECT_EQ(fed, c.request_bytes);
        }
    }
}

// What the library must not read, trailer fields and Range lines, is located to the byte, adjacent lines
// as one span.
TEST(RequestFramer, HiddenBytesAreLocated) {
    const std::string chunked = post("Transfer-Encoding: chunked\r\n");
    // These two adjacent trailer lines, 10 + 11 bytes, are expected as one span. It starts at
    // chunked.size() + 10, since "2\r\nab\r\n0\r\n" is 10 bytes.
    const std::string fields = "X-Sum: 1\r\nX-More: 2\r\n";
    // An 18-byte line. In "ranges apart and together", "Host: t\r\n" (9 bytes) separates it from
    // "range: x\r\n" and "RANGE:\r\n", which join into one span of 10 + 8. The name matches in any
    // case, and an empty value counts.
    const std::string range = "Range: bytes=0-1\r\n";
    // In "range and trailer", the trailer "X: 1\r\n" (6 bytes) sits 33 bytes past the Range line.
    // That is 28 for the Transfer-Encoding line, 2 for the blank line and 3 for "0\r\n".
    const std::string start = "POST /v1/chat/completions HTTP/1.1\r\n";
    struct row {
        const char* name;
        std::string bytes;
        // Pairs of offset from the request's first byte and length in bytes, in the order the
        // framer reports them.
        std::vector<std::pair<uint64_t, uint64_t>> spans;
    } rows[] = {
        {"trailer", chunked + "2\r\nab\r\n0\r\n" + fields + "\r\n", {{chunked.size() + 10, fields.size()}}},
        {"no trailer", chunked + "0\r\n\r\n", {}},
        {"no range", post("Content-Length: 2\r\n", "ab"), {}},
        {"ranges apart and together",
         start + range + "Host: t\r\nrange: x\r\nRANGE:\r\nContent-Length: 2\r\n\r\nab",
         {{start.size(), range.size()}, {start.size() + range.size() + 9, 10 + 8}}},
        {"range and trailer",
         start + range + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n\r\n",
         {{start.size(), range.size()}, {start.size() + range.size() + 33, 6}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        request_framer f(kMaxHead, kMaxBody);
        // No kNext follows here, so a complete request must take every byte given.
        ASSERT_EQ(f.feed(r.bytes.data(), r.bytes.size()), r.bytes.size());
        ASSERT_EQ(f.status(), frame_status::COMPLETE);
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        // Spans are copied into pairs so the whole list compares at once with the expected one.
        for (const auto& span : f.hidden()) spans.emplace_back(span.at, span.bytes);
        EXPECT_EQ(spans, r.spans);
        // After reset no spans of the earlier request may remain.
        f.reset();
        EXPECT_TRUE(f.hidden().empty());
    }
}

// The same framer must frame a second request once reset, starting from where the first one ended.
TEST(RequestFramer, ResetFramesTheNextRequest) {
    const std::string first = post("Content-Length: 2\r\n", "ab");
    const std::string both = first + kNext;
    request_framer f(kMaxHead, kMaxBody);
    const size_t used = f.feed(both.data(), both.size());
    // Only the first request is taken, so kNext begins at offset `used` in the same buffer.
    ASSERT_EQ(used, first.size());
    f.reset();
    // After reset, no byte of the following request has been counted yet.
    EXPECT_FALSE(f.started());
    EXPECT_EQ(f.feed(both.data() + used, both.size() - used), kNext.size());
    EXPECT_EQ(f.status(), frame_status::COMPLETE);
    // The count starts over at reset: only kNext's bytes are counted, not the first request's too.
    EXPECT_EQ(f.request_bytes(), kNext.size());
}

}  // namespace
}  // namespace zelmot::drovik::http_framer_test
