// Test helper: a loopback fake of the authentication service and the AIoT gateway. The login and refresh
// routes answer with scripted replies in turn (the last one repeats) and every request is recorded.
//
//   drovik_test::FakeAuthService fake;
//   fake.ScriptLogin({{500, drovik_test::FakeAuthService::TokenReply("a1", "r1")}});
//   ... point auth.address at fake.url() ...
//   EXPECT_EQ(fake.Requests().at(0).path, "/api/v1/user/login");
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_http.h"

namespace drovik_test {

class FakeAuthService {
  public:
    struct Reply {
        int status = 200;
        std::string body;
    };
    struct Request {
        std::string path;
        std::string body;
        std::string contentType;
        std::string userAgent;
    };

    FakeAuthService() : http_(makeServer()) {}

    // Replies of the login route, in turn; the last repeats. Default: code 200 with a token.
    void ScriptLogin(std::vector<Reply> replies) { script(login_, std::move(replies)); }
    // Replies of the refresh route, in turn; the last repeats. Default: code 200 with a token.
    void ScriptRefresh(std::vector<Reply> replies) { script(refresh_, std::move(replies)); }

    // Each login reply waits until `count` logins have arrived (at most five seconds), so that the
    // processes that sent them go on at the same moment.
    void HoldLogins(size_t count) {
        std::lock_guard lk(mu_);
        holdLogins_ = count;
        loginsSeen_ = 0;
    }

    // Every request so far, in order.
    std::vector<Request> Requests() const {
        std::lock_guard lk(mu_);
        return requests_;
    }
    // "http://127.0.0.1:<port>".
    std::string url() const { return http_.url(); }

    // A reply body {"code", "message", "data": {access_token, refresh_token, expires_at}}.
    static std::string TokenReply(const std::string& access, const std::string& refresh, int code = 200,
                                  const std::string& expiresAt = "2001-02-03T04:05:06Z") {
        return R"({"code":)" + std::to_string(code) + R"(,"message":"ok","data":{"access_token":")" + access +
               R"(","refresh_token":")" + refresh + R"(","expires_at":")" + expiresAt + R"("}})";
    }

  private:
    struct Script {
        std::vector<Reply> replies{{200, TokenReply("access-1", "refresh-1")}};
        size_t next = 0;
    };

    std::unique_ptr<httplib::Server> makeServer() {
        auto srv = std::make_unique<httplib::Server>();
        srv->Post("/api/v1/user/login", [this](const httplib::Request& req, httplib::Response& res) {
            answer(login_, req, res);
            hold();
        });
        srv->Post("/api/v1/token/refresh", [this](const httplib::Request& req, httplib::Response& res) {
            answer(refresh_, req, res);
        });
        return srv;
    }

    void script(Script& s, std::vector<Reply> replies) {
        std::lock_guard lk(mu_);
        s.replies = std::move(replies);
        s.next = 0;
    }

    void answer(Script& s, const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(mu_);
        requests_.push_back(
            {req.path, req.body, req.get_header_value("Content-Type"), req.get_header_value("User-Agent")});
        const Reply& r = s.replies.at(std::min(s.next, s.replies.size() - 1));
        ++s.next;
        res.status = r.status;
        res.set_content(r.body, "application/json");
    }

    void hold() {
        std::unique_lock lk(mu_);
        if (holdLogins_ == 0) return;
        size_t batchEnd = (loginsSeen_ / holdLogins_ + 1) * holdLogins_;
        ++loginsSeen_;
        arrived_.notify_all();
        arrived_.wait_for(lk, std::chrono::seconds(5), [&] { return loginsSeen_ >= batchEnd; });
    }

    mutable std::mutex mu_;
    std::condition_variable arrived_;
    size_t holdLogins_ = 0;
    size_t loginsSeen_ = 0;
    Script login_;
    Script refresh_;
    std::vector<Request> requests_;
    LoopbackHttp http_;  // last: stops before the scripts go
};

}  // namespace drovik_test
