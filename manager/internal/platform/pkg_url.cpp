// Download addresses of the content server's packages.
#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/platform/platform.h"
#include "pkg/convert/convert.h"
#include "pkg/http_util/http_client.h"

namespace platform {

errs::Result<std::string> GetPkgUrl(const std::string& name) {
    // A null config::GlobalConf gives an empty address instead of being dereferenced.
    return GetPkgUrl(config::GlobalConf ? config::GlobalConf->ragCms.address : std::string(), name);
}

errs::Result<std::string> GetPkgUrl(const std::string& cmsAddress, const std::string& name) {
    std::string base = cmsAddress;
    if (!base.empty() && base.back() == '/') base.pop_back();
    http_util::Response resp = http_util::NewHTTPClient().NoTimeout().Get(base + "/api/v1/file/pkg/list");
    if (resp.Error.Failed()) return resp.Error;
    if (!resp.IsSuccess())
        return errs::Error(
            fmt::format("API server returned error status {}: {}", resp.Code, convert::ValueText(resp.Data)));
    // A null body and a non-array body are reported separately, and the latter names the JSON kind
    // it found.
    if (resp.Data.is_null()) return errs::Error("get pkg url failed, response.Data is empty");
    if (!resp.Data.is_array())
        return errs::Error("unexpected pkg list data type: " + convert::KindName(resp.Data));
    // The first entry whose "name" equals `name` exactly decides. Non-objects and entries without
    // a string name are skipped, and a later duplicate is never reached.
    for (const auto& item : resp.Data) {
        if (!item.is_object()) continue;
        auto n = item.find("name");
        if (n == item.end() || !n->is_string() || n->get<std::string>() != name) continue;
        auto u = item.find("url");
        // A matching entry with a missing, non-string or empty url fails at once instead of the
        // search going on.
        std::string url = (u != item.end() && u->is_string()) ? u->get<std::string>() : "";
        if (url.empty()) return errs::Error("pkg " + name + " has no url");
        return url;
    }
    return errs::Error("failed to get pkg url");
}

}  // namespace platform
