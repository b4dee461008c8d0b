// Connection model of the HTTP front: one epoll set of every open connection, read without blocking
// until a connection holds a whole request, which the request worker that completed it then answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "svr/http_framer.h"

namespace httplib {
class Stream;
}  // namespace httplib

namespace zelmot::drovik {

// Bounds of the connections. A connection past a time limit is closed without a reply, but for the wait
// for a large-body permit, which ends in 503, and a body cut mid-way, which gets 408 first.
struct http_limits {
    size_t max_head_bytes = 64 * 1024;                // request line and headers together (431)
    uint64_t max_body_bytes = 0;                      // a larger body is answered unread (413)
    std::chrono::milliseconds idle_timeout{5000};     // until a request's first byte; a small body's bytes
    std::chrono::milliseconds head_timeout{10000};    // from that byte to the end of the head
    std::chrono::milliseconds body_timeout{5000};     // each window in which a permit's body keeps its rate
    uint64_t min_body_rate = 64 * 1024;               // bytes per second such a body averages in each window
    uint64_t large_body_bytes = 1024 * 1024;          // buffered past this, a body needs a large-body permit
    size_t buffer_budget = 32u << 20;                 // bytes buffered at once by connections without one
    std::chrono::milliseconds permit_timeout{15000};  // wait for a permit or for budget room, then 503
    uint64_t progress_floor = 8 * 1024;               // bytes a second: a head or body slower gives way
    std::chrono::milliseconds progress_window{2000};  // the rate is measured over the last one or two
    std::chrono::milliseconds write_timeout{5000};    // a reply that the client does not take
    std::chrono::milliseconds linger_timeout{2000};   // reading and dropping after a refusal
    size_t keep_alive_max = 5;                        // requests per connection
    size_t max_connections = 4096;  // open at once (and at most 3/4 of the descriptor limit); a new one
                                    // closes an idle or a parked connection, else is refused (503)
};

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

// Owns the open connections of one listening run. The request workers wait on one epoll set: the worker
// that a socket's bytes wake reads them without blocking, and when they complete a request it answers
// it itself, then goes back to the set. A connection that waits for bytes holds no thread, so idle,
// slow and half-sent connections cost memory only, and that memory has one bound: past the buffer
// budget a connection is not read (its client's kernel keeps the rest) until room frees. A body no
// route reads is dropped as it comes. Thread-safe: adopt() from the accepting thread, shutdown() once
// from anywhere.
class connection_hub {
  public:
    // `workers` threads answer requests, one at a time each; `serve` answers each; `judge` may refuse one
    // first.
    connection_hub(const http_limits& limits, size_t workers, request_server serve, head_judge judge);
    // Shuts down when that has not been done.
    ~connection_hub();

    connection_hub(const connection_hub&) = delete;
    connection_hub& operator=(const connection_hub&) = delete;

    // Takes over an accepted socket; it is closed when its connection ends.
    void adopt(int sock);

    // Lets running requests end (a reply write that would block gives up at once), answers every
    // request that has come whole, or whose head has, with 503, closes every connection and joins the
    // workers.
    void shutdown();

  private:
    struct conn;
    // PERMIT and MEMORY are parked: not read, watched only for their client going.
    enum class wait_kind { REQUEST, HEAD, BODY, PERMIT, MEMORY, LINGER };
    using clock_type = std::chrono::steady_clock;
    using conn_table = std::unordered_map<uint64_t, std::unique_ptr<conn>>;
    // A connection closed so that one that waits gets what it holds: a parked one is answered 503, a body
    // being read 408; the worker that chose it owns it until then.
    struct giving_way {
        conn* c;
        bool parked;
    };
    static constexpr uint64_t kStopId = 1;   // event id of the stop descriptor
    static constexpr uint64_t kTimerId = 2;  // event id of the sweep timer; connections count from 16

    void take_in_locked(int sock);
    void worker_loop();
    conn* claim(uint64_t id, uint32_t events);
    bool parked_request_may_be_whole(const conn& c) const;
    void drive(conn& c);
    bool receive(conn& c, bool any_size = false);
    size_t reserve_room(size_t wanted, size_t headroom);
    size_t headroom(const conn& c) const;
    bool room_for(const conn& c) const;
    bool frame_buffered(conn& c);
    bool on_head_complete(conn& c);
    void start_dropping_body(conn& c);
    bool judged_refused(conn& c);
    bool serve(conn& c, const char* unavailable);
    void next_request(conn& c);
    void wait_for_more(conn& c);
    void rearm(conn& c, wait_kind kind, clock_type::time_point deadline);
    void park_for_memory(conn& c, wait_kind kind, std::vector<giving_way>& out);
    void start_linger(conn& c);
    void refuse_slow_body(conn& c);
    void drop_input(conn& c);
    void close_conn(conn& c);
    void settle(conn& c);
    void wake_memory_waiters();
    void wake_memory_waiter_locked();
    void forget_parked_locked(const conn& c);
    void sweep();
    void sweep_locked(std::vector<std::unique_ptr<conn>>& expired, std::vector<conn*>& refused,
                      std::vector<conn*>& slow);
    bool budget_drained_locked();
    bool body_window_failed(conn& c, clock_type::time_point now);
    clock_type::time_point time_limit(const conn& c, wait_kind kind) const;
    void restart_time_limit(conn& c, clock_type::time_point now);
    bool take_body_permit(conn& c, std::vector<giving_way>& out);
    void release_body_permit(conn& c);
    void hand_on_permit_locked();
    void grant_permit_locked(conn& c);
    void rearm_timer_locked();
    std::unique_ptr<conn> evict_locked();
    conn_table::iterator longest_waiting_locked();
    void answer_on_stop(conn& c);

    // Giving way (http_hub_give_way.cpp): who keeps what others wait for.
    void note_progress(conn& c, size_t bytes, clock_type::time_point now);
    void restart_progress(conn& c, clock_type::time_point now);
    uint64_t progress_rate(const conn& c, clock_type::time_point now) const;
    conn* slowest_locked(bool for_room, bool for_permit, clock_type::time_point now);
    void make_room_locked(size_t wanted, std::vector<giving_way>& out);
    void make_room_for_first_locked(std::vector<giving_way>& out);
    void lend_permit_locked(size_t wanted);
    void free_permit_locked(std::vector<giving_way>& out);
    void give_way(const std::vector<giving_way>& out);
    void tell_evicted(const conn& c);

    const http_limits limits_;
    const request_server serve_;
    const head_judge judge_;
    size_t max_open_ = 0;
    int epoll_fd_ = -1;
    int stop_fd_ = -1;   // readable from shutdown on: wakes the workers, ends every blocked write
    int timer_fd_ = -1;  // ticks the sweep of connections past their time limits
    std::atomic<bool> stopping_{false};
    bool shut_down_ = false;
    std::vector<std::thread> workers_;

    // Guards the table, each connection's waiting fields and the body permits.
    std::mutex table_mutex_;
    conn_table conns_;
    uint64_t next_id_ = 16;  // ids below are the hub's own descriptors
    size_t free_body_permits_;
    std::deque<uint64_t> permit_waiters_;  // connections parked until a large-body permit frees
    std::deque<uint64_t> memory_waiters_;  // connections parked until the budget has room

    std::atomic<size_t> budget_used_{0};  // bytes buffered by bodies without a permit, their heads included
    // Connections parked or parking for room: raised before a parker looks for room, read after room is
    // given back, so that one of the two always sees the other.
    std::atomic<size_t> memory_parked_{0};
    size_t budget_high_ = 0;  // the most buffered since the last return (under the lock)
};

}  // namespace zelmot::drovik
