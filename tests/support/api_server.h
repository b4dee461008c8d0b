// Test helper for end-to-end tests: the built launcher `api` serving one configuration on a loopback
// port, with clients for it; stopped with SIGTERM (and status 0 expected) when the object dies.
//
//   drovik_test::api_server api(port, folder, folder + "/api_cfg.json");
//   ASSERT_TRUE(api.ready());
//   auto r = api.client()->Post("/v1/chat/completions", body, "application/json");
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/paths.h"

namespace drovik_test {

class api_server {
  public:
    // Starts `api --config <api_cfg>` in `folder`; the configuration serves on 127.0.0.1:port.
    api_server(int port, const std::string& folder, const std::string& api_cfg) : port_(port) {
        spawn_options opts;
        opts.cwd = folder;
        api_ = std::make_unique<child_process>(
            std::vector<std::string>{bin_dir() + "/api", "--config", api_cfg}, opts);
    }
    ~api_server() {
        draining_ = false;
        if (drain_.joinable()) drain_.join();
        if (api_->started()) {
            api_->send_signal(SIGTERM);
            EXPECT_EQ(api_->wait_exit(std::chrono::seconds(20)), 0) << api_->err();
        }
    }
    api_server(const api_server&) = delete;
    api_server& operator=(const api_server&) = delete;

    // True once the server listens; its output so far otherwise. From then on the output is read on a
    // thread of its own: the server copies its log lines to standard output, and a full pipe stops it.
    ::testing::AssertionResult ready() {
        if (port_ > 0 && api_->started() &&
            api_->wait_for_stdout("HTTP server is listening", std::chrono::seconds(30))) {
            draining_ = true;
            drain_ = std::thread([this] {
                while (draining_) api_->wait_for_stdout(std::string(1, '\0'), std::chrono::milliseconds(50));
            });
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << api_->out() << api_->err();
    }

    // A client of the server with generous time-outs that only bound a hang.
    std::unique_ptr<httplib::Client> client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
        c->set_read_timeout(30, 0);
        c->set_connection_timeout(5, 0);
        return c;
    }
    int port() const { return port_; }
    pid_t pid() const { return api_->pid(); }

  private:
    int port_ = 0;
    std::unique_ptr<child_process> api_;
    std::atomic<bool> draining_{false};
    std::thread drain_;
};

}  // namespace drovik_test
