// HTTP front: request gate, route table, and the cpp-httplib server with its listening thread.
#include "svr/svr_http.h"

#include <fmt/format.h>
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
#include <string_view>

#include "common/common_params.h"
#include "common/svr_log.h"
#include "svr/http_hub.h"
#include "svr/svr_handlers.h"
#include "svr/svr_health.h"
#include "svr/svr_response.h"
#include "svr/vlm_vit/image_input.h"

namespace zelmot::drovik {

namespace {

constexpr int kDefaultHttpThreads = 3;
constexpr const char* kMethodRefused = "Not support method, Please check your request.";
constexpr const char* kEndpointRefused = "Not support method or endpoint, Please check your request.";
constexpr const char* kKeyRefused = "Invalid or missing API key. Use 'Authorization: Bearer <key>' header.";

// The largest image the vision path takes, as an 8-bit RGB PNG that did not compress at all (one filter
// byte per row, deflate and chunk framing well under 1%), sent in base64 as the data URL of a request.
constexpr uint64_t kLargestImageFile = (IMAGE_MAX_PIXELS * 3 + IMAGE_MAX_SIDE) * 101 / 100;
constexpr uint64_t kLargestImageBase64 = (kLargestImageFile + 2) / 3 * 4;
static_assert(HTTP_MAX_BODY_BYTES >= kLargestImageBase64 + (16u << 20),
              "the body bound must admit the largest image with room for the rest of the request");

// The request a worker thread is answering, for the gate: what the hub knows that the head does not say.
thread_local const framed_request* serving_request = nullptr;

bool is_post_path(const std::string& path) {
    return path == "/chat/completions" || path == "/v1/chat/completions" || path == "/chat/completed" ||
           path == "/v1/chat/completed" || path == "/embeddings" || path == "/v1/embeddings";
}

bool is_models_path(const std::string& path) { return path == "/models" || path == "/v1/models"; }

// Which switch prefix the path starts with, if any; the route itself is not served.
size_t switch_prefix_length(const std::string& path) {
    for (const char* prefix : {"/models/switch/", "/v1/models/switch/"}) {
        if (path.rfind(prefix, 0) == 0) return std::strlen(prefix);
    }
    return 0;
}

bool has_valid_bearer(const httplib::Request& req, const std::vector<std::string>& keys) {
    const std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.size() <= kBearer.size() || auth.compare(0, kBearer.size(), kBearer) != 0) return false;
    return api_key_matches(std::string_view(auth).substr(kBearer.size()), keys);
}

// Step of the gate after the key check: the method that each known path accepts.
bool gate_method_by_path(const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    const std::string& method = req.method;
    const size_t switch_len = switch_prefix_length(path);
    bool known = true;
    bool allowed = false;
    if (is_post_path(path)) {
        allowed = method == "POST";
    } else if (is_models_path(path)) {
        allowed = method == "GET";
    } else if (switch_len > 0) {
        allowed = method == "GET" && path.size() > switch_len;
    } else {
        known = false;
    }
    if (allowed) return false;
    if (known) {
        send_error_reply(res, kMethodRefused, ERROR_KIND_NOT_SUPPORTED, "");
    } else {
        send_error_reply(res, kEndpointRefused, ERROR_KIND_NOT_FOUND, "");
    }
    return true;
}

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

// 413 with the error object of every refusal; the status is not one of an error kind's.
void refuse_large_body(httplib::Response& res, uint64_t limit) {
    nlohmann::ordered_json error = build_error_object(
        fmt::format("Request body too large, maximum is {} bytes.", limit), ERROR_KIND_INVALID_REQUEST, "");
    error[HTTP_STATUS_MEMBER] = 413;
    send_error_object(res, std::move(error));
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
    front_server(const http_limits& limits, size_t workers) {
        new_task_queue = [this, limits, workers] {
            hub_ = std::make_unique<connection_hub>(
                limits, workers,
                [this](httplib::Stream& strm, const framed_request& req) { return serve(strm, req); });
            return new hub_task_queue(*hub_);
        };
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

    bool serve(httplib::Stream& strm, const framed_request& req) {
        serving_request = &req;
        bool closed = false;
        const bool written = process_request(strm, req.last, closed, [](httplib::Request& r) {
            r.headers.erase("Expect");  // the hub sent "100 Continue" if the body was still to come
        });
        serving_request = nullptr;
        return written && !closed;
    }

    std::unique_ptr<connection_hub> hub_;
};

bool api_key_matches(std::string_view presented, const std::vector<std::string>& keys) {
    unsigned matched = 0;
    for (const auto& key : keys) {
        // Walk the longer of the two texts completely; only the lengths decide the loop's length.
        const size_t n = std::max(key.size(), presented.size());
        unsigned diff = key.size() == presented.size() ? 0u : 1u;
        for (size_t i = 0; i < n; ++i) {
            const auto a = static_cast<unsigned char>(i < presented.size() ? presented[i] : 0);
            const auto b = static_cast<unsigned char>(i < key.size() ? key[i] : 0);
            diff |= static_cast<unsigned>(a ^ b);
        }
        matched |= static_cast<unsigned>(diff == 0);
    }
    return matched != 0;
}

bool request_gate(const std::vector<std::string>& api_keys, const httplib::Request& req,
                  httplib::Response& res) {
    SVR_LOG_DEBUG("[SVR] req-path = %s, req-method = %s", req.path.c_str(), req.method.c_str());
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
    if (req.method == "OPTIONS") {
        res.status = 204;
        return true;
    }
    if (req.path == "/health") {
        if (req.method == "GET") return false;
        send_error_reply(res, kMethodRefused, ERROR_KIND_NOT_SUPPORTED, "");
        return true;
    }
    if (!api_keys.empty() && !has_valid_bearer(req, api_keys)) {
        send_error_reply(res, kKeyRefused, ERROR_KIND_AUTHENTICATION, "");
        return true;
    }
    return gate_method_by_path(req, res);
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
    : params_(params), body_limit_(limits.max_body_bytes) {
    if (params_.http_threads < 1) params_.http_threads = kDefaultHttpThreads;
    server_ = std::make_unique<front_server>(limits, static_cast<size_t>(params_.http_threads));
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
        if (serving_request != nullptr && serving_request->body_too_large) {
            refuse_large_body(res, body_limit_);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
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

}  // namespace zelmot::drovik
