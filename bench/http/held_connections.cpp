// /health latency while other clients hold connections open: idle connections, and connections that sent
// a chat request's head and then send its body one byte a second, stay open (each is opened again when
// the server ends it) while GET /health is asked on new connections, one after another.
// Usage: held_connections <port> [requests] [idle] [slow-body]   prints the median, 95th percentile and
// largest latency.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../lib/bench_util.h"

namespace {

using clock_type = std::chrono::steady_clock;

int connect_to(int port) {
    const int fd = bench::connect_loopback(port);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Milliseconds from connecting to the end of the reply's head; -1 when none came within `limit_ms`.
double health_ms(int port, int limit_ms) {
    const auto start = clock_type::now();
    const int fd = connect_to(port);
    if (fd < 0) return -1;
    const std::string req = "GET /health HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
        if (::poll(&p, 1, std::max<int>(0, limit_ms - static_cast<int>(spent.count()))) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (got.rfind("HTTP/1.1 200", 0) != 0) return -1;
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// One held connection: `first` is what it sends on opening; a slow one then sends a byte a second.
struct held {
    int fd = -1;
    std::string first;
    bool slow = false;
};

// Opens every connection again that the server ended (it reads as ended or with a reply).
void reopen_ended(int port, std::vector<held>& conns) {
    for (auto& h : conns) {
        pollfd p{h.fd, POLLIN, 0};
        if (h.fd >= 0 && ::poll(&p, 1, 0) == 0) continue;
        if (h.fd >= 0) ::close(h.fd);
        h.fd = connect_to(port);
        if (h.fd >= 0 && !h.first.empty()) (void)!::send(h.fd, h.first.data(), h.first.size(), MSG_NOSIGNAL);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <port> [requests] [idle] [slow-body]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int requests = argc > 2 ? std::atoi(argv[2]) : 50;
    const int idle = argc > 3 ? std::atoi(argv[3]) : 300;
    const int slow_body = argc > 4 ? std::atoi(argv[4]) : 128;
    std::vector<held> conns(static_cast<size_t>(idle + slow_body));
    const std::string chat_head =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
        "Content-Length: 100000\r\n\r\n{";
    for (int i = idle; i < idle + slow_body; ++i) conns[static_cast<size_t>(i)] = {-1, chat_head, true};

    std::atomic<bool> done{false};
    std::thread holder([&] {
        for (int tick = 0; !done.load(); ++tick) {
            reopen_ended(port, conns);
            for (auto& h : conns) {
                if (h.slow && h.fd >= 0 && tick % 10 == 0) (void)!::send(h.fd, " ", 1, MSG_NOSIGNAL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));

    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < requests; ++i) {
        const double t = health_ms(port, 30000);
        if (t < 0) {
            ++failed;
        } else {
            ms.push_back(t);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    done.store(true);
    holder.join();
    for (const auto& h : conns) ::close(h.fd);

    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        std::printf("/health with %d idle and %d slow-body connections: no answer in %d requests\n", idle,
                    slow_body, requests);
        return 1;
    }
    const auto at = [&ms](double q) {
        return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
    };
    std::printf(
        "/health with %d idle and %d slow-body connections: median %.2f ms, p95 %.2f ms, max %.2f ms "
        "(%zu answered, %d without an answer in 30 s; target: under 100 ms)\n",
        idle, slow_body, at(0.5), at(0.95), ms.back(), ms.size(), failed);
    return 0;
}
