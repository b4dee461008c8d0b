// Bare cpp-httplib server answering GET /health, the baseline of the HTTP front benchmark.
// Usage: bare_server <port> [threads]   (threads 0 = the library's default pool)
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {
httplib::Server* g_server = nullptr;
void on_stop(int) {
    if (g_server != nullptr) g_server->stop();
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <port> [threads]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int threads = argc > 2 ? std::atoi(argv[2]) : 0;
    httplib::Server server;
    g_server = &server;
    if (threads > 0) server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_tcp_nodelay(true);
    server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"status\":\"ok\"}", "application/json; charset=utf-8");
    });
    std::signal(SIGTERM, on_stop);
    std::signal(SIGINT, on_stop);
    return server.listen("127.0.0.1", port) ? 0 : 1;
}
