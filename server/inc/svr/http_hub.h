// The HTTP front's connections: one loop, run by four threads together (a connection's events under its
// shard's lock), moves every byte between the sockets, memory and the spool, and the request workers
// answer whole requests without ever waiting on a client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "svr/http_framer.h"
#include "svr/http_policy.h"

namespace httplib {
class Stream;
}  // namespace httplib

namespace zelmot::drovik {

// One whole request as a worker receives it.
struct framed_request {
    const char* unavailable = nullptr;  // when set, answer 503 with this message instead of serving
    bool last = false;                  // the connection closes after this reply
};

// Answers one request: reads it from `strm` (which holds exactly its bytes) and writes the reply there.
// Returns false when the connection must not serve another request.
using request_server = std::function<bool(httplib::Stream& strm, const framed_request& req)>;

// Judges a request while it is gathered: called once its head is complete, before its body is read,
// and whenever framing refuses it. Returns the whole reply to send before the connection ends unread,
// or nothing to go on gathering.
using head_judge = std::function<std::string(const request_head& head, frame_status status)>;

// What the hub has done so far; tests wait on these rather than on the clock.
struct hub_counters {
    uint64_t open = 0;        // connections held now
    uint64_t bytes_read = 0;  // request bytes received
    uint64_t heads = 0;       // heads read whole
    uint64_t requests = 0;    // requests read whole and handed to the workers
    uint64_t replies = 0;     // replies the workers finished
    uint64_t spooled = 0;     // bytes on disk now
};

// Owns the open connections of one listening run. Thread-safe: adopt() from the accepting thread,
// shutdown() once from anywhere.
class connection_hub {
  public:
    // `workers` threads answer requests with `serve`; `judge` may refuse one from its head first. Bodies
    // and replies past a connection's buffer wait in files in `spool_folder`.
    connection_hub(const http_limits& limits, size_t workers, const std::string& spool_folder,
                   request_server serve, head_judge judge);
    // Shuts down when that has not been done.
    ~connection_hub();

    connection_hub(const connection_hub&) = delete;
    connection_hub& operator=(const connection_hub&) = delete;

    // Takes over an accepted socket; it is closed when its connection ends.
    void adopt(int sock);

    // Answers every request whose head has come and no worker took with 503, lets the running requests
    // end and sends what the sockets take of their replies at once, closes every connection and joins
    // the threads.
    void shutdown();

    hub_counters counters() const;

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace zelmot::drovik
