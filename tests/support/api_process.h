// Test helper: the built launcher `api` serving a configuration from a work folder on a loopback port,
// waited for until it listens and stopped with SIGTERM, which must end it with 0, when the object goes.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/paths.h"

namespace drovik_test {

class api_process {
  public:
    // Starts `api --config config` in dir; config names a configuration that serves on 127.0.0.1:port.
    api_process(const std::string& dir, const std::string& config, int port) : port_(port) {
        spawn_options opts;
        opts.cwd = dir;
        api_ = std::make_unique<child_process>(
            std::vector<std::string>{bin_dir() + "/api", "--config", config}, opts);
    }
    ~api_process() {
        if (api_->started()) {
            api_->send_signal(SIGTERM);
            EXPECT_EQ(api_->wait_exit(std::chrono::seconds(20)), 0) << api_->out() << api_->err();
        }
    }
    api_process(const api_process&) = delete;
    api_process& operator=(const api_process&) = delete;

    // True once the server listens; its output so far otherwise.
    ::testing::AssertionResult ready() {
        if (port_ > 0 && api_->started() &&
            api_->wait_for_stdout("HTTP server is listening", std::chrono::seconds(30)))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << api_->out() << api_->err();
    }

    // A client of the server with deadlines that only bound a hang.
    std::unique_ptr<httplib::Client> client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
        c->set_read_timeout(30, 0);
        c->set_connection_timeout(5, 0);
        return c;
    }

  private:
    int port_;
    std::unique_ptr<child_process> api_;
};

}  // namespace drovik_test
