// The honest clients of the attack benchmark: raw HTTP/1.1 over blocking loopback sockets, each bounded
// in time, each reporting the reply's status and how long it took.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace bench {

using clock_type = std::chrono::steady_clock;

// One request's outcome: status 0 when no reply came (closed unanswered or past the time limit).
struct probe {
    int status = 0;
    double seconds = 0;
    bool timed_out = false;  // still unanswered at the time limit
};

// A chat request for the stand-in model "text" of exactly `bytes` bytes of body: the fill is a system
// message and the user says "hi", so that a model that echoes the user answers in a few tokens.
std::string chat_body(size_t bytes);
std::string chat_head(size_t body_bytes, bool chunked = false);
// A chat whose user message is `chars` characters (an echoing model answers as many tokens).
std::string echo_chat_body(size_t chars);
// A chat for a model named by `name_bytes` characters: none is served, and the 400 quotes the name.
std::string unknown_model_chat_body(size_t name_bytes);

// GET /health on a new connection.
probe fresh_health(int port, double limit_s);

// A 2 KB chat on a new connection.
probe fresh_chat(int port, double limit_s);

// A chat of `bytes` whose body is sent at `rate` bytes a second.
probe slow_chat(int port, size_t bytes, size_t rate, double limit_s);

// `request` sent whole, then the client's half-close; its reply awaited.
probe half_closed(int port, const std::string& request, double limit_s);

// A chat body of `bytes` sent from a thread of its own: its first `burst` bytes at once, the rest at `rate`
// bytes a second, until it is whole or the object dies (its reply is not read).
class paced_body {
  public:
    paced_body(int port, size_t bytes, size_t burst, size_t rate);
    ~paced_body();
    paced_body(const paced_body&) = delete;
    paced_body& operator=(const paced_body&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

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
