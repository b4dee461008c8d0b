// Private to the connection hub's sources: one client connection and the request being gathered on it.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "svr/http_conn_io.h"
#include "svr/http_framer.h"
#include "svr/http_hub.h"

namespace zelmot::drovik {

// Watches fd in the epoll set (op: add or modify) for `events`, reported with `id`; epoll_ctl's result.
inline int epoll_watch(int epoll_fd, int op, int fd, uint64_t id, uint32_t events = EPOLLIN | EPOLLONESHOT) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    return ::epoll_ctl(epoll_fd, op, fd, &ev);
}

// True when bytes the client sent wait in the socket unread (every worker was busy, or the hub chose not
// to read them): a delay of the server's, not the client's.
inline bool bytes_unread(int fd) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// A reply sent only if the socket takes it at once: a client that reads nothing holds no worker for it.
inline void send_best_effort(int fd, const std::string& reply) {
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The worker that holds it (`owned`) uses the buffer and framing fields alone; the waiting fields change
// under the hub's table mutex. Its buffered bytes, but for those read with the head, are counted in the
// hub's budget (`charged`) once its head is whole and while it has no permit, and always given back when
// it is destroyed.
struct connection_hub::conn {
    conn(uint64_t conn_id, int sock, const http_limits& limits, std::atomic<size_t>& budget_used)
        : id(conn_id), fd(sock), used(budget_used), framer(limits.max_head_bytes, limits.max_body_bytes) {}
    ~conn() {
        used.fetch_sub(charged);
        ::close(fd);
    }
    conn(const conn&) = delete;
    conn& operator=(const conn&) = delete;

    // Request bytes this connection holds in memory.
    size_t holding() const { return in.size() + kept_head.size(); }

    const uint64_t id;
    const int fd;
    std::atomic<size_t>& used;  // the hub's count of buffered bytes
    size_t charged = 0;         // of them, this connection's
    detail::byte_queue in;
    detail::byte_queue kept_head;  // the head of a request whose body is dropped as it comes
    request_framer framer;
    size_t framed = 0;  // bytes of `in` the framer has seen
    size_t served = 0;  // requests answered on this connection
    bool peer_closed = false;
    bool head_seen = false;             // on_head_complete ran for this request
    bool drop_body = false;             // no route reads this request's body: it is dropped as it comes
    bool starved = false;               // bytes wait in the socket that the budget had no room for
    bool body_begun = false;            // the budget has granted this body room once
    size_t head_read = 0;               // bytes read while this request's head was: never charged
    clock_type::time_point idle_since;  // the accept or the last reply
    clock_type::time_point head_start;  // the request's first byte
    clock_type::time_point last_byte;   // the last bytes received

    bool owned = false;
    bool body_permit = false;
    wait_kind waiting = wait_kind::REQUEST;
    wait_kind parked_from = wait_kind::REQUEST;  // what a connection parked for memory waited for
    clock_type::time_point deadline;             // of what it waits for
    clock_type::time_point parked_since;         // for a permit or for memory
    clock_type::time_point window_start;         // a permit body's current rate window
    uint64_t window_bytes = 0;                   // body bytes framed in it
    // The request's progress, for giving way: bytes framed in the current window and the one before.
    clock_type::time_point rate_since;  // start of the window before (or of the measure)
    clock_type::time_point rate_mark;   // start of the current window
    uint64_t rate_before = 0;
    uint64_t rate_now = 0;
};

}  // namespace zelmot::drovik
