// Test helper: a loopback fake of the model hub. Its list and download routes answer whatever body and
// HTTP status the test sets (any data shape, log text around the JSON, an exit_code, a 500), and it
// records every request with its body and Authorization header.
//
//   drovik_test::trovella_hub_fake hub;
//   hub.set_reply(drovik_test::trovella_hub_fake::kListRoute, R"({"code":200,"message":"table\n"})");
//   ... aiot.address: hub.url() ...
//   EXPECT_EQ(hub.requests().at(0).json["model_name"], "yolo");
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/loopback_http.h"

namespace drovik_test {

// One request as the hub saw it.
struct hub_request {
    std::string route;
    std::string body;                // as sent
    nlohmann::json json;             // the body parsed; null when it is no JSON
    bool has_authorization = false;  // an Authorization header was sent
    std::string authorization;
};

class trovella_hub_fake {
  public:
    static constexpr const char* kListRoute = "/api/v1/model/cli/list";
    static constexpr const char* kDownloadRoute = "/api/v1/performance-reference/mms/cli/download";

    trovella_hub_fake() {
        auto srv = std::make_unique<httplib::Server>();
        for (const char* route : {kListRoute, kDownloadRoute}) {
            srv->Post(route, [this, route](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back({route, req.body, nlohmann::json::parse(req.body, nullptr, false),
                                     req.has_header("Authorization"), req.get_header_value("Authorization")});
                if (requests_.back().json.is_discarded()) requests_.back().json = nullptr;
                auto it = replies_.find(route);
                res.status = it == replies_.end() ? 404 : it->second.first;
                res.set_content(it == replies_.end() ? "no reply set" : it->second.second,
                                "application/json");
            });
        }
        http_ = std::make_unique<LoopbackHttp>(std::move(srv));
    }

    // The body and HTTP status that `route` answers from now on.
    void set_reply(const std::string& route, std::string body, int status = 200) {
        std::lock_guard<std::mutex> lock(mu_);
        replies_[route] = {status, std::move(body)};
    }

    std::vector<hub_request> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

    // "http://127.0.0.1:<port>".
    std::string url() const { return http_->url(); }

  private:
    mutable std::mutex mu_;
    std::map<std::string, std::pair<int, std::string>> replies_;
    std::vector<hub_request> requests_;
    std::unique_ptr<LoopbackHttp> http_;
};

}  // namespace drovik_test
