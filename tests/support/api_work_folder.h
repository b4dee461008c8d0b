// Test helper: the api_cfg.json of one served model and a temporary work folder for the launcher `api`.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace drovik_test {

// What an end-to-end api_cfg.json says; the other settings are fixed.
struct api_cfg_options {
    int port = 0;                           // served on 127.0.0.1:port
    std::string work_folder;                // absolute
    std::string cfg_path;                   // the one model's configuration
    std::string model_id = "m1";            // also the default model
    std::string template_name = "qwen2.5";  // Qwen chat template listed under this name; empty: none ("none")
    std::string log_folder = "./logs/";
};

// The text of api_cfg.json for o.
inline std::string api_cfg_text(const api_cfg_options& o) {
    const std::string templates =
        o.template_name.empty()
            ? std::string("[]")
            : R"([{")" + o.template_name + R"(": {"system": "<|im_start|>system\n{}<|im_end|>\n",
     "user": "<|im_start|>user\n{}<|im_end|>\n", "assistant": "<|im_start|>assistant\n{}<|im_end|>\n",
     "beg": "<|im_start|>assistant\n"}}])";
    const std::string template_type = o.template_name.empty() ? "none" : o.template_name;
    return R"({
  "prompt_template_list": )" +
           templates + R"(,
  "model_cfg_list": [{"model_id": ")" +
           o.model_id + R"(", "model_create": "0", "model_owner": "test",
     "cfg_path": ")" +
           o.cfg_path + R"(", "prompt_template_type": ")" + template_type + R"("}],
  "http_cfg": [{"ip": "127.0.0.1"}, {"port": )" +
           std::to_string(o.port) + R"(}],
  "pyrrow_backend": {"genie_log_level": 1},
  "work_folder": ")" +
           o.work_folder + R"(",
  "dsp_skel_folder": "./", "res_folder": "./", "log_level": "INFO", "log_folder": ")" +
           o.log_folder + R"(",
  "default_model_id": ")" +
           o.model_id + R"("
})";
}

// A fresh temporary folder for one `api` run, removed with its content on destruction.
class api_work_folder {
  public:
    api_work_folder() : dir_(make_temp_dir("drovik_api_")) {}
    ~api_work_folder() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    api_work_folder(const api_work_folder&) = delete;
    api_work_folder& operator=(const api_work_folder&) = delete;

    const std::string& dir() const { return dir_; }
    std::string config() const { return dir_ + "/api_cfg.json"; }
    // Writes text to name inside the folder; returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ + "/" + name) << text;
        return dir_ + "/" + name;
    }

  private:
    std::string dir_;
};

}  // namespace drovik_test
