// Byte-level pieces of a connection: its received bytes, and the stream a request is answered on.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace zelmot::drovik::detail {

// Received bytes in fixed segments: a slow sender costs one segment, not one allocation per recv, and
// a connection whose bytes are all taken holds none. Not thread-safe: one owner at a time.
class byte_queue {
  public:
    static constexpr size_t kSegmentBytes = 64 * 1024;

    size_t size() const { return size_; }

    // How many bytes the next receive() may take at most.
    size_t room() const {
        return segs_.empty() || segs_.back().used == kSegmentBytes ? kSegmentBytes
                                                                   : kSegmentBytes - segs_.back().used;
    }

    // One recv of at most `most` bytes (and room()) from a non-blocking socket into the free tail;
    // returns what recv returned.
    ssize_t receive(int fd, size_t most = kSegmentBytes);

    // Copies n bytes to the end.
    void append(const char* data, size_t n);

    // Copies up to n bytes from the front into out (or drops them when out is null) and removes them.
    size_t take(char* out, size_t n);

    void drop(size_t n) { take(nullptr, n); }

    // Calls fn(data, length) over the bytes from `from` on, in order, while it returns true.
    template <typename F>
    void for_each_from(size_t from, F&& fn) const {
        size_t skip = from;
        for (size_t i = 0; i < segs_.size(); ++i) {
            const size_t start = i == 0 ? head_ : 0;
            const size_t len = segs_[i].used - start;
            if (skip >= len) {
                skip -= len;
                continue;
            }
            if (!fn(segs_[i].data.get() + start + skip, len - skip)) return;
            skip = 0;
        }
    }

  private:
    struct segment {
        std::unique_ptr<char[]> data;
        size_t used = 0;
    };

    void consume_front(size_t k);
    void pop_back();

    std::deque<segment> segs_;
    size_t head_ = 0;  // consumed bytes of the front segment
    size_t size_ = 0;
};

// A request of at least this many bytes is large: its blocks are mapped alone, and once it is freed the
// hub hands freed memory back (glibc keeps it in its arenas, and would hold a few large bodies' peak).
inline constexpr uint64_t kReturnMemoryBytes = 1024 * 1024;

// Hands the memory freed in every glibc arena back to the system.
void return_freed_memory();

// Process-wide, once at start-up: blocks of kReturnMemoryBytes or more are mapped on their own, so each
// goes back to the system when it is freed (glibc's own threshold rises to 32 MiB after the first large
// free, after which the parser's doubling buffers for a long string stay resident until a trim).
void map_large_blocks_alone();

// Waits until fd takes more bytes; false on a time-out, an error, or a stop while it would block.
bool wait_writable(int fd, int stop_fd, std::chrono::milliseconds timeout);

// The stream a worker answers one request on: reads see exactly the request's bytes, already received;
// writes go to the socket and give up when the client takes nothing for the write time-out, or at once
// once `stop_fd` is readable.
class request_stream : public httplib::Stream {
  public:
    request_stream(int fd, byte_queue& in, uint64_t request_bytes, std::chrono::milliseconds write_timeout,
                   int stop_fd)
        : fd_(fd), in_(in), left_(request_bytes), write_timeout_(write_timeout), stop_fd_(stop_fd) {}

    bool is_readable() const override { return left_ > 0; }
    bool is_writable() const override { return !failed_ && wait_writable(fd_, stop_fd_, write_timeout_); }
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return fd_; }

    // The `bytes` at `offset` of the request are never handed to the reader (head lines the library must
    // not see, a chunked body's trailer fields). Called before the first read, in the order of the bytes.
    void skip(uint64_t offset, uint64_t bytes) { skips_.push_back({offset, bytes}); }

    // Bytes of the request that the handler left unread.
    uint64_t unread() const { return left_; }
    // True once a write failed: the connection cannot go on.
    bool failed() const { return failed_; }

  private:
    int fd_;
    byte_queue& in_;
    uint64_t left_;
    uint64_t at_ = 0;  // request bytes handed to the reader or skipped
    struct skip_span {
        uint64_t at;
        uint64_t bytes;
    };
    std::vector<skip_span> skips_;
    size_t next_skip_ = 0;
    std::chrono::milliseconds write_timeout_;
    int stop_fd_;
    bool failed_ = false;
};

}  // namespace zelmot::drovik::detail
