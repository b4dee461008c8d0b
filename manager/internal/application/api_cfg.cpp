// Reading, decoding and rewriting api_cfg.json through the AipCfg record.
#include "internal/application/api_cfg.h"

#include <algorithm>

#include "internal/application/api_server.h"
#include "pkg/cobra_util/exit.h"
#include "pkg/convert/convert.h"
#include "pkg/file_util/file_util.h"
#include "pkg/logger/logger.h"

namespace application {

using Json = nlohmann::ordered_json;

// The vector conversions in listField call these from_json overloads. Argument-dependent lookup
// finds them because they sit in the same namespace as the record types.
void from_json(const Json& j, ModelCfg& m) {
    convert::Field(j, "model_id", m.modelId);
    convert::Field(j, "model_create", m.modelCreate);
    convert::Field(j, "model_owner", m.modelOwner);
    convert::Field(j, "cfg_path", m.cfgPath);
    convert::Field(j, "prompt_template_type", m.promptTemplateType);
}

void from_json(const Json& j, HttpCfg& h) {
    convert::Field(j, "ip", h.ip);
    convert::Field(j, "port", h.port);
}

// Read for "pyrrow_backend" at the end of AipCfg's from_json.
void from_json(const Json& j, PyrrowBackend& p) { convert::Field(j, "genie_log_level", p.genieLogLevel); }

namespace {

// The member `key` of `obj` (matched as convert::Field matches), or null when it is missing or null.
Json member(const Json& obj, std::string_view key) {
    // Starts from a null value that Field fills in, so a missing key leaves it null.
    Json raw;
    convert::Field(obj, key, raw);
    return raw;
}

template <typename T>
void listField(const Json& obj, std::string_view key, std::optional<std::vector<T>>& out) {
    Json raw = member(obj, key);
    // A missing or null list leaves `out` untouched. An absent list therefore stays nullopt, and
    // listJson writes it back as null rather than as [].
    if (!raw.is_null()) out = raw.get<std::vector<T>>();
}

// Template objects are held sorted by member name; a null element stays null.
void templateList(const Json& obj, std::optional<std::vector<nlohmann::json>>& out) {
    Json raw = member(obj, "prompt_template_list");
    if (raw.is_null()) return;
    if (!raw.is_array())
        throw convert::DecodeError("json: cannot unmarshal prompt_template_list: not a list");
    // Emplaced before the loop, so an empty array in the file gives a present, empty vector, not
    // nullopt.
    out.emplace();
    for (const auto& t : raw) {
        if (!t.is_null() && !t.is_object())
            throw convert::DecodeError(
                "json: cannot unmarshal prompt_template_list: an entry is not an object");
        // A null entry goes through sortedTemplate unchanged and is kept as null.
        out->push_back(sortedTemplate(t));
    }
}

template <typename T, typename F>
Json listJson(const std::optional<std::vector<T>>& list, F&& entry) {
    // Keeps absent and empty lists apart through a rewrite: nullopt gives null, while an empty
    // vector gives [].
    if (!list) return nullptr;
    Json out = Json::array();
    for (const auto& item : *list) out.push_back(entry(item));
    return out;
}

}  // namespace

// Each reader may throw on a value of the wrong kind, and the first throw ends decoding. The
// template list is checked first.
void from_json(const Json& j, AipCfg& c) {
    templateList(j, c.promptTemplateList);
    listField(j, "model_cfg_list", c.modelCfgList);
    listField(j, "http_cfg", c.httpCfg);
    convert::Field(j, "work_folder", c.workFolder);
    convert::Field(j, "dsp_skel_folder", c.dspSkelFolder);
    convert::Field(j, "res_folder", c.resFolder);
    convert::Field(j, "log_level", c.logLevel);
    convert::Field(j, "log_folder", c.logFolder);
    convert::Field(j, "default_model_id", c.defaultModelId);
    convert::Field(j, "pyrrow_backend", c.pyrrowBackend);
}

const std::vector<ModelCfg>& AipCfg::Models() const {
    // The function-local static gives a reference that stays valid for the whole program, so
    // callers may hold on to it.
    static const std::vector<ModelCfg> none;
    return modelCfgList ? *modelCfgList : none;
}

bool AipCfg::HasModel(const std::string& id) const {
    const auto& models = Models();
    // A linear scan with an exact, case-sensitive comparison: "Qwen" does not match "qwen".
    return std::any_of(models.begin(), models.end(), [&](const ModelCfg& m) { return m.modelId == id; });
}

nlohmann::json sortedTemplate(const Json& t) {
    // Dumps without ASCII escaping, replacing invalid UTF-8, then parses into nlohmann::json,
    // whose objects keep their keys sorted at every depth. For example, {"b":1,"a":{"d":2,"c":3}}
    // becomes {"a":{"c":3,"d":2},"b":1}.
    return nlohmann::json::parse(t.dump(-1, ' ', false, Json::error_handler_t::replace));
}

errs::Result<AipCfg> DecodeApiCfg(const std::string& text) { return convert::Decode<AipCfg>(text); }

namespace {

// EncodeApiCfg and writeConfigJSON share this style, so the size check measures exactly the text
// that is later written.
constexpr file_util::JsonStyle kApiCfgStyle{.indent = 2, .escapeHtml = false, .trailingNewline = true};

// The document EncodeApiCfg writes.
Json apiCfgDocument(const AipCfg& c) {
    Json out;
    out["prompt_template_list"] = listJson(c.promptTemplateList, [](const nlohmann::json& t) {
        // Round-tripping through text turns each sorted template into ordered_json with its member
        // order unchanged.
        return Json::parse(t.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
    out["model_cfg_list"] = listJson(c.modelCfgList, [](const ModelCfg& m) {
        return Json{{"model_id", m.modelId},
                    {"model_create", m.modelCreate},
                    {"model_owner", m.modelOwner},
                    {"cfg_path", m.cfgPath},
                    {"prompt_template_type", m.promptTemplateType}};
    });
    out["http_cfg"] = listJson(c.httpCfg, [](const HttpCfg& h) {
        // An entry with an empty ip and a zero port is written as {}. servedPort reads such fields
        // back as these same defaults.
        Json e = Json::object();
        if (!h.ip.empty()) e["ip"] = h.ip;
        if (h.port != 0) e["port"] = h.port;
        return e;
    });
    out["work_folder"] = c.workFolder;
    out["dsp_skel_folder"] = c.dspSkelFolder;
    out["res_folder"] = c.resFolder;
    out["log_level"] = c.logLevel;
    out["log_folder"] = c.logFolder;
    out["default_model_id"] = c.defaultModelId;
    // Always written as an object, even when the file had no pyrrow_backend.
    out["pyrrow_backend"] = Json{{"genie_log_level", c.pyrrowBackend.genieLogLevel}};
    return out;
}

}  // namespace

std::string EncodeApiCfg(const AipCfg& c) { return file_util::EncodeJson(apiCfgDocument(c), kApiCfgStyle); }

// On failure, `cfg` stays default-built. `failure` tells a failed read apart from text that was
// read but did not decode.
ApiCfgRead readApiCfg(const std::string& path) {
    ApiCfgRead r;
    r.path = path;
    auto text = file_util::ReadFile(path);
    if (!text.Ok()) {
        r.failure = ApiCfgFailure::Read;
        r.err = errs::Error::Wrap("failed to read api_cfg.json", text.Err());
        return r;
    }
    auto cfg = DecodeApiCfg(*text);
    if (!cfg.Ok()) {
        r.failure = ApiCfgFailure::Decode;
        r.err = errs::Error::Wrap("failed to unmarshal json", cfg.Err());
        return r;
    }
    r.cfg = std::move(*cfg);
    return r;
}

ApiCfgRead readApiCfgFromDisk(const ApiLocations& loc) {
    bool linux = isLinuxPlatform();
    std::string path = loc.ApiCfgPath(linux);
    if (!file_util::Exists(path)) {
        ApiCfgRead r;
        r.path = path;
        // ParseApiCfg turns these two kinds into different exit messages; only the Android one
        // suggests running the installer.
        r.failure = linux ? ApiCfgFailure::MissingLinux : ApiCfgFailure::MissingAndroid;
        r.err = errs::Error(linux ? "api_cfg file missing (linux)" : "api_cfg file missing (android)");
        return r;
    }
    return readApiCfg(path);
}

AipCfg ParseApiCfg(const ApiLocations& loc) {
    ApiCfgRead r = readApiCfgFromDisk(loc);
    auto& log = logger::GlobalLogger();
    // Read failures fall through to the lines after the switch, which log and exit. Every other
    // failure kind exits inside its own case.
    switch (r.failure) {
        case ApiCfgFailure::None:
            return std::move(r.cfg);
        case ApiCfgFailure::MissingLinux:
            cobra_util::ExitWithError(1, errs::Error("failed to read model list file"));
        case ApiCfgFailure::MissingAndroid:
            cobra_util::ExitWithError(
                1, errs::Error(
                       "failed to read model list file, maybe you should run 'tarnel install api' before"));
        case ApiCfgFailure::Decode:
            log.Error("Failed to unmarshal json", {logger::Err(r.err)});
            cobra_util::ExitWithErrors(1, {errs::Error("failed to unmarshal json"), r.err});
        case ApiCfgFailure::Read:
            break;
    }
    log.Error("Failed to read api_cfg.json", {logger::Err(r.err)});
    cobra_util::ExitWithErrors(1, {errs::Error("failed to read api_cfg.json"), r.err});
}

errs::Error writeConfigJSON(const std::string& path, const AipCfg& cfg) {
    // Held to the reader's bounds, so that no rewrite leaves a file that the next command refuses, and
    // measured before its text exists, as templates nested deep take far more text than their reply did.
    std::string text;
    {
        // The document is scoped to this block so it is released before the file is replaced. Its
        // size is taken before any text exists; the limit is 8 << 20 = 8,388,608 bytes.
        const Json doc = apiCfgDocument(cfg);
        if (file_util::EncodedJsonSize(doc, kApiCfgStyle) > kMaxApiCfgBytes)
            return errs::Error("refused to write " + path + ": more than " + std::to_string(kMaxApiCfgBytes) +
                               " bytes of JSON");
        text = file_util::EncodeJson(doc, kApiCfgStyle);
    }
    // The encoded text goes through the same bounds the reader applies, so a nested template too
    // deep to read back is refused here.
    if (auto err = convert::CheckJsonBounds(text); err.Failed())
        return errs::Error::Wrap("refused to write " + path, err);
    if (auto err = file_util::ReplaceFile(path, text, 0644, /*inPlaceFallback=*/true); err.Failed())
        return errs::Error::Wrap("failed to write file", err);
    return {};
}

}  // namespace application
