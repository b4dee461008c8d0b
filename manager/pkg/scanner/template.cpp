// Scanner templates: JSON forms of the records, the built-in templates and strict decoding.
#include <cctype>
#include <sstream>
#include <utility>

#include "pkg/convert/convert.h"
#include "pkg/file_util/file_util.h"
#include "pkg/scanner/scanner.h"
#include "pkg/strutil/strutil.h"

namespace scanner {
namespace {

using nlohmann::ordered_json;

// Whole file names: "<model>_<index>_of_<total>.serialized.bin" with an optional ".zynem".
#define SHARD_PATTERN R"("^(.+)_(\\d+)_of_(\\d+)\\.serialized\\.bin(?:\\.zynem)?$")"

// The built-in LLM template: the string literals join around SHARD_PATTERN, so "model.path" is a
// one-element array holding the shard pattern as a JSON string, next to an anchored pattern for
// "prefix_path".
constexpr const char* kLLMTemplate = R"({
  "backend_type": "genie",
  "prefix_path": "^kv-cache\\..*\\.qnn-htp$",
  "model": {
    "path": [)" SHARD_PATTERN R"(]
  }
}
)";

// The built-in VLM template: "model.path" and "vlm_model.type" start as empty strings,
// "llm_path_list" is the one-element shard-pattern array, and the "qwen2.5" and "qwen3" blocks
// carry their own image and patch numbers.
constexpr const char* kVLMTemplate = R"({
  "backend_type": "genie",
  "model": {
    "path": ""
  },
  "vlm_model": {
    "type": "",
    "vision_model_path": "^.*(?:veg|vit|vision).*\\.serialized\\.bin(?:\\.zynem)?$",
    "pos_embed_cos_path": "^position_ids_cos\\.raw$",
    "pos_embed_sin_path": "^position_ids_sin\\.raw$",
    "vocab_embed_path": "^embedding.*\\.(?:bin|raw)(?:\\.zynem)?$",
    "window_attention_mask_path": "^window_attention_mask\\.raw$",
    "full_attention_mask_path": "^full_attention_mask\\.raw$",
    "llm_path_list": [)" SHARD_PATTERN R"(],
    "qwen2.5": {"img_h": 336, "img_w": 504, "img_c": 3, "T": 2, "patch_size": 14, "temporal_patch_size": 2,
                "merge_size": 2},
    "qwen3": {"img_h": 448, "img_w": 448, "img_c": 3, "T": 2, "patch_size": 16, "temporal_patch_size": 2,
              "merge_size": 2}
  }
}
)";

#undef SHARD_PATTERN

// The built-in embedding template: "model.path" holds one empty string and "embedding_model.path"
// holds one pattern for serialized binaries, with or without the ".zynem" suffix.
constexpr const char* kEmbeddingTemplate = R"({
  "backend_type": "genie",
  "model_type": "embedding",
  "config_version": 3,
  "model": {
    "path": [""]
  },
  "embedding_model": {
    "path": ["^.*\\.serialized\\.bin(?:\\.zynem)?$"]
  }
}
)";

// The member names a record knows, with the shape of those that hold records themselves.
struct Shape {
    // Each pair is a member name and the shape of its value; nullptr marks a leaf whose contents
    // are not walked, whether it is a string, number or array.
    std::vector<std::pair<const char*, const Shape*>> members;
};

// Shared by the "qwen2.5" and "qwen3" members, which both have these seven names.
const Shape kQwenShape{{{"img_h", nullptr},
                        {"img_w", nullptr},
                        {"img_c", nullptr},
                        {"T", nullptr},
                        {"patch_size", nullptr},
                        {"temporal_patch_size", nullptr},
                        {"merge_size", nullptr}}};
const Shape kPathShape{{{"path", nullptr}}};
// Each top-level shape must list the names its from_json reads; a name read there but missing here
// makes every strict load that uses it fail as unknown.
const Shape kLLMShape{{{"backend_type", nullptr}, {"prefix_path", nullptr}, {"model", &kPathShape}}};
const Shape kVLMConfigShape{{{"type", nullptr},
                             {"vision_model_path", nullptr},
                             {"pos_embed_cos_path", nullptr},
                             {"pos_embed_sin_path", nullptr},
                             {"vocab_embed_path", nullptr},
                             {"window_attention_mask_path", nullptr},
                             {"full_attention_mask_path", nullptr},
                             {"llm_path_list", nullptr},
                             {"qwen2.5", &kQwenShape},
                             {"qwen3", &kQwenShape}}};
const Shape kVLMShape{{{"backend_type", nullptr}, {"model", &kPathShape}, {"vlm_model", &kVLMConfigShape}}};
const Shape kEmbeddingShape{{{"backend_type", nullptr},
                             {"model_type", nullptr},
                             {"config_version", nullptr},
                             {"model", &kPathShape},
                             {"embedding_model", &kPathShape}}};

// Throws on a member that `shape` does not know, at every level. Names match in any case, as when
// decoding; the depth is that of the shape, never that of the input.
void refuseUnknown(const ordered_json& j, const Shape& shape) {
    // Arrays and scalars are not walked, so an object inside an array such as "path" is never
    // checked.
    if (!j.is_object()) return;  // a wrong kind is reported by the decoder
    for (auto it = j.begin(); it != j.end(); ++it) {
        const Shape* inner = nullptr;
        bool known = false;
        for (const auto& [name, sub] : shape.members) {
            // The loop does not stop at a match; since names within a shape are distinct, at most
            // one entry can match, and the comma sets both flags together.
            if (strutil::EqualFold(it.key(), name)) known = true, inner = sub;
        }
        if (!known) throw convert::DecodeError("json: unknown field \"" + it.key() + "\"");
        // The recursion follows only nested shapes, so input nested deeper than its shape under a
        // leaf is not looked at.
        if (inner != nullptr) refuseUnknown(*it, *inner);
    }
}

// Parses compiled-in text and decodes it with no unknown-member check; an exception from parsing
// or decoding becomes an Error carrying its message.
template <typename Record>
errs::Result<Record> loadEmbeddedTemplate(const char* text) {
    try {
        return convert::Convert<Record>(ordered_json::parse(text));
    } catch (const std::exception& e) {
        return errs::Error(std::string("parse embedded template JSON: ") + e.what());
    }
}

template <typename Record>
errs::Error loadStrict(std::string_view bytes, const Shape& shape, Record& target) {
    const std::string prefix = "parse template JSON";
    // The bounds check on the raw bytes runs before any parsing, and its failure is wrapped with
    // the same prefix as the later errors.
    if (auto err = convert::CheckJsonBounds(bytes); err.Failed()) return errs::Error::Wrap(prefix, err);
    // Parsing from a stream leaves whatever follows the first value unread, so the trailing-data
    // check further down can see it.
    std::istringstream in{std::string(bytes)};
    ordered_json j;
    try {
        in >> j;  // reads one value and stops right after it
        // Unknown names are refused before decoding, so a misspelt member fails even when every
        // known member decodes.
        refuseUnknown(j, shape);
    } catch (const std::exception& e) {
        return errs::Error(prefix + ": " + e.what());
    }
    auto decoded = convert::Convert<Record>(j);
    if (!decoded.Ok()) return errs::Error::Wrap(prefix, decoded.Err());
    in >> std::ws;
    // After trailing white space is skipped, any byte left fails, such as a second object in
    // "{...} {...}" or junk in "{...}x".
    if (in.peek() != std::char_traits<char>::eof()) return errs::Error(prefix + ": expected one JSON object");
    // The target is written only after every check has passed, so on any error the caller's record
    // is unchanged.
    target = std::move(*decoded);
    return {};
}

}  // namespace

// Each call parses the text again and returns a fresh record, so callers may change it freely.
errs::Result<LLMFullConfig> DefaultLLMTemplate() { return loadEmbeddedTemplate<LLMFullConfig>(kLLMTemplate); }
errs::Result<VLMFullConfig> DefaultVLMTemplate() { return loadEmbeddedTemplate<VLMFullConfig>(kVLMTemplate); }
errs::Result<EmbeddingFullConfig> DefaultEmbeddingTemplate() {
    return loadEmbeddedTemplate<EmbeddingFullConfig>(kEmbeddingTemplate);
}

// The overloads differ only in the shape passed, which must match the record type being decoded.
errs::Error LoadTemplateJSON(std::string_view bytes, LLMFullConfig& target) {
    return loadStrict(bytes, kLLMShape, target);
}
errs::Error LoadTemplateJSON(std::string_view bytes, VLMFullConfig& target) {
    return loadStrict(bytes, kVLMShape, target);
}
errs::Error LoadTemplateJSON(std::string_view bytes, EmbeddingFullConfig& target) {
    return loadStrict(bytes, kEmbeddingShape, target);
}

void from_json(const ordered_json& j, PathListBlock& r) { convert::Field(j, "path", r.path); }
void to_json(ordered_json& j, const PathListBlock& r) { j = {{"path", r.path}}; }

void from_json(const ordered_json& j, LLMFullConfig& r) {
    convert::Field(j, "backend_type", r.backendType);
    convert::Field(j, "prefix_path", r.prefixPath);
    convert::Field(j, "model", r.model);
}

// ordered_json keeps insertion order, so output reads backend_type, then prefix_path if present,
// then model.
void to_json(ordered_json& j, const LLMFullConfig& r) {
    j = {{"backend_type", r.backendType}};
    // An empty prefix_path is left out rather than written as "".
    if (!r.prefixPath.empty()) j["prefix_path"] = r.prefixPath;
    j["model"] = r.model;
}

void from_json(const ordered_json& j, VLMModelBlock& r) { convert::Field(j, "path", r.path); }
void to_json(ordered_json& j, const VLMModelBlock& r) { j = {{"path", r.path}}; }

void from_json(const ordered_json& j, QwenVLParams& r) {
    convert::Field(j, "img_h", r.imgH);
    convert::Field(j, "img_w", r.imgW);
    convert::Field(j, "img_c", r.imgC);
    convert::Field(j, "T", r.T);
    convert::Field(j, "patch_size", r.patchSize);
    convert::Field(j, "temporal_patch_size", r.temporalPatchSize);
    convert::Field(j, "merge_size", r.mergeSize);
}

void to_json(ordered_json& j, const QwenVLParams& r) {
    j = {{"img_h", r.imgH},           {"img_w", r.imgW},
         {"img_c", r.imgC},           {"T", r.T},
         {"patch_size", r.patchSize}, {"temporal_patch_size", r.temporalPatchSize},
         {"merge_size", r.mergeSize}};
}

void from_json(const ordered_json& j, VLMConfig& r) {
    convert::Field(j, "type", r.type);
    convert::Field(j, "vision_model_path", r.visionModelPath);
    convert::Field(j, "pos_embed_cos_path", r.posEmbedCosPath);
    convert::Field(j, "pos_embed_sin_path", r.posEmbedSinPath);
    convert::Field(j, "vocab_embed_path", r.vocabEmbedPath);
    convert::Field(j, "window_attention_mask_path", r.windowAttentionMaskPath);
    convert::Field(j, "full_attention_mask_path", r.fullAttentionMaskPath);
    convert::Field(j, "llm_path_list", r.llmPathList);
    convert::Field(j, "qwen2.5", r.qwen25);
    convert::Field(j, "qwen3", r.qwen3);
}

void to_json(ordered_json& j, const VLMConfig& r) {
    j = {{"type", r.type},
         {"vision_model_path", r.visionModelPath},
         {"pos_embed_cos_path", r.posEmbedCosPath},
         {"pos_embed_sin_path", r.posEmbedSinPath},
         {"vocab_embed_path", r.vocabEmbedPath},
         {"window_attention_mask_path", r.windowAttentionMaskPath},
         {"full_attention_mask_path", r.fullAttentionMaskPath},
         {"llm_path_list", r.llmPathList}};
    // The qwen blocks are optional: each is written only when it holds a value, so a record
    // without one encodes without that key.
    if (r.qwen25) j["qwen2.5"] = *r.qwen25;
    if (r.qwen3) j["qwen3"] = *r.qwen3;
}

void from_json(const ordered_json& j, VLMFullConfig& r) {
    convert::Field(j, "backend_type", r.backendType);
    convert::Field(j, "model", r.model);
    convert::Field(j, "vlm_model", r.vlmModel);
}

void to_json(ordered_json& j, const VLMFullConfig& r) {
    j = {{"backend_type", r.backendType}, {"model", r.model}, {"vlm_model", r.vlmModel}};
}

void from_json(const ordered_json& j, EmbeddingFullConfig& r) {
    convert::Field(j, "backend_type", r.backendType);
    convert::Field(j, "model_type", r.modelType);
    convert::Field(j, "config_version", r.configVersion);
    convert::Field(j, "model", r.model);
    convert::Field(j, "embedding_model", r.embeddingModel);
}

void to_json(ordered_json& j, const EmbeddingFullConfig& r) {
    j = {{"backend_type", r.backendType},
         {"model_type", r.modelType},
         {"config_version", r.configVersion},
         {"model", r.model},
         {"embedding_model", r.embeddingModel}};
}

}  // namespace scanner
