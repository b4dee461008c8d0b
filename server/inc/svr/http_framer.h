// Finds where one HTTP/1.1 request ends in the bytes of a connection, before anything parses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "svr/http_head.h"

namespace zelmot::drovik {

// Longest request line or header line, its CRLF included: the HTTP library's own bound.
inline constexpr size_t HTTP_MAX_LINE_BYTES = 8192;

// Where framing of the current request stands.
enum class frame_status {
    NEED_MORE,       // the request is not complete yet
    COMPLETE,        // head and body are all there
    BODY_TOO_LARGE,  // the body is over the bound: answer after the head alone, then close
    BAD_FRAMING,     // no safe way to tell where the body ends (400, then close)
    BAD_HEAD,        // a malformed request line or header line (400, then close)
    HEAD_TOO_LARGE,  // the head, or one header line, over its bound (431, then close)
    LINE_TOO_LONG,   // the request line over the line bound (414, then close)
    BODY_TOO_SLOW,   // the body stopped or fell under its rate mid-way (408, then close); set by the hub
};

// Bytes of a request, counted from its first byte.
struct byte_span {
    uint64_t at = 0;
    uint64_t bytes = 0;
};

// Incremental framer of one request: the head ends at the first empty line, the body is given by one
// Content-Length or by "Transfer-Encoding: chunked" (never both). Every head line must end in CRLF and
// none may continue the one before (obsolete folding), so that nothing the library would skip can carry a
// header past the front. A chunked body counts with its framing against the bound.
class request_framer {
  public:
    request_framer(size_t max_head_bytes, uint64_t max_body_bytes);

    // Examines the next bytes of the connection, in order, while the status is NEED_MORE. Returns how
    // many of them belong to this request; the rest belong to the next one.
    size_t feed(const char* data, size_t size);

    frame_status status() const { return status_; }

    // True once a byte of this request has been seen.
    bool started() const { return seen_ > 0; }

    // True once the empty line that ends the head has been seen.
    bool head_complete() const { return stage_ != stage::HEAD; }

    // True when the head is complete and asks for "100 Continue" before a body that is still to come.
    bool awaits_continue() const {
        return expect_continue_ && head_complete() && status_ == frame_status::NEED_MORE;
    }

    // What the head says so far; whole once head_complete().
    const request_head& head() const { return head_; }

    // Bytes the library must never read, in order and none adjacent to the next: every "Range" header
    // line (no route serves byte ranges, and the library would apply them to every reply) and the
    // trailer's field lines (which it cannot read).
    const std::vector<byte_span>& hidden() const { return hidden_; }

    // Once the head is kept without its hidden lines: forgets those lines' spans (a trailer's still come).
    void release_head();

    // Body bytes still to come when the body has a Content-Length; 0 when it is chunked or ended.
    uint64_t length_left() const { return stage_ == stage::LENGTH_BODY ? remaining_ : 0; }

    // Bytes the request occupies on the connection: head and body when COMPLETE, the head alone when
    // the body was refused.
    uint64_t request_bytes() const { return status_ == frame_status::COMPLETE ? seen_ : head_bytes_; }

    // Bytes of the head, its empty line included; whole once head_complete().
    uint64_t head_bytes() const { return head_bytes_; }

    // Starts over for the next request of the connection.
    void reset();

  private:
    enum class stage { HEAD, LENGTH_BODY, CHUNK_SIZE, CHUNK_DATA, CHUNK_END, TRAILER, DONE };

    size_t feed_line(const char* data, size_t size);
    void on_head_line();
    void on_header_field(std::string_view name, std::string_view value);
    void on_head_end();
    void on_chunk_size_line();
    void hide_line();
    void fail(frame_status status) { status_ = status; }
    void finish() {
        status_ = frame_status::COMPLETE;
        stage_ = stage::DONE;
    }
    bool body_over_bound(uint64_t more) const;

    size_t max_head_bytes_;
    uint64_t max_body_bytes_;

    frame_status status_ = frame_status::NEED_MORE;
    stage stage_ = stage::HEAD;
    std::string line_;  // the line being gathered (head, chunk size or trailer)
    uint64_t line_at_ = 0;
    uint64_t seen_ = 0;  // bytes of this request so far
    uint64_t head_bytes_ = 0;
    uint64_t remaining_ = 0;  // of a Content-Length body or of the current chunk
    size_t head_lines_ = 0;
    int content_lengths_ = 0;
    uint64_t content_length_ = 0;
    bool lengths_differ_ = false;
    int transfer_encodings_ = 0;
    bool chunked_ = false;
    bool expect_continue_ = false;
    request_head head_;
    std::vector<byte_span> hidden_;
};

}  // namespace zelmot::drovik
