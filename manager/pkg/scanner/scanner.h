// Model directory scanner: fills a model configuration template from the files of a model folder.
//
// A template value that begins with "^" is a regular expression (RE2 syntax, linear time) searched in each
// file name; any other value is taken literally. A field whose pattern matches nothing is emptied with a
// notice on stderr; two matches, malformed patterns and broken shard sequences fail the scan.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"

namespace scanner {

// A block holding a list of model files: "path".
struct PathListBlock {
    std::vector<std::string> path;
};

// "model" of an LLM: the model files, usually one shard pattern.
using LLMModelBlock = PathListBlock;

// LLM template and result: "backend_type", "prefix_path" (left out when empty), "model".
struct LLMFullConfig {
    std::string backendType;
    std::string prefixPath;
    LLMModelBlock model;
};

// "model" of a VLM: one file.
struct VLMModelBlock {
    std::string path;
};

// A Qwen-VL family's vision settings.
struct QwenVLParams {
    int64_t imgH = 0;
    int64_t imgW = 0;
    int64_t imgC = 0;
    int64_t T = 0;
    int64_t patchSize = 0;
    int64_t temporalPatchSize = 0;
    int64_t mergeSize = 0;
};

// "vlm_model": texts and the list always written; the family blocks left out when absent.
struct VLMConfig {
    std::string type;
    std::string visionModelPath;
    std::string posEmbedCosPath;
    std::string posEmbedSinPath;
    std::string vocabEmbedPath;
    std::string windowAttentionMaskPath;
    std::string fullAttentionMaskPath;
    std::vector<std::string> llmPathList;
    std::optional<QwenVLParams> qwen25;  // "qwen2.5"
    std::optional<QwenVLParams> qwen3;   // "qwen3"
};

// VLM template and result: "backend_type", "model", "vlm_model".
struct VLMFullConfig {
    std::string backendType;
    VLMModelBlock model;
    VLMConfig vlmModel;
};

// "model" or "embedding_model" of an embedding model.
using EmbeddingModelBlock = PathListBlock;

// Embedding template and result: every key always written.
struct EmbeddingFullConfig {
    std::string backendType;
    std::string modelType;
    int64_t configVersion = 0;
    EmbeddingModelBlock model;
    EmbeddingModelBlock embeddingModel;
};

// A written result and where it went.
template <typename Record>
struct Generated {
    Record config;
    std::string outputPath;
};

// Fresh copies of the built-in templates ("parse embedded template JSON: ..." if one does not decode).
errs::Result<LLMFullConfig> DefaultLLMTemplate();
errs::Result<VLMFullConfig> DefaultVLMTemplate();
errs::Result<EmbeddingFullConfig> DefaultEmbeddingTemplate();

// Strict decoding of a template from the content server: one JSON value, no member the record does not
// know at any level. Errors: "parse template JSON: ...", "parse template JSON: expected one JSON object".
errs::Error LoadTemplateJSON(std::string_view bytes, LLMFullConfig& target);
errs::Error LoadTemplateJSON(std::string_view bytes, VLMFullConfig& target);
errs::Error LoadTemplateJSON(std::string_view bytes, EmbeddingFullConfig& target);

// Scans `folder`, makes the paths absolute under it and writes the result to `output`.
errs::Result<Generated<LLMFullConfig>> GenerateLLMConfig(const LLMFullConfig& tmpl, const std::string& folder,
                                                         const std::string& output);
errs::Result<Generated<EmbeddingFullConfig>> GenerateEmbeddingConfig(const EmbeddingFullConfig& tmpl,
                                                                     const std::string& folder,
                                                                     const std::string& output);
// As above for a VLM; `modelName` (default: the folder's base name) picks the family, and a non-zero
// width and height replace that family's img_w and img_h.
errs::Result<Generated<VLMFullConfig>> GenerateVLMConfigWithOptions(const VLMFullConfig& tmpl,
                                                                    const std::string& folder,
                                                                    const std::string& output,
                                                                    const std::string& modelName,
                                                                    int64_t width, int64_t height);

// A filled copy of the template for the given file names (the template itself is not changed).
errs::Result<LLMFullConfig> ScanLLMFiles(const LLMFullConfig& tmpl, const std::vector<std::string>& files);
errs::Result<VLMFullConfig> ScanVLMFiles(const VLMFullConfig& tmpl, const std::vector<std::string>& files,
                                         const std::string& modelName);
errs::Result<EmbeddingFullConfig> ScanEmbeddingFiles(const EmbeddingFullConfig& tmpl,
                                                     const std::vector<std::string>& files);
// The same over the files of `folder`.
errs::Result<LLMFullConfig> ScanLLMDir(const LLMFullConfig& tmpl, const std::string& folder);
errs::Result<EmbeddingFullConfig> ScanEmbeddingDir(const EmbeddingFullConfig& tmpl,
                                                   const std::string& folder);

// Shard files in index order and the model name taken from the first match (empty for a single file).
struct PathList {
    std::vector<std::string> names;
    std::string modelName;
};

// A field of a record that may hold a pattern.
struct ScalarField {
    std::string name;
    std::string* value;
};

// The one name `pattern` matches; "no matching file for regexp %q" when none.
errs::Result<std::string> matchOne(const std::vector<std::string>& files, const std::string& pattern);
// The names a three-group shard pattern (model name, index, total) matches, checked to form one sequence.
errs::Result<PathList> matchShards(const std::vector<std::string>& files, const std::string& pattern);
// matchShards for a pattern with exactly three groups, else matchOne as a one-name list.
errs::Result<PathList> ResolvePathList(const std::vector<std::string>& files, const std::string& pattern);
// Replaces each pattern value by its match; no match empties it with a notice; other errors stop.
errs::Error ResolveScalarFields(const std::vector<ScalarField>& fields,
                                const std::vector<std::string>& files);
// True for the error of a pattern that matched no file.
bool IsNoMatch(const errs::Error& err);

// "qwen3", "qwen2.5" or "" from the start of the lower-cased model name.
std::string DetectModelType(std::string_view name);
// Names of the folder's entries that are not directories, in byte order ("read directory %s: ...").
errs::Result<std::vector<std::string>> ReadDirFiles(const std::string& folder);
// `path` joined under `folder` and cleaned; empty and absolute paths are kept.
std::string absoluteModelPath(const std::string& folder, const std::string& path);
// Writes `record` as two-space JSON with "<", ">", "&" escaped and no final newline, making the folder.
errs::Error WriteConfig(const nlohmann::ordered_json& record, const std::string& path);
// Writes one notice line to stderr: the local date and time, then `text`.
void notice(const std::string& text);
// The notice for a field left empty.
void logEmptyMatch(const std::string& field, const std::string& pattern);

// JSON forms; readers match names in any case and ignore unknown members.
void from_json(const nlohmann::ordered_json& j, PathListBlock& r);
void to_json(nlohmann::ordered_json& j, const PathListBlock& r);
void from_json(const nlohmann::ordered_json& j, LLMFullConfig& r);
void to_json(nlohmann::ordered_json& j, const LLMFullConfig& r);
void from_json(const nlohmann::ordered_json& j, VLMModelBlock& r);
void to_json(nlohmann::ordered_json& j, const VLMModelBlock& r);
void from_json(const nlohmann::ordered_json& j, QwenVLParams& r);
void to_json(nlohmann::ordered_json& j, const QwenVLParams& r);
void from_json(const nlohmann::ordered_json& j, VLMConfig& r);
void to_json(nlohmann::ordered_json& j, const VLMConfig& r);
void from_json(const nlohmann::ordered_json& j, VLMFullConfig& r);
void to_json(nlohmann::ordered_json& j, const VLMFullConfig& r);
void from_json(const nlohmann::ordered_json& j, EmbeddingFullConfig& r);
void to_json(nlohmann::ordered_json& j, const EmbeddingFullConfig& r);

}  // namespace scanner
