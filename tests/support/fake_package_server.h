// Test helper: a loopback content server that lists packages at /api/v1/file/pkg/list and serves their
// files, plus an empty remote model list.
//
//   drovik_test::fake_package_server cms;
//   cms.add("open", "/tmp/out/zyn-openai-api.tar.gz");  // listed as <url>/files/zyn-openai-api.tar.gz?sig=1
//   box.write_config("ragCms:\n    address: " + cms.url() + "\n");
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace drovik_test {

class fake_package_server {
  public:
    fake_package_server() {
        auto& s = http_.server();
        s.Get("/api/v1/file/pkg/list", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu_);
            res.set_content(nlohmann::json{{"code", 200}, {"message", "success"}, {"data", list_}}.dump(),
                            "application/json");
        });
        s.Get("/api/v1/model/list/all", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"code":200,"message":"success","data":[]})", "application/json");
        });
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

    // "http://127.0.0.1:<port>"
    std::string url() const { return http_.url(); }
    // The server, for fakes that add the routes of other services at the same address.
    httplib::Server& server() { return http_.server(); }

  private:
    std::mutex mu_;
    nlohmann::json list_ = nlohmann::json::array();
    std::map<std::string, std::string> files_;
    LoopbackHttp http_;  // last: stopped before the members its handlers use go away
};

}  // namespace drovik_test
