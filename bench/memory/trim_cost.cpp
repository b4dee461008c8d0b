// What handing freed memory back costs a large request: the same 1.1 MB chat timed in turns against a
// server as built (A) and one whose memory return is disabled (B), on fresh servers and again after each
// has answered some 20 MB chats; then each server's resident size once the requests pause.
// Reads the servers' /proc entries, so run it on the same machine.
// Usage: trim_cost <port-A> <pid-A> <port-B> <pid-B> [rounds] [large-chats] [pause-ms]
// Each request is followed by a pause (default 100 ms), as between a client's requests.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../lib/bench_util.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A chat whose bulk lies in a member the server parses but does not read: the request's cost is the
// front's and the parse's, not the engine's.
std::string chat_of(size_t bytes) {
    return R"({"model":"text","messages":[{"role":"user","content":"hi"}],"x":")" + std::string(bytes, 'a') +
           R"("})";
}

// Milliseconds one POST took on a new connection; negative when it was not answered 200.
double timed_post(int port, const std::string& body) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(120, 0);
    cli.set_write_timeout(120, 0);
    cli.set_tcp_nodelay(true);
    const auto start = clock_type::now();
    const auto res = cli.Post("/v1/chat/completions", body, "application/json");
    const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    return res && res->status == 200 ? ms : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// `rounds` turns of A then B; prints the medians and the pairwise ratio A/B. False when a request failed.
bool run_turns(const char* phase, int port_a, int port_b, int rounds, const std::string& body, int pause_ms) {
    std::vector<double> a, b, ratio;
    for (int i = 0; i < rounds; ++i) {
        const double ta = timed_post(port_a, body);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        const double tb = timed_post(port_b, body);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        if (ta < 0 || tb < 0) {
            std::printf("%-22s a request failed (A %.1f, B %.1f)\n", phase, ta, tb);
            return false;
        }
        a.push_back(ta);
        b.push_back(tb);
        ratio.push_back(ta / tb);
    }
    std::sort(ratio.begin(), ratio.end());
    std::printf("%-22s %6d %12.2f %12.2f %9.2f %11.2f-%.2f\n", phase, rounds, median(a), median(b),
                median(ratio), ratio.front(), ratio.back());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: trim_cost <port-A> <pid-A> <port-B> <pid-B> [rounds] [large] [pause-ms]\n");
        return 2;
    }
    const int port_a = std::atoi(argv[1]);
    const int pid_a = std::atoi(argv[2]);
    const int port_b = std::atoi(argv[3]);
    const int pid_b = std::atoi(argv[4]);
    const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 30;
    const int large = argc > 6 ? std::max(0, std::atoi(argv[6])) : 2;
    const int pause_ms = argc > 7 ? std::max(0, std::atoi(argv[7])) : 100;
    const std::string body = chat_of(1100 * 1000);
    const double base_a = bench::status_mib(pid_a, "VmRSS");
    const double base_b = bench::status_mib(pid_b, "VmRSS");

    std::printf("1.1 MB chats on new connections, %d ms after the previous request\n", pause_ms);
    std::printf("%-22s %6s %12s %12s %9s %14s\n", "phase", "rounds", "A_median_ms", "B_median_ms", "A/B",
                "A/B_range");
    bool ok = run_turns("fresh", port_a, port_b, rounds, body, pause_ms);
    const std::string big = chat_of(20 * 1000 * 1000);
    for (int i = 0; i < large && ok; ++i) ok = timed_post(port_a, big) >= 0 && timed_post(port_b, big) >= 0;
    const std::string after = "after " + std::to_string(large) + " x 20 MB";
    ok = ok && run_turns(after.c_str(), port_a, port_b, rounds, body, pause_ms);
    std::printf("RSS MiB at start A %.1f B %.1f; once requests pause A %.1f B %.1f; peak A %.1f B %.1f\n",
                base_a, base_b, bench::settled_rss_mib(pid_a), bench::settled_rss_mib(pid_b),
                bench::status_mib(pid_a, "VmHWM"), bench::status_mib(pid_b, "VmHWM"));
    return ok ? 0 : 1;
}
