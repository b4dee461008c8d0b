// Connection model of the HTTP front: a connection is read until it holds a whole request, and only then
// does one of a fixed number of request workers answer it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "svr/http_framer.h"

namespace httplib {
class Stream;
}  // namespace httplib

namespace zelmot::drovik {

// Bounds of one connection. A connection past a time limit is closed without a reply.
struct http_limits {
    size_t max_head_bytes = 64 * 1024;               // request line and headers together (431)
    uint64_t max_body_bytes = 0;                     // a larger body is answered unread (413)
    std::chrono::milliseconds idle_timeout{5000};    // keep-alive: until the first byte of a request
    std::chrono::milliseconds head_timeout{10000};   // from that byte to the end of the head
    std::chrono::milliseconds body_timeout{5000};    // a body that makes no progress
    std::chrono::milliseconds write_timeout{5000};   // a reply that the client does not take
    std::chrono::milliseconds linger_timeout{2000};  // reading and dropping after a refusal
    size_t keep_alive_max = 5;                       // requests per connection
    size_t max_connections = 128;                    // served at once; more wait to be taken up
};

// One whole request as a worker receives it.
struct framed_request {
    bool last = false;           // the connection closes after this reply
    uint64_t trailer_at = 0;     // where the chunked trailer's fields start in the request's bytes
    uint64_t trailer_bytes = 0;  // and their length (0: none); a reader must skip them
};

// Answers one request: reads it from `strm` (which holds exactly its bytes) and writes the reply there.
// Returns false when the connection must not serve another request.
using request_server = std::function<bool(httplib::Stream& strm, const framed_request& req)>;

// Judges a request while it is gathered: called once its head is complete, before its body is read,
// and whenever framing refuses it. Returns the whole reply to send before the connection ends unread,
// or nothing to go on gathering.
using head_judge = std::function<std::string(const request_head& head, frame_status status)>;

// Owns the open connections of one listening run: each runs on a connection thread of its own (an
// elastic pool, up to `max_connections`), which gathers every request whole and only then takes one of
// the request-worker permits to have it answered. Thread-safe: adopt() from the accepting thread,
// shutdown() once from anywhere.
class connection_hub {
  public:
    // `workers` requests are answered at once; `serve` answers each; `judge` may refuse one first.
    connection_hub(const http_limits& limits, size_t workers, request_server serve, head_judge judge);
    // Shuts down when that has not been done.
    ~connection_hub();

    connection_hub(const connection_hub&) = delete;
    connection_hub& operator=(const connection_hub&) = delete;

    // Takes over an accepted socket; it is closed when its connection ends.
    void adopt(int sock);

    // Ends every connection that waits for a request, lets requests already whole be answered (a
    // reply write that would block gives up at once), and joins every connection thread.
    void shutdown();

  private:
    struct conn;

    // A fixed number of permits; acquire() waits for one, or gives up (false) once closed.
    class permit_pool {
      public:
        explicit permit_pool(size_t n) : free_(n) {}
        bool acquire();
        void release();
        void close();

      private:
        std::mutex mutex_;
        std::condition_variable cv_;
        size_t free_;
        bool closed_ = false;
    };
    enum class gathered { GATHER_READY, GATHER_REFUSED, GATHER_ENDED };

    void connection_thread();
    void run_connection(int sock);
    gathered gather_request(conn& c);
    bool frame_buffered(conn& c);
    bool judged_refused(conn& c, bool head_was_complete);
    bool serve(conn& c);
    void release_body_permit(conn& c);
    void linger(conn& c);

    const http_limits limits_;
    const request_server serve_;
    const head_judge judge_;
    int stop_fd_ = -1;  // readable from shutdown on: every wait of a connection thread watches it
    std::atomic<bool> stopping_{false};
    bool shut_down_ = false;

    permit_pool request_permits_;  // the request workers
    permit_pool body_permits_;     // requests that may buffer a large body at once

    std::mutex pool_mutex_;
    std::condition_variable pool_cv_;
    std::deque<int> pending_;  // accepted sockets waiting for a connection thread
    size_t idle_threads_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace zelmot::drovik
