// HTTP front: request gate, route table, and the cpp-httplib server with its listening thread.
#include "svr/svr_http.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>

#include "common/common_params.h"
#include "common/svr_log.h"
#include "common/svr_response.h"
#include "svr/http_head.h"
#include "svr/http_hub.h"
#include "svr/svr_handlers.h"
#include "svr/svr_health.h"
#include "svr/vlm_vit/image_input.h"

namespace zelmot::drovik {

namespace {

// The front overrides the library's private process_and_close_socket, calls its protected
// process_request, and keeps the head within the line bounds compiled into it: all of 0.11.4.
constexpr bool same_text(const char* a, const char* b) {
    return *a == *b && (*a == '\0' || same_text(a + 1, b + 1));
}
static_assert(same_text(CPPHTTPLIB_VERSION, "0.11.4"),
              "the HTTP front was written against cpp-httplib 0.11.4: check front_server (it overrides "
              "process_and_close_socket and calls process_request), the error handler and the line bounds "
              "against this version before changing this check");
static_assert(HTTP_MAX_LINE_BYTES == CPPHTTPLIB_HEADER_MAX_LENGTH &&
                  HTTP_MAX_LINE_BYTES == CPPHTTPLIB_REQUEST_URI_MAX_LENGTH,
              "the front must refuse every head line that the library would refuse");

constexpr int kDefaultHttpThreads = 3;
// The largest image the vision path takes, as an 8-bit RGB PNG that did not compress at all (one filter
// byte per row, deflate and chunk framing well under 1%), sent in base64 as the data URL of a request.
constexpr uint64_t kLargestImageFile = (IMAGE_MAX_PIXELS * 3 + IMAGE_MAX_SIDE) * 101 / 100;
constexpr uint64_t kLargestImageBase64 = (kLargestImageFile + 2) / 3 * 4;
static_assert(HTTP_MAX_BODY_BYTES >= kLargestImageBase64 + (16u << 20),
              "the body bound must admit the largest image with room for the rest of the request");

// The request a worker thread is answering, for the gate: what the hub knows that the head does not say.
thread_local const framed_request* serving_request = nullptr;

// The library's default exception answer leaks the text into a header with an empty body; send an
// error object instead so that clients see the same form as for every other failure.
void answer_exception(const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "Unknown exception";
    try {
        if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    SVR_LOGF_ERROR("exception in route handler: {}", what);
    send_error_reply(res, what, ERROR_KIND_SERVER, "");
}

// SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, with which a second server
// binds a port already in use and silently shares its connections.
void exclusive_socket_options(int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

std::string regex_escape(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The library closes only on a "Connection" of exactly "close": a "close" among other options, or in
// another case, is made that one value, so that the reply says so too. True when the client asked to close.
bool settle_connection_options(httplib::Request& req) {
    bool close = false;
    const auto [first, last] = req.headers.equal_range("Connection");
    for (auto it = first; it != last; ++it) close |= has_list_token(it->second, "close");
    if (close) {
        req.headers.erase("Connection");
        req.headers.emplace("Connection", "close");
    }
    return close;
}

// The library runs each accepted socket as a task: handing it to the hub is quick, so it runs at once.
class hub_task_queue : public httplib::TaskQueue {
  public:
    explicit hub_task_queue(connection_hub& hub) : hub_(hub) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { hub_.shutdown(); }

  private:
    connection_hub& hub_;
};

}  // namespace

// The library's server with the connection hub in place of its own connection loop: the hub gathers each
// request whole and bounds the connection; the library still parses, routes and answers the request.
class front_server : public httplib::Server {
  public:
    // `api_keys` must outlive the server. The hub runs from here on, so that its counters can be read at
    // any time; the library's one listening run hands it the connections.
    front_server(const http_limits& limits, size_t workers, const std::string& spool_folder,
                 const std::vector<std::string>& api_keys)
        : hub_(std::make_unique<connection_hub>(
              limits, workers, spool_folder,
              [this](httplib::Stream& strm, const framed_request& req) { return serve(strm, req); },
              [limits, &api_keys](const request_head& head, frame_status status) {
                  return answer_while_gathering(head, status, api_keys, limits);
              })) {
        new_task_queue = [this] { return new hub_task_queue(*hub_); };
    }

    // The library listens with a backlog of 5: a burst of connections, idle ones included, then has
    // its connection requests dropped and retried a second later. Listening again widens it.
    void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

    // Gives the front access to the listening socket of a server that was bound but never started.
    void close_unstarted_socket() {
        const auto sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) ::close(sock);
    }

  private:
    bool process_and_close_socket(socket_t sock) override {
        hub_->adopt(sock);
        return true;
    }

    // The library's write path may throw (out of memory, a content provider): that ends this connection
    // only, never the worker and with it the process.
    bool serve(httplib::Stream& strm, const framed_request& req) {
        serving_request = &req;
        bool closed = false;
        bool close_asked = false;
        bool written = false;
        try {
            written = process_request(strm, req.last, closed, [&close_asked](httplib::Request& r) {
                r.headers.erase("Expect");  // the hub sent "100 Continue" if the body was still to come
                close_asked = settle_connection_options(r);
            });
        } catch (const std::exception& e) {
            SVR_LOGF_ERROR("[SVR] connection closed, its reply failed: {}", e.what());
        } catch (...) {
            SVR_LOGF_ERROR("[SVR] connection closed, its reply failed: unknown exception");
        }
        serving_request = nullptr;
        return written && !closed && !close_asked;
    }

  public:
    hub_counters counters() const { return hub_->counters(); }

  private:
    std::unique_ptr<connection_hub> hub_;
};

// The spool sits beside the log folder (on the device's disk, never on tmpfs like /tmp may be); a front
// run without a configuration (tests, benches) uses the system's folder for large temporary files.
std::string spool_folder_of(const common_params& params) {
    if (!params.cmdline_params.spool_folder.empty()) return params.cmdline_params.spool_folder;
    if (params.log_folder.empty()) return "/var/tmp";
    std::filesystem::path logs(params.log_folder);
    if (!logs.has_filename()) logs = logs.parent_path();
    return (logs.parent_path() / "spool").string();
}

std::vector<route_entry> make_route_table(server_context& ctx, const common_params& params) {
    auto health = [&ctx, &params](const httplib::Request& req, httplib::Response& res) {
        handle_health_status(ctx, params, req, res);
    };
    // Endpoint handlers plug in here, one line per route group.
    auto models = [&ctx, &params](const httplib::Request& req, httplib::Response& res) {
        handle_list_models(ctx, params, req, res);
    };
    auto chat = [&ctx, &params](const httplib::Request& req, httplib::Response& res) {
        handle_chat_completions(ctx, params, send_json_error, send_json_ok, req, res);
    };
    auto stop = [&ctx, &params](const httplib::Request& req, httplib::Response& res) {
        handle_chat_completed(ctx, params, req, res);
    };
    auto embeddings = [&ctx, &params](const httplib::Request& req, httplib::Response& res) {
        handle_embeddings(ctx, params, req, res);
    };
    return {
        {"GET", "/models", models},          {"GET", "/v1/models", models},
        {"POST", "/chat/completions", chat}, {"POST", "/v1/chat/completions", chat},
        {"POST", "/chat/completed", stop},   {"POST", "/v1/chat/completed", stop},
        {"POST", "/embeddings", embeddings}, {"POST", "/v1/embeddings", embeddings},
        {"GET", "/health", health},
    };
}

http_limits server_http_limits() {
    http_limits limits;
    limits.max_body_bytes = HTTP_MAX_BODY_BYTES;
    return limits;
}

http_front::http_front(common_params& params, std::vector<route_entry> routes, const http_limits& limits)
    : params_(params) {
    if (params_.http_threads < 1) params_.http_threads = kDefaultHttpThreads;
    server_ = std::make_unique<front_server>(limits, static_cast<size_t>(params_.http_threads),
                                             spool_folder_of(params_), params_.api_key);
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_max_count(limits.keep_alive_max);
    server_->set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count());
    server_->set_socket_options(exclusive_socket_options);
    server_->set_exception_handler(answer_exception);
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (request_gate(params_.api_key, req, res)) return httplib::Server::HandlerResponse::Handled;
        if (serving_request != nullptr && serving_request->unavailable != nullptr) {
            send_error_reply(res, serving_request->unavailable, ERROR_KIND_UNAVAILABLE, "");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Only "handled" makes the library write the length of a body given here.
    server_->set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
            return dress_library_refusal(req, res) ? httplib::Server::HandlerResponse::Handled
                                                   : httplib::Server::HandlerResponse::Unhandled;
        }));
    for (auto& route : routes) {
        const std::string pattern = regex_escape(route.path);
        if (route.method == "GET") {
            server_->Get(pattern, std::move(route.handler));
        } else if (route.method == "POST") {
            server_->Post(pattern, std::move(route.handler));
        }
    }
}

http_front::~http_front() {
    stop();
    join();
    server_->close_unstarted_socket();
}

bool http_front::bind() {
    params_.hostname = "0.0.0.0";
    errno = 0;
    if (server_->bind_to_port(params_.hostname, params_.port)) {
        server_->widen_backlog();
        return true;
    }
    bind_error_ = std::strerror(errno);
    return false;
}

int http_front::bind_loopback_any_port() {
    errno = 0;
    const int port = server_->bind_to_any_port("127.0.0.1");
    if (port > 0) {
        server_->widen_backlog();
        return port;
    }
    bind_error_ = std::strerror(errno);
    return -1;
}

void http_front::start() {
    if (listener_.joinable()) return;
    listener_ = std::thread([this] {
        server_->listen_after_bind();
        listener_done_.store(true);
    });
    // stop() is ignored until the accept loop runs, so wait for it (or for its early end).
    while (!server_->is_running() && !listener_done_.load()) {
        timespec pause{0, 1000000};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
}

void http_front::stop() {
    if (server_->is_running()) server_->stop();
}

void http_front::join() {
    if (listener_.joinable()) listener_.join();
}

bool http_front::is_running() const { return server_->is_running(); }

httplib::Server& http_front::server() { return *server_; }

hub_counters http_front::counters() const { return server_->counters(); }

}  // namespace zelmot::drovik
