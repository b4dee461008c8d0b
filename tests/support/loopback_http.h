// Test helper: a cpp-httplib server (plain or TLS) on a free loopback port, running on its own thread.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace drovik_test {

// Starts `server` on 127.0.0.1 at a free port; stops and joins it on destruction.
class LoopbackHttp {
  public:
    explicit LoopbackHttp(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {
        server_->set_tcp_nodelay(true);
        server_->set_socket_options(lingerOnClose);
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() before the server runs would be lost.
        for (int i = 0; i < 5000 && !server_->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackHttp() {
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    httplib::Server& server() { return *server_; }
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (or https for a TLS server).
    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }

    // Accepted sockets inherit this: closing one waits (at most 10 s) until the client's kernel holds the
    // whole reply. A socket closed with bytes still queued is reset, the tail lost, whenever the machine
    // is short of TCP memory, so a reply cut on purpose would end in a reset instead of a clean end.
    static void lingerOnClose(socket_t sock) {
        linger lg{1, 10};
        ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }

  private:
    std::unique_ptr<httplib::Server> server_;
    int port_ = -1;
    std::thread thread_;
};

}  // namespace drovik_test
