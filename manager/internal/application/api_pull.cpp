// Server model pull: the URL check, the content server's record, the download, the model's configuration,
// the prompt templates and the model's entry in api_cfg.json.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "internal/application/api_model_config.h"
#include "internal/application/api_models.h"
#include "internal/application/api_server.h"
#include "internal/application/app_log.h"
#include "internal/application/services.h"
#include "pkg/cobra_util/flags.h"
#include "pkg/convert/convert.h"
#include "pkg/file_util/file_util.h"
#include "pkg/http_util/http_client.h"
#include "pkg/logger/logger.h"
#include "pkg/strutil/strutil.h"
#include "pkg/version/version.h"

namespace application {
namespace {

using Json = nlohmann::ordered_json;

// The template list and the type chosen for the model.
struct PromptTemplates {
    std::vector<Json> list;
    std::string type;
};

[[noreturn]] void templateFailure(const char* logLine, const char* message, const errs::Error& err) {
    log().Error(logLine, {logger::Err(err)});
    exitFailure(message, err);
}

// Fetches the content server's templates; any failure ends the command before api_cfg.json is touched.
PromptTemplates fetchPromptTemplate(const std::string& modelId) {
    auto resp = http_util::NewHTTPClient().Get(cmsBaseUrl() + "/api/v1/prompt/template/list");
    if (resp.Error.Failed())
        templateFailure("failed to get prompt template", "failed to get prompt", resp.Error);
    // A refused request, or one without data, would leave the server no templates to start with.
    if (!resp.IsSuccess())
        templateFailure(
            "failed to get prompt template", "failed to get prompt",
            errs::Error(fmt::format("CMS returned status {}: {}", resp.Code, strutil::TrimSpace(resp.Msg))));
    if (resp.Data.is_null())
        templateFailure("failed to decode prompt template", "failed to decode prompt",
                        errs::Error("the prompt template reply holds no data"));
    auto list = decodeCMSPromptTemplateList(std::move(resp.Data));
    if (!list.Ok())
        templateFailure("failed to decode prompt template", "failed to decode prompt", list.Err());
    std::string type = matchPromptTemplateType(modelId, *list);
    return {std::move(*list), std::move(type)};
}

// Downloads the model into its folder, held by this pull; a failure ends the command.
void downloadModel(const std::string& modelUrl, const AipCfg& cfg, const std::string& folder, bool made) {
    if (errs::Error err = downloadModelInto(modelUrl, modelsFolder(cfg), folder, !made); err.Failed()) {
        log().Error("failed to download model", {logger::Err(err), logger::String("modelUrl", modelUrl),
                                                 logger::String("modelSavePath", folder)});
        exitFailure("failed to download model", err,
                    "if the failure is related to ModelScope auth, run: tarnel token modelscope");
    }
    fmt::print("Model {} downloaded successfully!\n", modelUrl);
    std::fflush(stdout);
}

std::string nowMillis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

errs::Error validateApiPullArgs(const std::string& modelUrl) {
    auto list = getApiRemoteList();
    if (!list.Ok()) return list.Err();
    bool listed =
        std::any_of(list->begin(), list->end(), [&](const ModelInfo& m) { return m.url == modelUrl; });
    if (listed) return {};
    return errs::Error("the api model url " + modelUrl +
                       " is not correct, please use 'tarnel remote-list api' find correct modelUrl");
}

errs::Result<domain::Model> fetchCMSModelInfo(const std::string& modelUrl) {
    std::string url =
        cmsBaseUrl() + "/api/v1/model/info?" +
        http_util::EncodeQuery({{"drovik_version", version::kVersion}, {"model_url", modelUrl}});
    auto resp = http_util::NewHTTPClient().Get(url);
    if (resp.Error.Failed()) return errs::Error::Wrap("failed to download model info", resp.Error);
    if (!resp.IsSuccess()) {
        std::string message = strutil::TrimSpace(resp.Msg);
        if (message.empty())
            message =
                resp.Code == 4003
                    ? "your tarnel version is too low, please install the required version and try again"
                    : "failed to get model info from CMS";
        return errs::Error(message);
    }
    auto model = convert::Convert<domain::Model>(resp.Data);
    if (!model.Ok()) return errs::Error::Wrap("response data unmarshal failed", model.Err());
    return model;
}

errs::Result<Json> decodePromptValue(Json value, convert::JsonBudget& budget) {
    if (value.is_null()) return errs::Error("empty prompt value");
    if (!value.is_string()) return value;
    const auto& text = value.get_ref<const std::string&>();
    // Text that is no JSON is a template as it stands; JSON past the reply's bounds fails the reply.
    if (!Json::accept(text)) return value;
    return convert::ParseJson(text, budget);
}

errs::Result<std::vector<Json>> decodeCMSPromptTemplateList(Json data) {
    const errs::Error notObjects("the data is not a list of objects");
    if (!data.is_array()) return errs::Error::Wrap("unmarshal prompt data", notObjects);
    // The values decoded from texts count against the reply's bound, with the values it holds itself.
    convert::JsonBudget budget;
    budget.values -= std::min(budget.values, convert::CountJsonValues(data));
    std::vector<Json> list;
    for (Json& item : data) {
        if (!item.is_object()) return errs::Error::Wrap("unmarshal prompt data", notObjects);
        for (auto it = item.begin(); it != item.end(); ++it) {
            auto value = decodePromptValue(std::move(it.value()), budget);
            if (!value.Ok())
                return errs::Error::Wrap("invalid prompt JSON for " + cobra_util::Quote(it.key()),
                                         value.Err());
            it.value() = std::move(*value);
        }
        list.push_back(std::move(item));
    }
    return list;
}

std::string matchPromptTemplateType(const std::string& modelId, const std::vector<Json>& templates) {
    const std::string id = strutil::ToLower(modelId);
    for (const Json& object : templates) {
        std::optional<std::string> best;
        for (auto it = object.begin(); it != object.end(); ++it) {
            bool inside = id.find(strutil::ToLower(it.key())) != std::string::npos;
            if (inside && (!best || it.key().size() > best->size())) best = it.key();
        }
        if (best) return *best;
    }
    return "";
}

std::vector<nlohmann::json> splitPromptTemplates(const std::vector<Json>& templates) {
    std::vector<nlohmann::json> out;
    for (const Json& object : templates) {
        auto sorted = sortedTemplate(object);
        for (auto it = sorted.begin(); it != sorted.end(); ++it) out.push_back({{it.key(), it.value()}});
    }
    return out;
}

errs::Error updateModelConfig(const std::string& path, const std::string& modelId, const std::string& cfgFile,
                              const std::string& templateType, bool android, AipCfg& cfg) {
    std::map<std::string, ModelCfg> byId;
    for (const ModelCfg& m : cfg.Models()) byId[m.modelId] = m;
    std::string cfgPath =
        android ? file_util::JoinPath(
                      file_util::JoinPath(file_util::JoinPath(cfg.resFolder, "models"), modelId), cfgFile)
                : fmt::format("./models/{}/{}", modelId, cfgFile);
    byId[modelId] = ModelCfg{modelId, nowMillis(), "zelmot", cfgPath, templateType};
    cfg.modelCfgList.emplace();
    for (auto& [id, entry] : byId) cfg.modelCfgList->push_back(std::move(entry));
    if (cfg.modelCfgList->size() == 1) cfg.defaultModelId = modelId;
    return writeConfigJSON(path, cfg);
}

void APIService::Pull(const std::string& modelUrl) {
    fmt::print("Pulling api model...\n");
    std::fflush(stdout);
    if (auto err = validateApiPullArgs(modelUrl); err.Failed()) exitFailure("validateApiPullArgs", err);
    // The id names a folder that a failed download removes: refused before anything is written.
    const std::string modelId = modelIdOf(modelUrl);
    if (auto err = checkModelId(modelId); err.Failed()) exitFailure("invalid model url", err);
    const bool linux = isLinuxPlatform();
    AipCfg cfg = ParseApiCfg(loc_);
    cfg.promptTemplateList.reset();  // only its folders count until it is read again under the lock
    const std::string folder = resolveModelSavePath(modelId, cfg);
    // What could not be written once the model is downloaded is refused before: its configuration's name
    // and kind.
    if (auto err = checkModelConfigName(folder, modelId, modelUrl); err.Failed())
        exitFailure("invalid model url", err);
    if (auto err = file_util::CheckReplaceable(modelConfigPath(folder, modelUrl)); err.Failed())
        exitFailure("failed to resolve model config file", err);
    log().Info("Pulling model", {logger::String("modelUrl", modelUrl)});
    auto model = fetchCMSModelInfo(modelUrl);
    if (!model.Ok()) exitFailure(model.Err().Message());
    // Held until the entry is written: another pull of the model waits for this one to succeed, or to
    // fail and remove the folder it made.
    auto held = holdModelFolder(modelsFolder(cfg), folder);
    if (!held.Ok())
        exitFailure("failed to download model", held.Err(),
                    "if the failure is related to ModelScope auth, run: tarnel token modelscope");
    downloadModel(modelUrl, cfg, folder, held->made);
    auto cfgFile = resolveModelConfigFile(folder, modelId, modelUrl, *model);
    if (!cfgFile.Ok()) {
        log().Error("failed to resolve model config file", {logger::Err(cfgFile.Err())});
        exitFailure("failed to resolve model config file", cfgFile.Err());
    }
    PromptTemplates templates = fetchPromptTemplate(modelId);
    log().Info("prompt template type matched", {logger::String("type", templates.type)});
    // Read again under the lock: another command may have changed the file during the download.
    auto lock = file_util::LockFolderOf(loc_.ApiCfgPath(linux));
    cfg = ParseApiCfg(loc_);
    cfg.promptTemplateList = splitPromptTemplates(templates.list);
    templates.list = {};  // the split copy is the one written
    if (auto err = updateModelConfig(loc_.ApiCfgPath(linux), modelId, *cfgFile, templates.type, !linux, cfg);
        err.Failed())
        exitFailure("failed to write config file", err);
    fmt::print("\n Pull API {} successfully!\n", modelUrl);
}

}  // namespace application
