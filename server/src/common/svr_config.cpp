// Loads api_cfg.json into common_params and fills the model and prompt-template registries.
#include "common/svr_config.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/svr_log.h"
#include "common/svr_utils.h"

namespace zelmot::drovik {
namespace {

using json = nlohmann::ordered_json;

// Namespace-level state reached through the getters below. Of the functions here, only
// clear_registries and get_model_cfg_path take model_registry_mutex.
model_cfg_registry_t model_cfg_registry;
prompt_template_registry_t prompt_template_registry;
prompt_template_kind_registry_t prompt_template_kind_registry;
std::string loaded_model_id;
std::mutex model_registry_mutex;

// Shared by two failures: an entry that is not an object, and an entry whose port is missing or
// unusable.
const char* const http_cfg_error =
    "In 'http_cfg', json obj key or type is invalid(must have key ip/port, they type are str/num).\n";

// A second load in the same process must not keep the entries of the first.
void clear_registries() {
    std::lock_guard<std::mutex> lock(model_registry_mutex);
    model_cfg_registry.clear();
    prompt_template_registry.clear();
    prompt_template_kind_registry.clear();
    loaded_model_id.clear();
}

// True when the text is one JSON value; otherwise logs why.
bool check_json_text(const std::string& text, const std::string& path) {
    // The second argument to accept ignores comments, matching the later parse. On rejection the
    // text is parsed again only to get the exception's message; the first fallback message covers
    // the case where that parse succeeds anyway.
    if (json::accept(text, true)) return true;
    try {
        const json ignored = json::parse(text, nullptr, true, true);
        (void)ignored;
        early_log("Parse error info: %s\n", "Unknow parse error");
    } catch (const std::exception& e) {
        early_log("Parse error info: %s\n", e.what());
    } catch (...) {
        early_log("Parse error info: %s\n", "Unknow parse error");
    }
    early_log("Invalid config content for cfg-file = %s\n", path.c_str());
    return false;
}

// Checks the presence and JSON kind of the root's required containers.
bool check_root(const json& root, const std::string& path) {
    const char* p = path.c_str();
    // The lambda checks that root is an object before the key, so a non-object root fails at the
    // first key with the prompt_template_list message. Only the first failing check is reported.
    auto has = [&](const char* key, bool (json::*is_kind)() const noexcept) {
        return root.is_object() && root.contains(key) && (root[key].*is_kind)();
    };
    if (!has("prompt_template_list", &json::is_array)) {
        early_log("cfg-file = %s must contain key 'prompt_template_list' and must be json-array\n", p);
        return false;
    }
    if (!has("model_cfg_list", &json::is_array)) {
        early_log("cfg-file = %s must contain key 'model_cfg_list' and must be json-array\n", p);
        return false;
    }
    if (!has("http_cfg", &json::is_array)) {
        early_log("cfg-file = %s must contain key 'http_cfg' and must be json-array\n", p);
        return false;
    }
    if (!has("pyrrow_backend", &json::is_object)) {
        early_log("cfg-file = %s must contain key 'pyrrow_backend' and must be json-object\n", p);
        return false;
    }
    const json& backend = root["pyrrow_backend"];
    // Must be an integer kind: 2.0 in the file is rejected even though its value is whole.
    if (!backend.contains("genie_log_level") || !backend["genie_log_level"].is_number_integer()) {
        early_log("cfg-file = %s must contain key 'genie_log_level' and must be json-number_integer\n", p);
        return false;
    }
    return true;
}

// Reads a required string member into out; logs the key's message when it is missing or no string.
bool read_string_key(const json& root, const char* key, const std::string& path, std::string& out) {
    // On success the value is copied into out; on failure out is left untouched.
    if (!root.contains(key) || !root[key].is_string()) {
        early_log("cfg-file = %s must contain key '%s' and must be json-string\n", path.c_str(), key);
        return false;
    }
    out = root[key].get<std::string>();
    return true;
}

// A port is usable only when its truncated value is a TCP port; anything else would bind by accident.
bool read_port(const json& value, int32_t& port) {
    // Truncation goes toward zero, so 8080.9 binds 8080, 65535.7 passes as 65535, and 0.5 becomes
    // 0 and fails. NaN fails the negated range test.
    const double truncated = std::trunc(value.get<double>());
    if (!(truncated >= 1 && truncated <= 65535)) return false;
    port = static_cast<int32_t>(truncated);
    return true;
}

bool apply_http_cfg(const json& list, common_params& params) {
    for (const auto& entry : list) {
        if (!entry.is_object()) {
            early_log("%s", http_cfg_error);
            return false;
        }
        if (entry.contains("ip") && entry["ip"].is_string()) {
            params.hostname = entry["ip"].get<std::string>();
            params.http_ip = params.hostname;
            continue;
        }
        int32_t port = 0;
        if (!entry.contains("port") || !entry["port"].is_number() || !read_port(entry["port"], port)) {
            early_log("%s", http_cfg_error);
            return false;
        }
        params.port = port;
        params.http_port = port;
    }
    return true;
}

// Every entry must be an object with all five keys as strings, and the first bad entry aborts the
// load. Entries added before it stay in the registry. emplace keeps the first of two entries with
// the same model_id, and cfg_path is resolved against res_folder.
bool apply_model_cfg_list(const json& list, const std::string& res_folder) {
    static const char* const keys[] = {"model_id", "model_create", "model_owner", "cfg_path",
                                       "prompt_template_type"};
    for (const auto& entry : list) {
        bool valid = entry.is_object();
        for (const char* key : keys) valid = valid && entry.contains(key) && entry[key].is_string();
        if (!valid) {
            early_log(
                "In 'model_cfg', json obj key or type is invalid(must have key "
                "model_id/model_create/model_owner/cfg_path/prompt_template_type, they type are "
                "str/str/str/str/str).\n");
            return false;
        }
        ModelCfg cfg{entry["model_id"].get<std::string>(), entry["model_create"].get<std::string>(),
                     entry["model_owner"].get<std::string>(),
                     resolve_cfg_relative_path(res_folder, entry["cfg_path"].get<std::string>()),
                     entry["prompt_template_type"].get<std::string>()};
        model_cfg_registry.emplace(cfg.model_id, std::move(cfg));
    }
    return true;
}

// Resolves log_folder and creates it (one level) when nothing is there yet.
bool apply_log_folder(const json& root, const std::string& path, common_params& params) {
    // Resolved against work_folder, so apply_root must set that first. create_directory makes only
    // the last path level.
    std::string value;
    if (!read_string_key(root, "log_folder", path, value)) return false;
    params.log_folder = resolve_cfg_relative_path(params.work_folder, value);
    if (params.log_folder.empty()) {
        early_log("cfg-file = %s, 'log_folder' can't be empty\n", path.c_str());
        return false;
    }
    std::error_code ec;
    if (!std::filesystem::exists(params.log_folder, ec)) {
        early_log("log-path = %s is not exsits, try to create it ... ...\n", params.log_folder.c_str());
        // Throws when the parent is missing: start-up then ends through the entry point's exception path.
        std::filesystem::create_directory(params.log_folder);
    }
    return true;
}

// The order matters. work_folder is read first because the dsp_skel, res and log folders resolve
// against it, and res_folder must be set before the model list. Fields set before a failure stay
// in params.
bool apply_root(const json& root, const std::string& path, common_params& params) {
    params.config_genie_log_level = root["pyrrow_backend"]["genie_log_level"].get<int32_t>();
    std::string value;
    if (!read_string_key(root, "work_folder", path, value)) return false;
    params.work_folder = get_dir_path(value);
    if (!read_string_key(root, "dsp_skel_folder", path, value)) return false;
    params.dsp_skel_folder = resolve_cfg_relative_path(params.work_folder, value);
    if (!read_string_key(root, "res_folder", path, value)) return false;
    params.res_folder = resolve_cfg_relative_path(params.work_folder, value);

    if (!apply_http_cfg(root["http_cfg"], params)) return false;
    if (!apply_model_cfg_list(root["model_cfg_list"], params.res_folder)) return false;
    if (parse_prompt_template_list(root["prompt_template_list"]) != 0) return false;
    if (model_cfg_registry.empty()) {
        early_log("no one valid model info found\n");
        return false;
    }

    // The comparison is case-sensitive: "DEBUG" and "info" both become "ERROR".
    if (!read_string_key(root, "log_level", path, params.log_level)) return false;
    const auto& level = params.log_level;
    if (level != "INFO" && level != "WARNING" && level != "ERROR" && level != "FATAL")
        params.log_level = "ERROR";
    if (!apply_log_folder(root, path, params)) return false;
    return read_string_key(root, "default_model_id", path, params.default_model_id);
}

}  // namespace

model_cfg_registry_t& get_model_cfg_registry() { return model_cfg_registry; }
prompt_template_registry_t& get_prompt_template_registry() { return prompt_template_registry; }
prompt_template_kind_registry_t& get_prompt_template_kind_registry() { return prompt_template_kind_registry; }
std::string& get_loaded_model_id() { return loaded_model_id; }

// formal_log_active picks which logger reports a failed open. A file that cannot be opened returns
// "", which load_server_cfg then reports as empty. The text is cut at the first NUL, so
// "{...}\0junk" keeps "{...}".
std::string read_file_to_string(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (formal_log_active.load()) {
            SVR_LOGF_ERROR("fail to open cfg-file = {}", path);
        } else {
            early_log("fail to open cfg-file = %s\n", path.c_str());
        }
        return "";
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
}

// An absolute path is passed through get_dir_path alone. A relative one is appended to
// get_dir_path(base), and the result goes through get_dir_path again.
std::string resolve_cfg_relative_path(const std::string& base, const std::string& path) {
    if (is_absolute_path(path)) return get_dir_path(path);
    return get_dir_path(get_dir_path(base) + path);
}

// The lookup is made under the mutex. An unknown id is logged and yields "".
std::string get_model_cfg_path(const std::string& model_id) {
    std::lock_guard<std::mutex> lock(model_registry_mutex);
    auto it = model_cfg_registry.find(model_id);
    if (it == model_cfg_registry.end()) {
        SVR_LOGF_ERROR("model_id = {} not exsit, please check it.", model_id);
        return "";
    }
    return it->second.cfg_path;
}

// The name and body come from each element's first member only; any other members are ignored.
// Every body value must be a JSON string, since get<std::string> throws on other kinds. Each
// template must be exactly one kind: {system, user, assistant, beg, separator_token} counts as
// chat alone, because embedding needs both tokens. A repeated name keeps its first entry in both
// registries.
int parse_prompt_template_list(const json& list) {
    for (const auto& element : list) {
        if (!element.is_object() || element.empty()) {
            early_log("In 'prompt_template_list', must be array-object type and object can't be empty\n");
            return -1;
        }
        const std::string name = element.begin().key();
        const json& body = element.begin().value();
        if (!body.is_object() || body.empty()) {
            early_log("In 'prompt_template(key = %s)', must be array-object type and object can't be empty\n",
                      name.c_str());
            return -1;
        }
        PromptTemplate tmpl;
        for (const auto& [key, text] : body.items()) tmpl.emplace(key, text.get<std::string>());

        const bool chat =
            tmpl.count("system") && tmpl.count("user") && tmpl.count("assistant") && tmpl.count("beg");
        const bool embedding = tmpl.count("classification_token") && tmpl.count("separator_token");
        if (!chat && !embedding) {
            early_log(
                "In 'prompt_template(key = %s)', template must have either chat-style keys (system, user, "
                "assistant, beg) for LLM/VLM models, or embedding-style keys (classification_token, "
                "separator_token) for embedding models.\n",
                name.c_str());
            return -1;
        }
        if (chat && embedding) {
            early_log(
                "In 'prompt_template(key = %s)', template has mixed keys from both chat-style "
                "(system/user/assistant/beg) and embedding-style (classification_token/separator_token). A "
                "template must be one type only.\n",
                name.c_str());
            return -1;
        }
        prompt_template_kind_registry.emplace(name, chat ? "chat" : "embedding");
        prompt_template_registry.emplace(name, std::move(tmpl));
    }
    return 0;
}

// The registries are cleared before anything is read, so a failed load leaves them partly filled
// rather than holding the previous load. Every failure returns -1.
int load_server_cfg(common_params& params) {
    clear_registries();
    const std::string& path = params.cmdline_params.config;
    const std::string text = read_file_to_string(path);
    if (text.empty()) {
        early_log("cfg-file = %s is empty\n", path.c_str());
        return -1;
    }
    if (!check_json_text(text, path)) return -1;
    // Parsed with the same comment handling as the accept check, so this parse does not throw on
    // text that passed it.
    const json root = json::parse(text, nullptr, true, true);
    if (!check_root(root, path)) return -1;
    return apply_root(root, path, params) ? 0 : -1;
}

}  // namespace zelmot::drovik
