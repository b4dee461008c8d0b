// Test helper: a loopback fake of the resident Android API service: the server's status, start and
// terminate routes and the web UI route, with replies set by the test and the requests it received.
//
//   drovik_test::fake_android_service android;
//   android.set_status(R"({"code": 200, "data": 1})");
//   conf.api.port = std::to_string(android.port());
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_http.h"

namespace drovik_test {

class fake_android_service {
  public:
    // One request as received.
    struct request {
        std::string method;
        std::string path;
        std::string content_type;
        std::string body;
    };

    fake_android_service() {
        auto& s = http_.server();
        s.Get("/vendar/server/status",
              [this](const httplib::Request& req, httplib::Response& res) { answer(req, res, status_); });
        s.Post("/vendar/server/main",
               [this](const httplib::Request& req, httplib::Response& res) { answer(req, res, start_); });
        s.Post("/vendar/server/terminate",
               [this](const httplib::Request& req, httplib::Response& res) { answer(req, res, terminate_); });
        s.Post("/commom/webui/main",
               [this](const httplib::Request& req, httplib::Response& res) { answer(req, res, webui_); });
    }

    // Reply bodies of the routes (the JSON envelope).
    void set_status(std::string body) { set(status_, std::move(body)); }
    void set_start(std::string body) { set(start_, std::move(body)); }
    void set_terminate(std::string body) { set(terminate_, std::move(body)); }
    void set_webui(std::string body) { set(webui_, std::move(body)); }

    // The requests received so far, in order.
    std::vector<request> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

    int port() const { return http_.port(); }

  private:
    void set(std::string& slot, std::string body) {
        std::lock_guard<std::mutex> lock(mu_);
        slot = std::move(body);
    }

    void answer(const httplib::Request& req, httplib::Response& res, const std::string& slot) {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
        res.set_content(slot, "application/json");
    }

    std::mutex mu_;
    std::string status_ = R"({"code": 200, "message": "ok", "data": 0})";
    std::string start_ = R"({"code": 200, "message": "ok", "data": null})";
    std::string terminate_ = R"({"code": 200, "message": "ok", "data": null})";
    std::string webui_ = R"({"code": 200, "message": "ok", "data": null})";
    std::vector<request> requests_;
    LoopbackHttp http_;  // last: stopped before the members its handlers use go away
};

}  // namespace drovik_test
