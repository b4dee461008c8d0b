// Memory of the server while many uploads wait for room: opens connections that each send a chat head
// announcing a large body and then as much of it as the sockets take, holds them, then closes them all.
// Prints the server's resident memory (VmRSS) before, at the end of the hold, 2 s after the close and once
// its connections are gone (its descriptors back under 64, at most 120 s), and its peak (VmHWM), read
// from /proc/<pid>/.
// Usage: parked_uploads <port> <server-pid> [connections] [body-bytes] [hold-seconds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../lib/bench_util.h"

namespace {

int connect_to(int port) {
    const int fd = bench::connect_loopback(port);
    if (fd < 0) return -1;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// The value in KiB of `field` ("VmRSS:", "VmHWM:") of the process.
long status_kib(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    }
    return -1;
}

// How many descriptors the process has open.
int open_descriptors(int pid) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Sends what the socket takes now of `bytes` from `sent` on.
void send_some(int fd, const std::string& bytes, size_t& sent) {
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: parked_uploads <port> <server-pid> [connections] [body-bytes] [hold-s]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int pid = std::atoi(argv[2]);
    const int count = argc > 3 ? std::atoi(argv[3]) : 4000;
    const size_t body = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 8u << 20;
    const int hold = argc > 5 ? std::atoi(argv[5]) : 10;
    const std::string head =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body) + "\r\n\r\n";
    const std::string request = head + std::string(2u << 20, ' ');  // the part each one pushes at once
    const long before = status_kib(pid, "VmRSS:");
    std::vector<int> fds;
    std::vector<size_t> sent;
    for (int i = 0; i < count; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) break;
        fds.push_back(fd);
        sent.push_back(0);
        send_some(fd, request, sent.back());
    }
    // Keep pushing while held: the server takes what its spool has room for.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(hold);
    while (std::chrono::steady_clock::now() < end) {
        for (size_t i = 0; i < fds.size(); ++i) send_some(fds[i], request, sent[i]);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const long held = status_kib(pid, "VmRSS:");
    for (int fd : fds) ::close(fd);
    // The server sees each client go once it has read what that client's kernel still had to send.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after_2s = status_kib(pid, "VmRSS:");
    int waited = 2;
    while (waited < 120 && open_descriptors(pid) > 64) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ++waited;
    }
    std::printf(
        "%zu parked uploads (%zu-byte bodies, 2 MiB pushed each), held %d s: server RSS before %ld MiB, "
        "held %ld MiB, peak %ld MiB; after closing: %ld MiB at 2 s, %ld MiB at %d s (connections gone)\n",
        fds.size(), body, hold, before / 1024, held / 1024, status_kib(pid, "VmHWM:") / 1024, after_2s / 1024,
        status_kib(pid, "VmRSS:") / 1024, waited);
    return 0;
}
