// Download addresses of the content server's packages.
#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/platform/platform.h"
#include "pkg/http_util/http_client.h"

namespace platform {
namespace {

// The kind of a decoded JSON value, named as the content server's client code reports it.
std::string kindName(const nlohmann::ordered_json& v) {
    if (v.is_object()) return "map[string]interface {}";
    if (v.is_string()) return "string";
    if (v.is_number()) return "float64";
    if (v.is_boolean()) return "bool";
    return "<nil>";
}

std::string dataText(const nlohmann::ordered_json& v) {
    return v.is_string() ? v.get<std::string>()
                         : v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

errs::Result<std::string> GetPkgUrl(const std::string& name) {
    return GetPkgUrl(config::GlobalConf ? config::GlobalConf->ragCms.address : std::string(), name);
}

errs::Result<std::string> GetPkgUrl(const std::string& cmsAddress, const std::string& name) {
    std::string base = cmsAddress;
    if (!base.empty() && base.back() == '/') base.pop_back();
    http_util::Response resp = http_util::NewHTTPClient().NoTimeout().Get(base + "/api/v1/file/pkg/list");
    if (resp.Error) return resp.Error;
    if (!resp.IsSuccess())
        return errs::Error(
            fmt::format("API server returned error status {}: {}", resp.Code, dataText(resp.Data)));
    if (resp.Data.is_null()) return errs::Error("get pkg url failed, response.Data is empty");
    if (!resp.Data.is_array()) return errs::Error("unexpected pkg list data type: " + kindName(resp.Data));
    for (const auto& item : resp.Data) {
        if (!item.is_object()) continue;
        auto n = item.find("name");
        if (n == item.end() || !n->is_string() || n->get<std::string>() != name) continue;
        auto u = item.find("url");
        std::string url = (u != item.end() && u->is_string()) ? u->get<std::string>() : "";
        if (url.empty()) return errs::Error("pkg " + name + " has no url");
        return url;
    }
    return errs::Error("failed to get pkg url");
}

}  // namespace platform
