// What chat bodies of many object members cost a running server: the time to answer one body of n
// members at the top level and in a nested object, and how long /health waits while three bodies of
// 120,000 members (1.3 MB each) take every request worker. The model must be named "text".
// Usage: many_keys <port> <members>...
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// `n` members "k000000":1, ... without braces.
std::string members(size_t n) {
    std::string text;
    text.reserve(n * 12);
    char key[32];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(key, sizeof(key), "%s\"k%06zu\":1", i > 0 ? "," : "", i);
        text += key;
    }
    return text;
}

const std::string kHead = R"({"model":"text","messages":[{"role":"user","content":"hi"}],)";

std::string top_level_body(size_t n) { return kHead + members(n) + "}"; }
std::string nested_body(size_t n) { return kHead + R"("metadata":{)" + members(n) + "}}"; }

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Milliseconds to answer the body; negative when it was not answered with 200.
double timed_post(int port, const std::string& body) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_tcp_nodelay(true);
    cli.set_read_timeout(600, 0);
    const auto start = clock_type::now();
    const auto res = cli.Post("/v1/chat/completions", body, "application/json");
    const double ms = ms_since(start);
    return res && res->status == 200 ? ms : -1;
}

void run_sizes(int port, int argc, char** argv) {
    std::printf("%10s %10s %14s %14s\n", "members", "body MB", "top-level ms", "nested ms");
    for (int i = 2; i < argc; ++i) {
        const size_t n = std::strtoul(argv[i], nullptr, 10);
        const std::string top = top_level_body(n);
        std::printf("%10zu %10.2f %14.1f %14.1f\n", n, double(top.size()) / 1e6, timed_post(port, top),
                    timed_post(port, nested_body(n)));
        std::fflush(stdout);
    }
}

void run_three_and_health(int port) {
    const std::string body = top_level_body(120000);
    std::vector<double> answered(3);
    std::vector<std::thread> senders;
    const auto start = clock_type::now();
    for (auto& ms : answered) senders.emplace_back([&, out = &ms] { *out = timed_post(port, body); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(600, 0);
    const auto asked = clock_type::now();
    const auto health = cli.Get("/health");
    const double health_ms = ms_since(asked);
    for (auto& s : senders) s.join();
    std::printf("three bodies of 120000 members: answered in %.1f, %.1f, %.1f ms (all within %.1f ms)\n",
                answered[0], answered[1], answered[2], ms_since(start));
    std::printf("/health asked 100 ms after them: %s in %.1f ms\n", health ? "answered" : "failed",
                health_ms);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <port> <members>...\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    run_sizes(port, argc, argv);
    run_three_and_health(port);
    return 0;
}
