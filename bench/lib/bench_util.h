// Small helpers the benchmark programs share: a loopback connection and a process's /proc figures.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace bench {

// A blocking TCP connection to 127.0.0.1:port, or -1.
inline int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A "Vm..." figure of /proc/<pid>/status in MiB, or -1.
inline double status_mib(int pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
    }
    return -1;
}

// Starts a new peak: the kernel sets VmHWM back to the present resident size.
inline void reset_peak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// VmRSS in MiB once it stops falling: the server hands freed memory back after about a second without
// large requests; at most 5 s.
inline double settled_rss_mib(int pid) {
    double last = status_mib(pid, "VmRSS");
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double now = status_mib(pid, "VmRSS");
        if (i >= 15 && now >= last - 0.5) return now;
        last = now;
    }
    return last;
}

}  // namespace bench
