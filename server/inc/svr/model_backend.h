// Model backend types: model kinds, the model-configuration check and the vision seam.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zelmot::drovik {

// Kind of the loaded model; 0 while none is loaded.
enum model_kind_value : int32_t {
    MODEL_KIND_NONE = 0,
    MODEL_KIND_LLM = 1,
    MODEL_KIND_VLM = 2,
    MODEL_KIND_EMBEDDING = 3,
};

// Token id of "<|vision_start|>"; image rows follow it in a vision-language prompt.
inline constexpr int32_t VISION_START_TOKEN_ID = 151652;

// One conversation turn held in the vision-language cache.
struct history_entry {
    int32_t start = 0;  // first row of the turn
    int32_t rows = 0;   // rows the turn holds
};

// Vision encoder of a vision-language model; built by the vision path.
class VitEncoder;
// Owner of the vision encoder; the vision path supplies the deleter with the object.
using vit_encoder_ptr = std::unique_ptr<VitEncoder, void (*)(VitEncoder*)>;

// Outcome of classifying a model configuration file.
struct model_cfg_kind {
    int32_t kind = MODEL_KIND_NONE;  // MODEL_KIND_LLM, _VLM or _EMBEDDING when ok
    bool ok = false;
    std::string message;               // the failure text (cfg path filled in) when not ok
    nlohmann::ordered_json vlm_model;  // the "vlm_model" object of a vision-language model
};

// Decides the model kind from a parsed configuration (null when the text was not JSON).
// A configuration that is not JSON is refused: such a model would have no generator.
model_cfg_kind classify_model_cfg(const nlohmann::ordered_json& cfg, const std::string& cfg_path);

// Checks the model's prompt template kind against the model kind; empty when acceptable,
// else the failure text. Reads the model and template registries without locking.
std::string check_model_template(const std::string& cfg_path, int32_t kind);

// pyrrow backend type of a QNN version text: "236" 1, "240" 2, "248" 3, anything else 2.
int32_t backend_type_of_qnn_ver(const std::string& qnn_ver, bool* known = nullptr);

// rows x row_floats x 4 in 64 bits; empty when it overflows or is zero.
std::optional<uint64_t> float_buffer_bytes(uint64_t rows, uint64_t row_floats);

}  // namespace zelmot::drovik
