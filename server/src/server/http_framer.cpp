// Request framing: where the head ends and how long the body is, with the bounds on both.
#include "svr/http_framer.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace zelmot::drovik {

namespace {

// A chunk-size or trailer line longer than this is not one a client writes.
constexpr size_t kMaxChunkLine = 4096;

bool ends_with_crlf(const std::string& line) {
    return line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal digits only; a value past `cap` is returned as cap + 1 so that it cannot overflow.
bool parse_length(std::string_view text, uint64_t cap, uint64_t& out) {
    if (text.empty()) return false;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        if (value <= cap) value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    out = std::min(value, cap + 1);
    return true;
}

// A bare CR or a NUL anywhere (the library's value reader stops at a NUL, ours does not), or a blank or
// tab that the library would keep at the end of a field's name.
bool has_ambiguous_bytes(std::string_view line) {
    if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) return true;
    const size_t colon = line.find(':');
    return colon != std::string_view::npos && colon > 0 &&
           (line[colon - 1] == ' ' || line[colon - 1] == '\t');
}

}  // namespace

request_framer::request_framer(size_t max_head_bytes, uint64_t max_body_bytes)
    : max_head_bytes_(max_head_bytes), max_body_bytes_(max_body_bytes) {}

void request_framer::reset() { *this = request_framer(max_head_bytes_, max_body_bytes_); }

void request_framer::release_head() {
    hidden_.erase(std::remove_if(hidden_.begin(), hidden_.end(),
                                 [this](const byte_span& s) { return s.at < head_bytes_; }),
                  hidden_.end());
    hidden_.shrink_to_fit();
}

bool request_framer::body_over_bound(uint64_t more) const {
    return seen_ - head_bytes_ + more > max_body_bytes_;
}

size_t request_framer::feed(const char* data, size_t size) {
    size_t used = 0;
    while (used < size && status_ == frame_status::NEED_MORE) {
        const size_t avail = size - used;
        size_t step = 0;
        if (stage_ == stage::LENGTH_BODY || stage_ == stage::CHUNK_DATA) {
            step = static_cast<size_t>(std::min<uint64_t>(avail, remaining_));
            if (body_over_bound(step)) {
                fail(frame_status::BODY_TOO_LARGE);
                break;
            }
            remaining_ -= step;
            if (remaining_ == 0 && stage_ == stage::LENGTH_BODY) finish();
            if (remaining_ == 0 && stage_ == stage::CHUNK_DATA) stage_ = stage::CHUNK_END;
        } else {
            step = feed_line(data + used, avail);
            if (status_ == frame_status::BODY_TOO_LARGE) break;
        }
        used += step;
        seen_ += step;
    }
    return used;
}

// Gathers a line of the head, of a chunk size or of the trailer, and handles it once it is whole.
size_t request_framer::feed_line(const char* data, size_t size) {
    const void* newline = std::memchr(data, '\n', size);
    const size_t step =
        newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - data) + 1 : size;
    if (stage_ == stage::HEAD) {
        head_bytes_ += step;
        if (line_.size() + step > HTTP_MAX_LINE_BYTES) {
            fail(head_lines_ == 0 ? frame_status::LINE_TOO_LONG : frame_status::HEAD_TOO_LARGE);
            return step;
        }
        if (head_bytes_ > max_head_bytes_) {
            fail(frame_status::HEAD_TOO_LARGE);
            return step;
        }
    } else if (body_over_bound(step)) {
        fail(frame_status::BODY_TOO_LARGE);
        return 0;
    } else if (line_.size() + step > kMaxChunkLine) {
        fail(frame_status::BAD_FRAMING);
        return step;
    }
    if (line_.empty()) line_at_ = seen_;
    line_.append(data, step);
    if (newline == nullptr) return step;
    switch (stage_) {
        case stage::HEAD:
            on_head_line();
            break;
        case stage::CHUNK_SIZE:
            on_chunk_size_line();
            break;
        case stage::CHUNK_END:
            if (line_ != "\r\n") fail(frame_status::BAD_FRAMING);
            stage_ = stage::CHUNK_SIZE;
            break;
        case stage::TRAILER:
            if (line_ == "\r\n") {
                finish();
            } else {
                hide_line();
            }
            break;
        default:
            break;
    }
    line_.clear();
    return step;
}

void request_framer::hide_line() {
    if (!hidden_.empty() && hidden_.back().at + hidden_.back().bytes == line_at_) {
        hidden_.back().bytes += line_.size();
    } else {
        hidden_.push_back({line_at_, line_.size()});
    }
}

// A line that the library would skip (a bare LF), join to the one before (obsolete folding) or read under
// another name (blanks before the colon), or that holds a bare CR or a NUL, could hide a header from one
// reader and show it to another: each ends the connection.
void request_framer::on_head_line() {
    if (!ends_with_crlf(line_)) {
        fail(frame_status::BAD_HEAD);
        return;
    }
    const std::string_view text(line_.data(), line_.size() - 2);
    if (head_lines_++ == 0) {
        if (!read_request_line(text, head_)) fail(frame_status::BAD_HEAD);
        return;
    }
    if (text.empty()) {
        on_head_end();
        return;
    }
    if (text.front() == ' ' || text.front() == '\t' || has_ambiguous_bytes(text)) {
        fail(frame_status::BAD_HEAD);
        return;
    }
    std::string_view name;
    std::string_view value;
    const bool has_value = split_header_field(text, name, value);
    if (same_text_ignoring_case(name, "Range")) hide_line();
    if (!has_value) {
        // The library skips the line: a length it cannot see would leave the body to be read as a request.
        if (same_text_ignoring_case(name, "Content-Length")) fail(frame_status::BAD_FRAMING);
        return;
    }
    note_header_field(name, value, head_);
    on_header_field(name, value);
}

void request_framer::on_header_field(std::string_view name, std::string_view value) {
    if (same_text_ignoring_case(name, "Content-Length")) {
        uint64_t length = 0;
        if (!parse_length(value, max_body_bytes_, length)) {
            fail(frame_status::BAD_FRAMING);
            return;
        }
        lengths_differ_ |= content_lengths_ > 0 && length != content_length_;
        content_length_ = length;
        ++content_lengths_;
    } else if (same_text_ignoring_case(name, "Transfer-Encoding")) {
        ++transfer_encodings_;
        chunked_ = same_text_ignoring_case(value, "chunked");
    } else if (same_text_ignoring_case(name, "Expect")) {
        expect_continue_ = same_text_ignoring_case(value, "100-continue");
    }
}

// A body is framed by exactly one of the two headers; both, or an encoding other than chunked alone,
// would let two readers disagree on where the next request starts.
void request_framer::on_head_end() {
    std::string().swap(line_);  // the head's longest line, up to 8 KiB: chunk lines are short
    head_.body = transfer_encodings_ > 0 || content_length_ > 0;
    if (transfer_encodings_ > 0) {
        if (transfer_encodings_ > 1 || !chunked_ || content_lengths_ > 0) {
            fail(frame_status::BAD_FRAMING);
            return;
        }
        stage_ = stage::CHUNK_SIZE;
        return;
    }
    if (lengths_differ_) {
        fail(frame_status::BAD_FRAMING);
        return;
    }
    if (content_length_ == 0) {
        finish();
        return;
    }
    if (content_length_ > max_body_bytes_) {
        stage_ = stage::LENGTH_BODY;
        fail(frame_status::BODY_TOO_LARGE);
        return;
    }
    remaining_ = content_length_;
    stage_ = stage::LENGTH_BODY;
}

void request_framer::on_chunk_size_line() {
    if (!ends_with_crlf(line_)) {
        fail(frame_status::BAD_FRAMING);
        return;
    }
    const std::string_view text(line_.data(), line_.size() - 2);
    uint64_t size = 0;
    size_t i = 0;
    for (; i < text.size() && hex_value(text[i]) >= 0; ++i) {
        size = size * 16 + static_cast<uint64_t>(hex_value(text[i]));
        if (body_over_bound(size)) {
            fail(frame_status::BODY_TOO_LARGE);
            return;
        }
    }
    const std::string_view rest = trim_blanks(text.substr(i));
    if (i == 0 || (!rest.empty() && rest.front() != ';')) {
        fail(frame_status::BAD_FRAMING);
        return;
    }
    if (size == 0) {
        stage_ = stage::TRAILER;
        return;
    }
    remaining_ = size;
    stage_ = stage::CHUNK_DATA;
}

}  // namespace zelmot::drovik
