// JSON forms and path processing of the model configuration records.
#include "internal/domain/model_config.h"

#include <array>
#include <string_view>

#include "pkg/convert/convert.h"
#include "pkg/file_util/file_util.h"

namespace domain {
namespace {

using nlohmann::ordered_json;

// The members of a "vlm_model" object that have a meaning of their own. Every other object member
// counts as a family block, both when reading (familyBlocks) and when writing (to_json skips a
// block that carries one of these names).
constexpr std::array<std::string_view, 8> kVlmFixedKeys = {"type",
                                                           "vision_model_path",
                                                           "pos_embed_cos_path",
                                                           "pos_embed_sin_path",
                                                           "vocab_embed_path",
                                                           "window_attention_mask_path",
                                                           "full_attention_mask_path",
                                                           "llm_path_list"};

// Exact, case-sensitive comparison against each of the eight names in turn.
bool isFixedVlmKey(std::string_view key) {
    for (auto k : kVlmFixedKeys) {
        if (k == key) return true;
    }
    return false;
}

// An empty text leaves the key out entirely, so an empty field is written as an absent member.
void putText(ordered_json& j, const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
}

// Rewrites each element in place; an empty element stays empty because joinPath returns "" for it.
void joinAll(const std::string& folder, std::vector<std::string>& paths) {
    for (auto& p : paths) p = joinPath(folder, p);
}

// The family blocks of a "vlm_model" object: object members outside the fixed keys that decode.
std::map<std::string, VlmVisionParams> familyBlocks(const ordered_json& j) {
    std::map<std::string, VlmVisionParams> blocks;
    if (!j.is_object()) return blocks;
    // Iteration follows the object's own member order, but the result is keyed by name in a
    // std::map, so the order is not kept.
    for (auto it = j.begin(); it != j.end(); ++it) {
        // Fixed keys are skipped, and so are non-object members. Example:
        // {"type":"qwen3","note":"x","qwen3":{...}} yields at most the one block "qwen3", since
        // "note" is a string.
        if (isFixedVlmKey(it.key()) || !it->is_object()) continue;
        // Convert returns an error value instead of throwing, so one malformed block does not
        // abort reading the whole object.
        auto block = convert::Convert<VlmVisionParams>(*it);
        if (block.Ok()) blocks[it.key()] = *block;  // a block that does not decode is skipped
    }
    return blocks;
}

}  // namespace

std::string joinPath(const std::string& folder, const std::string& path) {
    // Keeping an empty path empty lets optional members such as mmproj stay absent when putText
    // writes them back.
    if (path.empty()) return "";
    // A path that begins with "/" still lands under the folder.
    std::string joined = file_util::CleanPath(folder + "/" + path);
    // Abs resolves against the working directory; if it fails, the cleaned but possibly relative
    // path is returned instead of an error. Example: folder "models/a" and path "/w.bin" join to
    // "models/a//w.bin" before cleaning.
    auto absolute = file_util::Abs(joined);
    return absolute.Ok() ? *absolute : joined;
}

// An empty prefixPath stays empty, so to_json still leaves it out.
void PyrrowConfig::ProcessModelPaths(const std::string& folder) {
    joinAll(folder, model.path);
    prefixPath = joinPath(folder, prefixPath);
}

void GGUFPyrrowConfig::ProcessModelPaths(const std::string& folder) {
    // Unlike VLMPyrrowConfig, an empty backend here is also set to "llamacpp".
    if (backendType == "gguf" || backendType.empty()) backendType = "llamacpp";
    model.path = joinPath(folder, model.path);
    model.mmproj = joinPath(folder, model.mmproj);
}

void VLMPyrrowConfig::ProcessModelPaths(const std::string& folder) {
    // An empty backend is left empty here, so to_json still omits it.
    if (backendType == "gguf") backendType = "llamacpp";
    prefixPath = joinPath(folder, prefixPath);
    // Only blocks that are present are processed; absent ones stay absent and are not written.
    if (model) {
        model->path = joinPath(folder, model->path);
        model->mmproj = joinPath(folder, model->mmproj);
    }
    if (vlmModel) {
        // An array of member pointers lets one loop rewrite all six paths in place.
        for (auto* p : {&vlmModel->visionModelPath, &vlmModel->posEmbedCosPath, &vlmModel->posEmbedSinPath,
                        &vlmModel->vocabEmbedPath, &vlmModel->windowAttentionMaskPath,
                        &vlmModel->fullAttentionMaskPath})
            *p = joinPath(folder, *p);
        joinAll(folder, vlmModel->llmPathList);
    }
}

void EmbeddingPyrrowConfig::ProcessModelPaths(const std::string& folder) {
    // Each block is processed only when present.
    if (model) joinAll(folder, model->path);
    if (embeddingModel) joinAll(folder, embeddingModel->path);
}

void from_json(const ordered_json& j, PyrrowConfig& r) {
    convert::Field(j, "backend_type", r.backendType);
    convert::Field(j, "prefix_path", r.prefixPath);
    convert::Field(j, "model", r.model);
}

void to_json(ordered_json& j, const PyrrowConfig& r) {
    // "backend_type" and "model" are always written. Because ordered_json keeps insertion order,
    // the output order is backend_type, prefix_path, model.
    j = {{"backend_type", r.backendType}};
    putText(j, "prefix_path", r.prefixPath);
    j["model"] = r.model;
}

void from_json(const ordered_json& j, GGUFModelBlock& r) {
    convert::Field(j, "path", r.path);
    convert::Field(j, "mmproj", r.mmproj);
}

void to_json(ordered_json& j, const GGUFModelBlock& r) {
    // "path" is always written, even when empty, unlike ModelConfig where both members are
    // optional.
    j = {{"path", r.path}};
    putText(j, "mmproj", r.mmproj);
}

void from_json(const ordered_json& j, GGUFPyrrowConfig& r) {
    convert::Field(j, "backend_type", r.backendType);
    convert::Field(j, "model", r.model);
}

void to_json(ordered_json& j, const GGUFPyrrowConfig& r) {
    // Both members are always written, with nothing omitted.
    j = {{"backend_type", r.backendType}, {"model", r.model}};
}

void from_json(const ordered_json& j, ModelConfig& r) {
    convert::Field(j, "path", r.path);
    convert::Field(j, "mmproj", r.mmproj);
}

void to_json(ordered_json& j, const ModelConfig& r) {
    // Starting from an empty object makes the output {} when both texts are empty; without this
    // line, j would stay JSON null.
    j = ordered_json::object();
    putText(j, "path", r.path);
    putText(j, "mmproj", r.mmproj);
}

void from_json(const ordered_json& j, VlmModelConfig& r) {
    convert::Field(j, "type", r.type);
    convert::Field(j, "vision_model_path", r.visionModelPath);
    convert::Field(j, "pos_embed_cos_path", r.posEmbedCosPath);
    convert::Field(j, "pos_embed_sin_path", r.posEmbedSinPath);
    convert::Field(j, "vocab_embed_path", r.vocabEmbedPath);
    convert::Field(j, "window_attention_mask_path", r.windowAttentionMaskPath);
    convert::Field(j, "full_attention_mask_path", r.fullAttentionMaskPath);
    convert::Field(j, "llm_path_list", r.llmPathList);
    // The same object is scanned again; familyBlocks skips the fixed keys that were just read.
    auto blocks = familyBlocks(j);
    // Assigned only when blocks were found, so a target that already holds seriesParams keeps them
    // when the input has none.
    if (!blocks.empty()) r.seriesParams = std::move(blocks);
}

void to_json(ordered_json& j, const VlmModelConfig& r) {
    // Starts from an empty object so that a record with every field empty writes {} and not null.
    j = ordered_json::object();
    putText(j, "type", r.type);
    putText(j, "vision_model_path", r.visionModelPath);
    putText(j, "pos_embed_cos_path", r.posEmbedCosPath);
    putText(j, "pos_embed_sin_path", r.posEmbedSinPath);
    putText(j, "vocab_embed_path", r.vocabEmbedPath);
    putText(j, "window_attention_mask_path", r.windowAttentionMaskPath);
    putText(j, "full_attention_mask_path", r.fullAttentionMaskPath);
    // The list is written only when it has elements.
    if (!r.llmPathList.empty()) j["llm_path_list"] = r.llmPathList;
    // Without family blocks, the fixed members keep the insertion order above.
    if (r.seriesParams.empty()) return;
    // With family blocks the members come out sorted by name, fixed keys and families alike.
    std::map<std::string, ordered_json> sorted;
    // The std::map orders the names. Example: type, vision_model_path and llm_path_list plus a
    // block "qwen3" come out as llm_path_list, qwen3, type, vision_model_path.
    for (auto& [name, value] : j.items()) sorted[name] = value;
    for (const auto& [name, block] : r.seriesParams) {
        // A block named like a fixed key is dropped so it cannot replace that member's value.
        if (!isFixedVlmKey(name)) sorted[name] = block;
    }
    // The object is rebuilt from scratch so that the sorted insertion order becomes the output
    // order.
    j = ordered_json::object();
    for (auto& [name, value] : sorted) j[name] = std::move(value);
}

void from_json(const ordered_json& j, VLMPyrrowConfig& r) {
    convert::Field(j, "backend_type", r.backendType);
    convert::Field(j, "prefix_path", r.prefixPath);
    convert::Field(j, "model", r.model);
    convert::Field(j, "vlm_model", r.vlmModel);
}

void to_json(ordered_json& j, const VLMPyrrowConfig& r) {
    // Every member is optional: empty texts and absent blocks are left out.
    j = ordered_json::object();
    putText(j, "backend_type", r.backendType);
    putText(j, "prefix_path", r.prefixPath);
    if (r.model) j["model"] = *r.model;
    if (r.vlmModel) j["vlm_model"] = *r.vlmModel;
}

void from_json(const ordered_json& j, EmbeddingPyrrowConfig& r) {
    convert::Field(j, "backend_type", r.backendType);
    convert::Field(j, "model_type", r.modelType);
    convert::Field(j, "config_version", r.configVersion);
    convert::Field(j, "model", r.model);
    convert::Field(j, "embedding_model", r.embeddingModel);
}

void to_json(ordered_json& j, const EmbeddingPyrrowConfig& r) {
    j = ordered_json::object();
    putText(j, "backend_type", r.backendType);
    // "model_type" and "config_version" are always written, even as "" and 0.
    j["model_type"] = r.modelType;
    j["config_version"] = r.configVersion;
    if (r.model) j["model"] = *r.model;
    if (r.embeddingModel) j["embedding_model"] = *r.embeddingModel;
}

}  // namespace domain
