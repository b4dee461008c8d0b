// HTTP front of the server: the cpp-httplib server, its request gate, route table and listening thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "svr/http_gate.h"
#include "svr/http_hub.h"

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace zelmot::drovik {

struct server_context;
struct common_params;
class front_server;

// Largest request body served; a larger one is answered 413 before it is read whole. It admits the
// largest image the vision path accepts, base64-encoded in a data URL, with room for the messages.
inline constexpr uint64_t HTTP_MAX_BODY_BYTES = 160ull << 20;

// The connection bounds the server runs with: HTTP_MAX_BODY_BYTES and the time limits' defaults.
http_limits server_http_limits();

// Serves one request that the gate passed on; the context and parameters are bound in.
using route_handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// One route: exact method ("GET"/"POST") and exact path, and the handler that serves it.
struct route_entry {
    std::string method;
    std::string path;
    route_handler handler;
};

// The server's routes in registration order: the model list, chat completions, the stop route,
// embeddings and /health, bound to the run's context and start-up parameters (both must outlive
// the server). This table is where endpoint handlers are plugged in.
std::vector<route_entry> make_route_table(server_context& ctx, const common_params& params);

// The server object with the gate and routes installed and its listening thread.
// Life cycle: construct, bind, start, then stop and join (the destructor does both).
class http_front {
  public:
    // Creates the server with the gate, the routes and TCP_NODELAY; an `http_threads` below 1
    // in params becomes 3 and is the number of request workers. Reads `api_key`; params must outlive
    // *this. `limits` bound each connection (tests give smaller ones).
    http_front(common_params& params, std::vector<route_entry> routes,
               const http_limits& limits = server_http_limits());
    ~http_front();

    http_front(const http_front&) = delete;
    http_front& operator=(const http_front&) = delete;

    // Sets params.hostname to "0.0.0.0" and binds it with params.port. False on failure;
    // bind_error_text() then holds the system's reason.
    bool bind();

    // Binds "127.0.0.1" on a free port chosen by the system; returns the port or -1 (tests, benches).
    int bind_loopback_any_port();

    // The strerror text of the last failed bind.
    const std::string& bind_error_text() const { return bind_error_; }

    // Starts the listening thread and returns once the server runs or has left service.
    void start();

    // Stops accepting and closes the listening socket, then every connection, answering 503 where a
    // request's head has come and no worker took it; harmless when not running or stopped twice. A handler
    // that blocks is not interrupted: join() waits for it, but a reply write that would block gives up at
    // once.
    void stop();

    // Joins the listening thread, which ends after the server has stopped and its workers joined.
    void join();

    // True while the accept loop runs.
    bool is_running() const;

    // The underlying server (tests and benches only).
    httplib::Server& server();

    // What the connections have done so far (tests wait on these).
    hub_counters counters() const;

  private:
    common_params& params_;
    std::unique_ptr<front_server> server_;
    std::thread listener_;
    std::atomic<bool> listener_done_{false};
    std::string bind_error_;
};

}  // namespace zelmot::drovik
