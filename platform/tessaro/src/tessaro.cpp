// tessaro stand-in: a small llama.cpp-style HTTP server for one model, run until SIGINT/SIGTERM.
#include "tessaro.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace zelmot::vendarapi {

namespace {

struct backend_options {
    std::string host;
    int port = 8080;
    std::string model;
    std::string alias;
    std::vector<std::string> api_keys;
};

// Write end of the stop pipe; the signal handler only writes one byte to it.
int g_stop_write_fd = -1;

// Only write is called here, which may be used in a signal handler; the byte wakes the stopper
// thread in serve_until_stopped.
void on_stop_signal(int) {
    const char byte = 's';
    const ssize_t written = ::write(g_stop_write_fd, &byte, 1);
    (void)written;
}

// Masks the value that follows each --api-key: {"prog", "--api-key", "k"} logs argv[2] as "****"
// while the flag itself is shown.
std::string masked_argument(const std::vector<std::string>& args, size_t i) {
    return i > 0 && args[i - 1] == "--api-key" ? "****" : args[i];
}

void log_arguments(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::printf("[TESSARO] argv[%zu] = \"%s\"\n", i, masked_argument(args, i).c_str());
    }
    std::fflush(stdout);
}

// Index 0 is the program name. An option with no value after it is skipped, like unknown ones, and
// only a bad --port fails. Repeats overwrite earlier values, except --api-key, whose values pile
// up.
bool parse_options(const std::vector<std::string>& args, backend_options& opts) {
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& name = args[i];
        const bool has_value = i + 1 < args.size();
        if (name == "--host" && has_value) {
            opts.host = args[++i];
        } else if (name == "--port" && has_value) {
            char* end = nullptr;
            const long port = std::strtol(args[++i].c_str(), &end, 10);
            // Refuses empty text, trailing characters and values outside 1 to 65535; for "80x",
            // end stops at the x, so the value fails.
            if (end == args[i].c_str() || *end != '\0' || port < 1 || port > 65535) {
                std::fprintf(stderr, "[TESSARO] invalid --port value: %s\n", args[i].c_str());
                return false;
            }
            opts.port = static_cast<int>(port);
        } else if (name == "--model" && has_value) {
            opts.model = args[++i];
        } else if (name == "--alias" && has_value) {
            opts.alias = args[++i];
        } else if (name == "--api-key" && has_value) {
            opts.api_keys.push_back(args[++i]);
        }
    }
    if (opts.host.empty()) opts.host = "127.0.0.1";
    // With no --alias, the model path is used as the listed model id.
    if (opts.alias.empty()) opts.alias = opts.model;
    return true;
}

bool is_readable_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), R_OK) == 0;
}

// Walks every key and every byte without returning early. A length difference sets diff on its
// own, and the shorter string is padded with 0 so the loop can run to the longer length.
bool key_matches(const std::string& presented, const std::vector<std::string>& keys) {
    unsigned matched = 0;
    for (const auto& key : keys) {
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

// With no keys configured every request passes. Otherwise the header must be "Bearer " followed by
// at least one character, so an empty token is refused before any comparison.
bool authorized(const httplib::Request& req, const std::vector<std::string>& keys) {
    if (keys.empty()) return true;
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    return auth.size() > prefix.size() && auth.compare(0, prefix.size(), prefix) == 0 &&
           key_matches(auth.substr(prefix.size()), keys);
}

void install_routes(httplib::Server& svr, const backend_options& opts) {
    // Taken once when the routes are installed, so every listing reports the same created time.
    const long long created = static_cast<long long>(std::time(nullptr));
    svr.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"ok"})", "application/json; charset=utf-8");
    });
    // opts is captured by reference; it lives in llama_server_api_main until serving has ended.
    auto models = [&opts, created](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, opts.api_keys)) {
            res.status = 401;
            res.set_content(
                R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})",
                "application/json; charset=utf-8");
            return;
        }
        const nlohmann::ordered_json body = {
            {"object", "list"},
            {"data",
             {{{"id", opts.alias}, {"object", "model"}, {"created", created}, {"owned_by", "llamacpp"}}}}};
        // The replace handler swaps invalid UTF-8 in the alias for a replacement character instead
        // of throwing.
        res.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                        "application/json; charset=utf-8");
    };
    svr.Get("/v1/models", models);
    svr.Get("/models", models);
}

// Swaps in the stop handlers for SIGINT and SIGTERM and puts the previous ones back on destruction.
class stop_signals {
  public:
    // sa_flags stays zero, so there is no SA_RESTART; a signal can interrupt the stopper's read
    // with EINTR, which its loop retries.
    explicit stop_signals(int write_fd) {
        g_stop_write_fd = write_fd;
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
    }
    ~stop_signals() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
        g_stop_write_fd = -1;
    }

  private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

// Serves until a stop byte arrives on the pipe; the stopper thread waits for the accept loop to run
// first, because the server ignores a stop that comes before it.
void serve_until_stopped(httplib::Server& svr, int read_fd, int write_fd, std::atomic<int>& status) {
    // listen_done lets the stopper leave its wait when listening ends without is_running ever
    // turning true.
    std::atomic<bool> listen_done{false};
    std::thread stopper([&] {
        char byte = 0;
        // Retries only on EINTR; a byte, end of file or any other error all go on to stop the
        // server.
        while (::read(read_fd, &byte, 1) < 0 && errno == EINTR) {
        }
        while (!svr.is_running() && !listen_done.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        svr.stop();
    });
    // Set to 2 just before the accept loop starts; the error returns in llama_server_api_main
    // leave status untouched.
    status.store(2);
    svr.listen_after_bind();
    listen_done.store(true);
    // After listening ends for any reason, this byte makes the stopper's read return, so join
    // cannot hang when no signal arrived.
    const char wake = 'q';
    const ssize_t written = ::write(write_fd, &wake, 1);
    (void)written;
    stopper.join();
}

}  // namespace

int llama_server_api_main(int argc, char** argv, std::atomic<int>& status) {
    std::vector<std::string> args;
    // A null argv entry becomes an empty string, so argc alone bounds the copy.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    log_arguments(args);

    backend_options opts;
    if (!parse_options(args, opts)) return 1;
    if (!is_readable_file(opts.model)) {
        std::fprintf(stderr, "[TESSARO] model file '%s' does not exist or cannot be read\n",
                     opts.model.c_str());
        return 1;
    }

    httplib::Server svr;
    svr.set_tcp_nodelay(true);
    // Without SO_REUSEPORT: a port that is in use must fail to bind rather than be shared.
    svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    install_routes(svr, opts);
    if (!svr.bind_to_port(opts.host, opts.port)) {
        std::fprintf(stderr, "[TESSARO] couldn't bind %s:%d: %s\n", opts.host.c_str(), opts.port,
                     std::strerror(errno));
        return 1;
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "[TESSARO] pipe2() failure: %s\n", std::strerror(errno));
        return 1;
    }
    {
        // The scope restores the previous handlers and resets g_stop_write_fd to -1 before the
        // pipe ends are closed.
        stop_signals signals(fds[1]);
        std::printf("[TESSARO] serving model '%s' as '%s' on %s:%d\n", opts.model.c_str(), opts.alias.c_str(),
                    opts.host.c_str(), opts.port);
        std::fflush(stdout);
        serve_until_stopped(svr, fds[0], fds[1], status);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    // Reached only after a normal stop, so 0 follows the 2 set while serving.
    status.store(0);
    std::printf("[TESSARO] server stopped\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace zelmot::vendarapi
