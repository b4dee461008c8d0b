// /health latency while other clients hold connections open: 10 idle connections and 3 that send their
// head one byte a second stay open while GET /health is asked on new connections, one after another.
// Usage: held_connections <port> [requests]   prints the median, 95th percentile and largest latency.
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

namespace {

using clock_type = std::chrono::steady_clock;

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <port> [requests]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int requests = argc > 2 ? std::atoi(argv[2]) : 50;
    std::vector<int> idle;
    for (int i = 0; i < 10; ++i) idle.push_back(connect_to(port));

    // Each slow client opens again when the server ends its connection, so three stay open throughout.
    std::atomic<bool> done{false};
    std::vector<std::thread> slow;
    for (int i = 0; i < 3; ++i) {
        slow.emplace_back([&done, port] {
            const std::string head =
                "GET /health HTTP/1.1\r\nHost: bench\r\nX-Pad: " + std::string(4096, 'a');
            while (!done.load()) {
                const int fd = connect_to(port);
                for (size_t k = 0; fd >= 0 && k < head.size() && !done.load(); ++k) {
                    if (::send(fd, &head[k], 1, MSG_NOSIGNAL) != 1) break;
                    for (int t = 0; t < 10 && !done.load(); ++t)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                if (fd >= 0) ::close(fd);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < requests; ++i) {
        const double t = health_ms(port, 30000);
        if (t < 0) {
            ++failed;
        } else {
            ms.push_back(t);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done.store(true);
    for (auto& t : slow) t.join();
    for (const int fd : idle) ::close(fd);

    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        std::printf("/health with 10 idle and 3 slow connections: no answer in %d requests\n", requests);
        return 1;
    }
    const auto at = [&ms](double q) {
        return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
    };
    std::printf(
        "/health with 10 idle and 3 slow connections: median %.2f ms, p95 %.2f ms, max %.2f ms "
        "(%zu answered, %d without an answer in 30 s; target: under 100 ms)\n",
        at(0.5), at(0.95), ms.back(), ms.size(), failed);
    return 0;
}
