// Test helper: a loopback content server. It lists packages at /api/v1/file/pkg/list and serves their
// files, and answers the model routes (model list, model info, prompt templates, ModelScope token) with
// bodies a test sets; it records every request's target (path and query as sent).
//
//   drovik_test::fake_package_server cms;
//   cms.add("open", "/tmp/out/zyn-openai-api.tar.gz");  // listed as <url>/files/zyn-openai-api.tar.gz?sig=1
//   cms.reply(cms.kModelList, drovik_test::fake_package_server::ok(R"([{"name": "m", "url": "o/m"}])"));
//   box.write_config("ragCms:\n    address: " + cms.url() + "\n");
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace drovik_test {

class fake_package_server {
  public:
    static constexpr const char* kModelList = "/api/v1/model/list/all";
    static constexpr const char* kModelInfo = "/api/v1/model/info";
    static constexpr const char* kTemplates = "/api/v1/prompt/template/list";
    static constexpr const char* kToken = "/api/v1/model/modelscope/token";

    fake_package_server() {
        auto& s = http_.server();
        s.Get("/api/v1/file/pkg/list", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu_);
            targets_.push_back(req.target);
            res.set_content(nlohmann::json{{"code", 200}, {"message", "success"}, {"data", list_}}.dump(),
                            "application/json");
        });
        replies_[kModelList] = ok("[]");
        for (const char* route : {kModelList, kModelInfo, kTemplates, kToken}) {
            // A doubled "/" (an address that ends in "/") reaches the same route.
            for (const std::string& path : {std::string(route), "/" + std::string(route)}) {
                s.Get(path, [this, route](const httplib::Request& req, httplib::Response& res) {
                    std::lock_guard<std::mutex> lock(mu_);
                    targets_.push_back(req.target);
                    auto it = replies_.find(route);
                    res.set_content(
                        it == replies_.end() ? R"({"code": 500, "message": "no reply set"})" : it->second,
                        "application/json");
                });
            }
        }
        s.Get(R"(/files/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = files_.find(req.matches[1].str());
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/gzip");
        });
    }

    // Lists `file` as the package `name`; its address carries a query, as signed addresses do.
    void add(const std::string& name, const std::string& file) {
        std::string base = std::filesystem::path(file).filename();
        std::lock_guard<std::mutex> lock(mu_);
        files_[base] = readAll(file);
        list_.push_back({{"name", name}, {"url", url() + "/files/" + base + "?sig=1"}});
    }

    // Answers `route` (one of the k* routes) with `body` from now on.
    void reply(const std::string& route, std::string body) {
        std::lock_guard<std::mutex> lock(mu_);
        replies_[route] = std::move(body);
    }

    // A success envelope around the JSON text `data`.
    static std::string ok(const std::string& data) {
        return R"({"code": 200, "message": "success", "data": )" + data + "}";
    }

    // The targets ("/path?query") of the requests so far, in order.
    std::vector<std::string> targets() {
        std::lock_guard<std::mutex> lock(mu_);
        return targets_;
    }

    // "http://127.0.0.1:<port>"
    std::string url() const { return http_.url(); }
    // The server, for fakes that add the routes of other services at the same address.
    httplib::Server& server() { return http_.server(); }

  private:
    std::mutex mu_;
    nlohmann::json list_ = nlohmann::json::array();
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> replies_;
    std::vector<std::string> targets_;
    LoopbackHttp http_;  // last: stopped before the members its handlers use go away
};

}  // namespace drovik_test
