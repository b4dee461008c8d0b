// The server configuration file (api_cfg.json) and the model and prompt-template registries it fills.
#pragma once

#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <unordered_map>

#include "common/common_params.h"

namespace zelmot::drovik {

// One model_cfg_list entry; all five members are strings in the file.
struct ModelCfg {
    std::string model_id;              // registry key; the "model" that requests name
    std::string model_create;          // creation time as text
    std::string model_owner;           // owner text
    std::string cfg_path;              // model configuration file, resolved against res_folder
    std::string prompt_template_type;  // name of the prompt template the model uses
};

// A template's keys and texts ("system", "user", ... or the two embedding tokens).
using PromptTemplate = std::unordered_map<std::string, std::string>;

using model_cfg_registry_t = std::unordered_map<std::string, ModelCfg>;
using prompt_template_registry_t = std::unordered_map<std::string, PromptTemplate>;
using prompt_template_kind_registry_t = std::unordered_map<std::string, std::string>;

// Reads params.cmdline_params.config into params and the registries (cleared first).
// Returns 0, or -1 after early-log messages. Run on the start-up thread only.
int load_server_cfg(common_params& params);

// Fills the two template registries from prompt_template_list; 0, or -1 after an early-log message.
// A non-string template text throws the JSON library's type error.
int parse_prompt_template_list(const nlohmann::ordered_json& list);

// Canonical path: get_dir_path(path) when absolute, else get_dir_path(get_dir_path(base) + path).
std::string resolve_cfg_relative_path(const std::string& base, const std::string& path);

// Registry accessors; no locking (written at start-up only, read-only afterwards).
model_cfg_registry_t& get_model_cfg_registry();
prompt_template_registry_t& get_prompt_template_registry();
prompt_template_kind_registry_t& get_prompt_template_kind_registry();
// Id of the model the server runs; empty until start-up sets it.
std::string& get_loaded_model_id();

// cfg_path of model_id under the registry mutex; empty (with an error log line) when unknown.
std::string get_model_cfg_path(const std::string& model_id);

// Whole file up to the first NUL; empty (with a log line) when it cannot be opened.
std::string read_file_to_string(const std::string& path);

}  // namespace zelmot::drovik
