// Test helper: a loopback content server with the knowledge-base routes (list, record, archive download)
// beside the package list. Private knowledge bases are listed, described and served only to the bearer of
// the token it is given; every knowledge-base request is recorded.
//
//   drovik_test::fake_rag_cms cms;
//   cms.set_token("access-1");
//   cms.add({"tesla", "zelmot/bge-small-zh", "2025-01-02 03:04:05"}, zipBytes);
//   box.write_config("ragCms:\n    address: " + cms.url() + "\n");
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_package_server.h"

namespace drovik_test {

class fake_rag_cms {
  public:
    // A knowledge base as the content server describes it.
    struct Record {
        std::string name;
        std::string embedding_model;
        std::string create_time;
    };
    // One request to a knowledge-base route.
    struct Request {
        std::string method;
        std::string path;
        bool has_authorization = false;
        std::string authorization;
        std::string body;
    };

    fake_rag_cms() {
        auto& s = packages_.server();
        s.Get("/api/v1/rag/list/all", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu_);
            note(req);
            nlohmann::json data = nlohmann::json::array();
            for (const auto& [name, kb] : kbs_)
                if (!kb.isPrivate || authorized(req)) data.push_back(json(kb.record));
            reply(res, list_code_, list_code_ == 200 ? "success" : "list unavailable", data);
        });
        s.Get(R"(/api/v1/rag/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu_);
            note(req);
            auto it = kbs_.find(req.matches[1].str());
            if (it == kbs_.end()) return reply(res, 404, "rag not found", nullptr);
            if (it->second.isPrivate && !authorized(req)) return reply(res, 401, "unauthorized", nullptr);
            reply(res, 200, "success", json(it->second.record));
        });
        s.Post("/api/v1/rag/download", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu_);
            note(req);
            auto body = nlohmann::json::parse(req.body, nullptr, false);
            auto it = body.is_object() && body["name"].is_string()
                          ? kbs_.find(body["name"].get<std::string>())
                          : kbs_.end();
            bool missing = it == kbs_.end() || it->second.zip.empty();
            if (missing || (it->second.isPrivate && !authorized(req))) {
                res.status = missing ? 404 : 401;
                res.set_content(missing ? "no such archive" : "unauthorized", "text/plain");
                return;
            }
            res.set_content(it->second.zip, "application/zip");
        });
    }

    // Offers the knowledge base `record` with the archive bytes `zip` ("": its record but no archive); a
    // private one needs the token.
    void add(const Record& record, const std::string& zip, bool isPrivate = false) {
        std::lock_guard<std::mutex> lock(mu_);
        kbs_[record.name] = {record, zip, isPrivate};
    }
    // The token that opens private knowledge bases ("" opens none).
    void set_token(const std::string& token) {
        std::lock_guard<std::mutex> lock(mu_);
        token_ = token;
    }
    // The "code" of the list reply (200 by default).
    void set_list_code(int code) {
        std::lock_guard<std::mutex> lock(mu_);
        list_code_ = code;
    }
    // Every knowledge-base request so far, in order.
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

    // The package list and package files of the same server.
    fake_package_server& packages() { return packages_; }
    // "http://127.0.0.1:<port>"
    std::string url() const { return packages_.url(); }

  private:
    struct Kb {
        Record record;
        std::string zip;
        bool isPrivate = false;
    };

    static nlohmann::json json(const Record& r) {
        return {{"name", r.name}, {"embedding_model", r.embedding_model}, {"create_time", r.create_time}};
    }
    static void reply(httplib::Response& res, int code, const std::string& message,
                      const nlohmann::json& data) {
        res.set_content(nlohmann::json{{"code", code}, {"message", message}, {"data", data}}.dump(),
                        "application/json");
    }
    bool authorized(const httplib::Request& req) const {
        return !token_.empty() && req.get_header_value("Authorization") == "Bearer " + token_;
    }
    void note(const httplib::Request& req) {
        requests_.push_back({req.method, req.path, req.has_header("Authorization"),
                             req.get_header_value("Authorization"), req.body});
    }

    mutable std::mutex mu_;
    std::map<std::string, Kb> kbs_;
    std::string token_;
    int list_code_ = 200;
    std::vector<Request> requests_;
    fake_package_server packages_;  // last: its server stops before the members its handlers use go away
};

}  // namespace drovik_test
