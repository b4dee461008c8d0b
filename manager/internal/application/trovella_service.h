// Client of the model hub (trovella): the model list and the download of one repository's file.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/application/options.h"
#include "internal/domain/trovella.h"
#include "internal/port/token_provider.h"
#include "pkg/errs/error.h"

namespace application {

// What a hub download returns: the reply and the path of the saved file.
struct TrovellaDownloadResult {
    domain::TrovellaAPIResponse response;
    std::string savedPath;  // empty when the reply carried its own exit code
};

// Client of the model hub. Its base address is aiot.address, else ragCms.address, of system.yaml.
class TrovellaService {
  public:
    explicit TrovellaService(port::TokenProvider* tokens) : tokens_(tokens) {}
    virtual ~TrovellaService() = default;
    // Asks for the model list; no login needed. The reply is returned whatever its code.
    virtual errs::Result<domain::TrovellaAPIResponse> List(const TrovellaListOptions& opts);
    // Asks for the repository's download address with the AIoT login, then fetches the file into opts.Dir
    // with the resumable downloader, printing its name and a progress bar. A reply with its own exit
    // code is returned at once.
    virtual errs::Result<TrovellaDownloadResult> Download(const TrovellaDownloadOptions& opts);

  protected:
    // The one exchange with the hub: POST `body` to base + `route` with the chosen token.
    errs::Result<domain::TrovellaAPIResponse> postJSON(const std::string& route, const nlohmann::json& body,
                                                       bool loginRequired, bool aiotToken);
    // The list's token: the AIoT one when the base is aiot.address, else the content-server one.
    errs::Result<std::string> bearerForTrovellaBase(const std::string& base);
    // aiot.address, else ragCms.address, trimmed and without one trailing "/".
    errs::Result<std::string> trovellaBaseURL();

    port::TokenProvider* tokens_;
};

// Where a download reply's data says the file is.
struct TrovellaDownloadTarget {
    std::string url;       // empty when the data names none
    std::string fileName;  // empty when the data names none
};

// The address and file name in a download reply's raw `data`: an object, a list of objects (the first
// counts), or a JSON text holding either; absent or null data names nothing.
errs::Result<TrovellaDownloadTarget> parseTrovellaDownloadData(std::string_view data);
// Decodes a hub reply; when the whole body is no reply, the first balanced object inside it.
errs::Result<domain::TrovellaAPIResponse> unmarshalTrovellaResponse(std::string_view body);
// The first balanced {...} in `text`, braces inside JSON strings not counted; nothing when unbalanced.
std::optional<std::string> extractFirstJSONObject(std::string_view text);

}  // namespace application
