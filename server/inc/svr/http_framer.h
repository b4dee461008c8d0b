// Finds where one HTTP/1.1 request ends in the bytes of a connection, before anything parses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelmot::drovik {

// Where framing of the current request stands.
enum class frame_status {
    NEED_MORE,       // the request is not complete yet
    COMPLETE,        // head and body are all there
    BODY_TOO_LARGE,  // the body is over the bound: answer after the head alone, then close
    BAD_FRAMING,     // no safe way to tell where the body ends (400, then close)
    HEAD_TOO_LARGE,  // request line and headers over their bound (431, then close)
};

// Incremental framer of one request: the head ends at the first empty line, the body is given by one
// Content-Length or by "Transfer-Encoding: chunked" (never both). Lines that do not end in CRLF are
// skipped as the HTTP library skips them. A chunked body counts with its framing against the bound.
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

    // True when the client waits for "100 Continue" before it sends a body that is still to come.
    bool awaits_continue() const { return expect_continue_ && status_ == frame_status::NEED_MORE; }

    // Bytes the request occupies on the connection: head and body when COMPLETE, the head alone when
    // the body was refused.
    uint64_t request_bytes() const { return status_ == frame_status::COMPLETE ? seen_ : head_bytes_; }

    // Starts over for the next request of the connection.
    void reset();

  private:
    enum class stage { HEAD, LENGTH_BODY, CHUNK_SIZE, CHUNK_DATA, CHUNK_END, TRAILER, DONE };

    size_t feed_line(const char* data, size_t size);
    void on_head_line();
    void on_head_end();
    void on_chunk_size_line();
    void on_trailer_line();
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
    std::string line_;   // the line being gathered (head, chunk size or trailer)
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
};

}  // namespace zelmot::drovik
