// The steps behind the server-model commands (remote list, pull, rm, download, token refresh) that more
// than one command shares or that tests reach directly.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/application/api_cfg.h"
#include "internal/domain/model.h"
#include "pkg/convert/convert.h"
#include "pkg/errs/error.h"
#include "pkg/file_util/file_util.h"

namespace application {

// One row of the content server's model list.
struct ModelInfo {
    std::string name;
    std::string url;
    std::string createTime;  // "create_time", as the server wrote it
    bool isEncrypted = false;
    std::string modelType;  // "llm", "vlm", "embedding", "unknown"; empty when the row has no model_type
};

// Decodes a row; a model_type that is neither a text nor an integer fails the row.
void from_json(const nlohmann::ordered_json& j, ModelInfo& m);

// ragCms.address of system.yaml less one trailing "/".
std::string cmsBaseUrl();

// The content server's model list for this manager's version and the device's SoC (which it prints).
errs::Result<std::vector<ModelInfo>> getApiRemoteList();

// The last element of a model URL (what follows its last "/"): the model's id and folder name.
std::string modelIdOf(const std::string& modelUrl);

// An error unless `id` can name one folder: not empty, ".", "..", and without "/", "\" or NUL.
errs::Error checkModelId(const std::string& id);

// The folder that holds the models: "models" under res_folder, a relative res_folder taken under
// work_folder as the server takes it.
std::string modelsFolder(const AipCfg& cfg);

// The folder of model `modelId` inside modelsFolder(cfg).
std::string resolveModelSavePath(const std::string& modelId, const AipCfg& cfg);

// Removes `folder` with everything in it (links are removed, never followed) when it lies strictly inside
// `parent`; a folder that does not exist is no error. Anything else is refused without touching a file.
errs::Error removeInside(const std::string& parent, const std::string& folder);

// A model folder that one pull holds: other pulls of the model wait until this object is gone (or the
// process has ended) before they look at the folder.
struct HeldModelFolder {
    file_util::FolderLock lock;  // on the folder itself
    bool made = false;           // true when this pull made the folder
};

// Waits for the model folder `folder` inside `parent` (both made 0755 when missing) and holds it: two
// pulls of one model never fill the folder together, and one that a pull made stays its own until the
// pull ends. A folder that the previous holder removed is made again; a link to a folder is held through.
errs::Result<HeldModelFolder> holdModelFolder(const std::string& parent, const std::string& folder);

// Runs the ModelScope download of `modelUrl` into `folder`, which lies inside `parent`, with `existed`
// telling whether the folder was there before this command. When it fails, a folder that was not there
// before is removed again; one that was there stays as it is.
errs::Error downloadModelInto(const std::string& modelUrl, const std::string& parent,
                              const std::string& folder, bool existed);

// Pull steps.

// An error unless the remote list holds an entry whose url is exactly `modelUrl`.
errs::Error validateApiPullArgs(const std::string& modelUrl);

// The content server's record of the model at `modelUrl`; a refused request gives its message (or the
// "version too low" text for 4003).
errs::Result<domain::Model> fetchCMSModelInfo(const std::string& modelUrl);

// The content server's prompt templates, in its order, each member value decoded by decodePromptValue;
// the values decoded from texts and those of `data` together stay within one document's value bound.
errs::Result<std::vector<nlohmann::ordered_json>> decodeCMSPromptTemplateList(nlohmann::ordered_json data);

// A template value: null fails; a text that holds JSON gives that JSON, its values taken from `budget`
// (JSON past the bounds fails); anything else stays as it is.
errs::Result<nlohmann::ordered_json> decodePromptValue(nlohmann::ordered_json value,
                                                       convert::JsonBudget& budget);

// The template name for `modelId`: in the first object with a name found inside the lower-cased id, the
// longest such name (the earlier of equally long ones); "" when no object has one.
std::string matchPromptTemplateType(const std::string& modelId,
                                    const std::vector<nlohmann::ordered_json>& templates);

// The templates as api_cfg.json holds them: one object per template name, so the server, which registers
// only an object's first name, sees every one.
std::vector<nlohmann::json> splitPromptTemplates(const std::vector<nlohmann::ordered_json>& templates);

// Adds or replaces the entry of `modelId` in `cfg` (entries sorted by model_id; the only entry becomes the
// default) and rewrites api_cfg.json at `path`.
errs::Error updateModelConfig(const std::string& path, const std::string& modelId, const std::string& cfgFile,
                              const std::string& templateType, bool android, AipCfg& cfg);

}  // namespace application
