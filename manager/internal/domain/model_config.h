// Records of the per-model configuration file that the server loads, their JSON forms, and the path
// processing that makes a file fit its model folder.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/scanner/scanner.h"

namespace domain {

// A block holding a list of model files: "path", always written (the scanner's record).
using PathListBlock = scanner::PathListBlock;

// "model" of a Genie LLM file.
using PyrrowModelBlock = PathListBlock;

// A Genie LLM file: "backend_type", "prefix_path" (left out when empty), "model" {"path": [...]}.
struct PyrrowConfig {
    std::string backendType;
    std::string prefixPath;
    PyrrowModelBlock model;

    // Joins every model path and a non-empty prefix path under `folder` (see joinPath).
    void ProcessModelPaths(const std::string& folder);
};

// "model" of a GGUF file: "path" always written, "mmproj" left out when empty.
struct GGUFModelBlock {
    std::string path;
    std::string mmproj;
};

// A GGUF file run by the llama.cpp backend: "backend_type", "model".
struct GGUFPyrrowConfig {
    std::string backendType;
    GGUFModelBlock model;

    // "gguf" or an empty backend becomes "llamacpp"; the model path and a non-empty mmproj are joined.
    void ProcessModelPaths(const std::string& folder);
};

// "model" of a vision-language file: "path" and "mmproj", each left out when empty.
struct ModelConfig {
    std::string path;
    std::string mmproj;
};

// One model family's vision settings, written as a member of "vlm_model" named after the family: the
// same seven integers, in the same order, as the scanner's family blocks.
using VlmVisionParams = scanner::QwenVLParams;

// "vlm_model": eight fixed keys (texts left out when empty) plus one block per family.
// Read: object members outside the fixed keys that decode as VlmVisionParams become family blocks; others
// are dropped. Written: fixed keys in fixed order, or, when there are blocks, all members by name.
struct VlmModelConfig {
    std::string type;  // the family: "qwen2.5" or "qwen3"
    std::string visionModelPath;
    std::string posEmbedCosPath;
    std::string posEmbedSinPath;
    std::string vocabEmbedPath;
    std::string windowAttentionMaskPath;
    std::string fullAttentionMaskPath;
    std::vector<std::string> llmPathList;
    std::map<std::string, VlmVisionParams> seriesParams;  // family name -> block
};

// A vision-language file: "backend_type", "prefix_path", "model", "vlm_model", each left out when empty.
struct VLMPyrrowConfig {
    std::string backendType;
    std::string prefixPath;
    std::optional<ModelConfig> model;
    std::optional<VlmModelConfig> vlmModel;

    // "gguf" becomes "llamacpp"; every path, the six vlm paths and each llm path joined under `folder`.
    void ProcessModelPaths(const std::string& folder);
};

// "model" and "embedding_model" of an embedding file.
using EmbeddingModelBlock = PathListBlock;

// An embedding file: "backend_type" (left out when empty), "model_type", "config_version" and the two
// model blocks (each left out when absent).
struct EmbeddingPyrrowConfig {
    std::string backendType;
    std::string modelType;
    int64_t configVersion = 0;
    std::optional<EmbeddingModelBlock> model;
    std::optional<EmbeddingModelBlock> embeddingModel;

    // Joins every path of both blocks under `folder`.
    void ProcessModelPaths(const std::string& folder);
};

// `path` placed under `folder` (a leading "/" too), cleaned and made absolute against the working
// directory; an empty path stays empty.
std::string joinPath(const std::string& folder, const std::string& path);

// JSON forms. Readers match member names in any case, drop unknown members and throw
// convert::DecodeError on a value of the wrong kind (use convert::Convert to get an error value).
void from_json(const nlohmann::ordered_json& j, PyrrowConfig& r);
void to_json(nlohmann::ordered_json& j, const PyrrowConfig& r);
void from_json(const nlohmann::ordered_json& j, GGUFModelBlock& r);
void to_json(nlohmann::ordered_json& j, const GGUFModelBlock& r);
void from_json(const nlohmann::ordered_json& j, GGUFPyrrowConfig& r);
void to_json(nlohmann::ordered_json& j, const GGUFPyrrowConfig& r);
void from_json(const nlohmann::ordered_json& j, ModelConfig& r);
void to_json(nlohmann::ordered_json& j, const ModelConfig& r);
void from_json(const nlohmann::ordered_json& j, VlmModelConfig& r);
void to_json(nlohmann::ordered_json& j, const VlmModelConfig& r);
void from_json(const nlohmann::ordered_json& j, VLMPyrrowConfig& r);
void to_json(nlohmann::ordered_json& j, const VLMPyrrowConfig& r);
void from_json(const nlohmann::ordered_json& j, EmbeddingPyrrowConfig& r);
void to_json(nlohmann::ordered_json& j, const EmbeddingPyrrowConfig& r);

}  // namespace domain
