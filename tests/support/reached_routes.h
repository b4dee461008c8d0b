// Test helper: routes that each answer 200 "reached <path>", so an HTTP front test can tell whether a
// request was passed on, and to which route.
#pragma once

#include <httplib.h>

#include <vector>

#include "svr/svr_http.h"

namespace drovik_test {

// The server's GET and POST paths, each answering 200 "reached <path>".
inline std::vector<zelmot::drovik::route_entry> reached_routes() {
    std::vector<zelmot::drovik::route_entry> routes;
    auto reached = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("reached " + req.path, "text/plain");
    };
    for (const char* p : {"/models", "/v1/models", "/health"}) routes.push_back({"GET", p, reached});
    for (const char* p : {"/chat/completions", "/v1/chat/completions", "/chat/completed",
                          "/v1/chat/completed", "/embeddings", "/v1/embeddings"}) {
        routes.push_back({"POST", p, reached});
    }
    return routes;
}

}  // namespace drovik_test
