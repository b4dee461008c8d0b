// The honest clients of the attack benchmark: raw HTTP/1.1 over blocking loopback sockets, each bounded
// in time, each reporting the reply's status and how long it took.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace bench {

using clock_type = std::chrono::steady_clock;

// One request's outcome: status 0 when no reply came (closed unanswered or past the time limit).
struct probe {
    int status = 0;
    double seconds = 0;
    bool timed_out = false;  // still unanswered at the time limit
};

// A chat request for the stand-in model "text" of exactly `bytes` bytes of body.
std::string chat_body(size_t bytes);
std::string chat_head(size_t body_bytes, bool chunked = false);

// GET /health on a new connection.
probe fresh_health(int port, double limit_s);

// A 2 KB chat on a new connection.
probe fresh_chat(int port, double limit_s);

// A chat of `bytes` whose body is sent at `rate` bytes a second.
probe slow_chat(int port, size_t bytes, size_t rate, double limit_s);

// `request` sent whole, then the client's half-close; its reply awaited.
probe half_closed(int port, const std::string& request, double limit_s);

// One connection that asks GET /health again and again. A connection that reached the server's
// requests-per-connection bound, or was closed, is replaced before the next measured request (its first
// request unmeasured), so next() always measures a keep-alive connection's next request.
class keep_alive {
  public:
    explicit keep_alive(int port) : port_(port) {}
    ~keep_alive();
    keep_alive(const keep_alive&) = delete;
    keep_alive& operator=(const keep_alive&) = delete;

    // Opens a new connection and asks once.
    probe open(double limit_s);
    // The next request on an open connection (opened first when there is none, and when that fails, its
    // outcome).
    probe next(double limit_s);

  private:
    probe ask(double limit_s);

    int port_;
    int fd_ = -1;
    int served_ = 0;
};

}  // namespace bench
