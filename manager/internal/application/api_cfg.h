// The manager's record of the inference server's configuration file api_cfg.json: reading, decoding and
// rewriting it whole.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/application/api_locations.h"
#include "pkg/errs/error.h"

namespace application {

// One model_cfg_list entry.
struct ModelCfg {
    std::string modelId;             // "model_id"
    std::string modelCreate;         // "model_create"
    std::string modelOwner;          // "model_owner"
    std::string cfgPath;             // "cfg_path"
    std::string promptTemplateType;  // "prompt_template_type"
};

// One http_cfg entry; an empty ip and a port of 0 are left out when written.
struct HttpCfg {
    std::string ip;
    int64_t port = 0;
};

// The pyrrow_backend object.
struct PyrrowBackend {
    int64_t genieLogLevel = 0;  // "genie_log_level"
};

// api_cfg.json as the manager knows it. Keys it does not know are dropped on a rewrite; a list the file
// lacked (or held as null) stays absent and is written as null.
struct AipCfg {
    // Each template object is kept with its members sorted by name, at every depth.
    std::optional<std::vector<nlohmann::json>> promptTemplateList;  // "prompt_template_list"
    std::optional<std::vector<ModelCfg>> modelCfgList;              // "model_cfg_list"
    std::optional<std::vector<HttpCfg>> httpCfg;                    // "http_cfg"
    std::string workFolder;                                         // "work_folder"
    std::string dspSkelFolder;                                      // "dsp_skel_folder"
    std::string resFolder;                                          // "res_folder"
    std::string logLevel;                                           // "log_level"
    std::string logFolder;                                          // "log_folder"
    std::string defaultModelId;                                     // "default_model_id"
    PyrrowBackend pyrrowBackend;                                    // "pyrrow_backend"

    // The model entries (none when the list is absent).
    const std::vector<ModelCfg>& Models() const;
    // True when an entry has exactly this id.
    bool HasModel(const std::string& id) const;
};

// `t` as api_cfg.json holds a template: members sorted by name at every depth, invalid UTF-8 replaced.
nlohmann::json sortedTemplate(const nlohmann::ordered_json& t);

// Decodes the text of api_cfg.json. A text where an integer is expected, a number that does not fit, or
// any other value of the wrong kind fails; members are matched exactly, else ignoring case.
errs::Result<AipCfg> DecodeApiCfg(const std::string& text);
// The file's text: the record's keys in order, two-space indentation, no HTML escaping, a final newline.
std::string EncodeApiCfg(const AipCfg& cfg);

// Why reading api_cfg.json failed.
enum class ApiCfgFailure { None, MissingLinux, MissingAndroid, Read, Decode };

// The outcome of reading api_cfg.json.
struct ApiCfgRead {
    std::string path;
    AipCfg cfg;
    ApiCfgFailure failure = ApiCfgFailure::None;
    errs::Error err;  // "failed to read api_cfg.json: ..." or "failed to unmarshal json: ..."
};

// Reads and decodes the file at `path`; a missing file is a read failure here.
ApiCfgRead readApiCfg(const std::string& path);
// Reads the platform's api_cfg.json; a missing file gives "api_cfg file missing (linux|android)".
ApiCfgRead readApiCfgFromDisk(const ApiLocations& loc = {});
// readApiCfgFromDisk, ending the process with "Error:" lines on any failure.
AipCfg ParseApiCfg(const ApiLocations& loc = {});

// Most bytes writeConfigJSON writes: far past any honest file, and small enough to be made in memory.
inline constexpr size_t kMaxApiCfgBytes = size_t{8} << 20;

// Rewrites api_cfg.json at `path` from `cfg` through a temporary file and a rename, so the server never
// reads half a file; an existing file keeps its mode, a new one gets 0644. Text that ParseApiCfg would
// refuse (past the bounds of convert::ParseJson) or longer than kMaxApiCfgBytes is never written: the
// old file stays.
errs::Error writeConfigJSON(const std::string& path, const AipCfg& cfg);

}  // namespace application
