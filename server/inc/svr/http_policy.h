// The connection policy of the HTTP front: each connection's phase, deadline, credit and spool bytes, and
// who gives way. Socket-free and clock-free: every time is passed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelmot::drovik {

// Bounds of the connections. The served values come from server_http_limits; tests give smaller ones.
struct http_limits {
    size_t buffer_bytes =
        16 * 1024;                // a connection's buffer: the head bound (431), the largest body in memory
    uint64_t max_body_bytes = 0;  // a larger body is answered from its head (413)
    std::chrono::milliseconds idle_timeout{5000};    // to a request's first byte, from the accept or a reply
    std::chrono::milliseconds head_timeout{10000};   // from that byte to the end of the head
    std::chrono::milliseconds body_timeout{5000};    // between two bytes of a body (408)
    std::chrono::milliseconds reply_timeout{5000};   // a reply's bytes waiting without the client taking any
    std::chrono::milliseconds linger_timeout{2000};  // reading and dropping after a refusal
    uint64_t progress_floor = 8 * 1024;              // bytes a second of a head, body or reply on schedule
    std::chrono::milliseconds credit_grace{100};     // credit a phase starts with
    std::chrono::milliseconds credit_ahead{4000};    // the most credit may run ahead of the clock
    uint64_t spool_bytes = 1ull << 30;               // bodies and replies on disk at once
    uint64_t spool_disk_reserve = 128ull << 20;      // disk space the spool leaves free
    size_t stream_unsent_bytes = 1u << 20;           // a write finding more unsent ends its reply
    size_t keep_alive_max = 5;                       // requests per connection
    size_t max_connections = 4096;  // open at once (at most a quarter of the descriptor limit)
};

// Where a connection stands. Only HEAD, BODY and SENDING have a credit; QUEUED and SERVING have no deadline.
enum class conn_phase : uint8_t {
    IDLE,     // waiting for a request's first byte
    HEAD,     // reading a head
    BODY,     // reading a body
    QUEUED,   // whole, waiting for a worker
    SERVING,  // a worker answers it; nothing of its reply waits unsent
    SENDING,  // reply bytes wait for the client to take them
    LINGER,   // refused: its input is read and dropped until it closes
};

// Not thread-safe: its owner serialises the calls.
class connection_policy {
  public:
    using time_point = std::chrono::steady_clock::time_point;

    explicit connection_policy(const http_limits& limits) : limits_(limits), bound_(limits.spool_bytes) {}

    // A new connection, idle from `now`.
    void open(uint64_t id, time_point now);
    // The connection leaves; its spool bytes are free again.
    void close(uint64_t id);
    size_t open_count() const { return conns_.size(); }

    // The connection starts `phase` at `now`: the phase's deadline, and a fresh credit for a head, a body or
    // a reply.
    void enter(uint64_t id, conn_phase phase, time_point now);

    // `bytes` of its head or body came, or of its reply went, at `now`: the body's and the reply's deadlines
    // move, and the credit moves by bytes / floor, at most credit_ahead past `now`.
    void progress(uint64_t id, uint64_t bytes, time_point now);

    // True when a head, body or reply has fallen past its credit.
    bool behind(uint64_t id, time_point now) const;

    // The connections whose deadline has come at `now`, with the phase it ends.
    std::vector<std::pair<uint64_t, conn_phase>> expired(time_point now) const;
    // Whether the connection's deadline has come at `now`: one the owner looks at again before ending it.
    bool due(uint64_t id, time_point now) const;

    // At the connection bound, the one a newcomer takes the place of: a lingering connection, else the one
    // most behind, else the longest idle. None when every connection is on schedule or busy.
    std::optional<uint64_t> make_way(time_point now) const;

    // What a spool request gets: its bytes, and the connections that give way for them (their bytes
    // already counted free), or nothing.
    struct spool_grant {
        bool granted = false;
        std::vector<uint64_t> giving_way;
    };
    // Counts `bytes` more on disk for the connection. Past the bound, when `displace`, the bodies and
    // replies furthest behind that hold spool give way, most behind first, if together they free enough.
    spool_grant spool(uint64_t id, uint64_t bytes, bool displace, time_point now);
    // The connection's spool bytes are `bytes` fewer.
    void unspool(uint64_t id, uint64_t bytes);
    uint64_t spooled() const { return spooled_; }

    // The spool's disk has `free_bytes` free now; the bound shrinks to what it holds plus that, less the
    // reserve, and never grows past spool_bytes.
    void disk_free(uint64_t free_bytes);
    uint64_t spool_bound() const { return bound_; }

  private:
    struct entry {
        conn_phase phase = conn_phase::IDLE;
        time_point since;   // the phase's start, or a body's or reply's last progress
        time_point credit;  // on schedule while the clock has not passed it
        uint64_t spooled = 0;
    };

    time_point deadline(const entry& e) const;
    static bool judged(conn_phase p) {
        return p == conn_phase::HEAD || p == conn_phase::BODY || p == conn_phase::SENDING;
    }

    http_limits limits_;
    std::unordered_map<uint64_t, entry> conns_;
    uint64_t spooled_ = 0;
    uint64_t bound_;
};

}  // namespace zelmot::drovik
