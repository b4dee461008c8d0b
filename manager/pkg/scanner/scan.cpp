// Scans of the three model kinds, the VLM family rules, and writing the result.
#include <fmt/format.h>

#include "pkg/cobra_util/flags.h"
#include "pkg/file_util/file_util.h"
#include "pkg/scanner/scanner.h"
#include "pkg/strutil/strutil.h"

namespace scanner {
namespace {

// The same "^" test ResolveScalarFields uses to tell a pattern from a literal.
bool isPattern(const std::string& value) { return !value.empty() && value.front() == '^'; }

// Replaces `list` by what its first entry, a pattern, resolves to; no match leaves it empty.
errs::Result<std::string> resolveList(std::vector<std::string>& list, const std::vector<std::string>& files,
                                      const std::string& field, const std::string& errPrefix) {
    // Only the first entry is looked at; a literal list stays untouched and no model name is
    // returned.
    if (list.empty() || !isPattern(list[0])) return std::string();
    std::string pattern = list[0];
    auto resolved = ResolvePathList(files, pattern);
    if (resolved.Ok()) {
        // Any further template entries are dropped; the list becomes the shards in index order or
        // the one matched name, and the returned model name is empty for a single file.
        list = resolved->names;
        return resolved->modelName;
    }
    // No match leaves the list empty with a notice; every other error is wrapped with `errPrefix`
    // and stops the scan.
    if (!IsNoMatch(resolved.Err())) return errs::Error::Wrap(errPrefix, resolved.Err());
    logEmptyMatch(field, pattern);
    list.clear();
    return std::string();
}

// Keeps only the detected family's block; with no family both stay.
void keepFamilyBlock(VLMConfig& vlm, const std::string& family) {
    // "qwen3" drops the qwen2.5 block and "qwen2.5" drops the qwen3 block; any other value, the
    // empty one included, keeps both.
    if (family == "qwen3") {
        vlm.qwen25.reset();
        if (!vlm.qwen3) notice("scanner: qwen3 parameters are empty; skipping family-specific parameters");
    } else if (family == "qwen2.5") {
        vlm.qwen3.reset();
        if (!vlm.qwen25) notice("scanner: qwen2.5 parameters are empty; skipping family-specific parameters");
    }
}

// Applies a requested vision size to the detected family's block.
errs::Error overrideVisionSize(VLMConfig& vlm, int64_t width, int64_t height) {
    // (0, 0) means no override and (640, 0) is refused; (-1, -1) passes this test but fails the
    // next.
    if ((width == 0) != (height == 0))
        return errs::Error("vision width and height must both be set or both be empty");
    if (width < 0 || height < 0) return errs::Error("vision width and height must be positive");
    // Zero here means both are zero. With no detected type there is no block to change, so the
    // override is skipped without a notice.
    if (width == 0 || vlm.type.empty()) return {};
    // Any type other than "qwen3" selects qwen25; the only other value that reaches here is
    // "qwen2.5".
    auto& block = vlm.type == "qwen3" ? vlm.qwen3 : vlm.qwen25;
    if (!block) {
        notice(fmt::format("scanner: {} parameters are empty; skipping vision dimension override", vlm.type));
        return {};
    }
    block->imgW = width;
    block->imgH = height;
    return {};
}

}  // namespace

std::string DetectModelType(std::string_view name) {
    std::string lower = strutil::ToLower(name);
    // A prefix test on the lower-cased name: "Qwen3-VL-8B" gives "qwen3", "QWEN2p5-7B" gives
    // "qwen2.5", and "my-qwen3" gives "" because the family must come first.
    if (lower.rfind("qwen3", 0) == 0) return "qwen3";
    if (lower.rfind("qwen2.5", 0) == 0 || lower.rfind("qwen2p5", 0) == 0) return "qwen2.5";
    return "";
}

errs::Result<LLMFullConfig> ScanLLMFiles(const LLMFullConfig& tmpl, const std::vector<std::string>& files) {
    LLMFullConfig cfg = tmpl;  // a deep copy: the template stays reusable
    if (auto err = ResolveScalarFields({{"prefix_path", &cfg.prefixPath}}, files); err.Failed()) return err;
    // Only the error is used; an LLM scan does not need the shard model name.
    auto listed = resolveList(cfg.model.path, files, "model.path", "model.path");
    if (!listed.Ok()) return listed.Err();
    return cfg;
}

errs::Result<EmbeddingFullConfig> ScanEmbeddingFiles(const EmbeddingFullConfig& tmpl,
                                                     const std::vector<std::string>& files) {
    EmbeddingFullConfig cfg = tmpl;
    auto& paths = cfg.embeddingModel.path;
    // A literal list is returned unchanged.
    if (paths.empty() || !isPattern(paths[0])) return cfg;
    // One file, not a shard list: the pattern resolves as a single field, and no match empties the list.
    std::string path = paths[0];
    if (auto err = ResolveScalarFields({{"embedding_model.path", &path}}, files); err.Failed()) return err;
    paths = path.empty() ? std::vector<std::string>{} : std::vector<std::string>{path};
    return cfg;
}

errs::Result<VLMFullConfig> ScanVLMFiles(const VLMFullConfig& tmpl, const std::vector<std::string>& files,
                                         const std::string& modelName) {
    VLMFullConfig cfg = tmpl;
    auto& vlm = cfg.vlmModel;
    // The six single-file fields are resolved first; an error in any of them returns before the
    // LLM list is touched.
    auto err = ResolveScalarFields({{"vlm_model.vision_model_path", &vlm.visionModelPath},
                                    {"vlm_model.pos_embed_cos_path", &vlm.posEmbedCosPath},
                                    {"vlm_model.pos_embed_sin_path", &vlm.posEmbedSinPath},
                                    {"vlm_model.vocab_embed_path", &vlm.vocabEmbedPath},
                                    {"vlm_model.window_attention_mask_path", &vlm.windowAttentionMaskPath},
                                    {"vlm_model.full_attention_mask_path", &vlm.fullAttentionMaskPath}},
                                   files);
    if (err.Failed()) return err;
    auto shardModel = resolveList(vlm.llmPathList, files, "vlm_model.llm_path_list", "llm_path_list");
    if (!shardModel.Ok()) return shardModel.Err();
    // A caller's model name wins over the one from the shard pattern. GenerateVLMConfigWithOptions
    // always passes a non-empty name when the folder's base name is non-empty, so the shard name
    // counts mainly when ScanVLMFiles is called directly with an empty name.
    std::string name = modelName.empty() ? *shardModel : modelName;
    vlm.type = DetectModelType(name);
    if (vlm.type.empty())
        notice(fmt::format("scanner: cannot infer VLM model type from {}; leaving vlm_model.type empty",
                           cobra_util::Quote(name)));
    keepFamilyBlock(vlm, vlm.type);
    // The scan always leaves model.path empty, so GenerateVLMConfigWithOptions fills it with the
    // resolved vision model path.
    cfg.model.path.clear();
    return cfg;
}

errs::Result<LLMFullConfig> ScanLLMDir(const LLMFullConfig& tmpl, const std::string& folder) {
    auto files = ReadDirFiles(folder);
    if (!files.Ok()) return files.Err();
    return ScanLLMFiles(tmpl, *files);
}

errs::Result<EmbeddingFullConfig> ScanEmbeddingDir(const EmbeddingFullConfig& tmpl,
                                                   const std::string& folder) {
    auto files = ReadDirFiles(folder);
    if (!files.Ok()) return files.Err();
    return ScanEmbeddingFiles(tmpl, *files);
}

std::string absoluteModelPath(const std::string& folder, const std::string& path) {
    // With folder "/m", "a.bin" becomes "/m/a.bin"; empty and absolute paths are returned
    // unchanged.
    if (path.empty() || path.front() == '/') return path;
    return file_util::JoinPath(folder, path);
}

errs::Error WriteConfig(const nlohmann::ordered_json& record, const std::string& path) {
    std::string text =
        file_util::EncodeJson(record, {.indent = 2, .escapeHtml = true, .trailingNewline = false});
    auto slash = path.find_last_of('/');
    // "out.json" gives ".", "/out.json" gives "/", and "cfg/a/out.json" gives "cfg/a".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (auto err = file_util::MkdirAll(dir, 0755); err.Failed())
        return errs::Error::Wrap("create output directory", err);
    // Replaced whole: a full disk leaves an earlier configuration as it was.
    if (auto err = file_util::ReplaceFile(path, text, 0644); err.Failed())
        return errs::Error::Wrap("write file " + path, err);
    return {};
}

errs::Result<Generated<LLMFullConfig>> GenerateLLMConfig(const LLMFullConfig& tmpl, const std::string& folder,
                                                         const std::string& output) {
    auto cfg = ScanLLMDir(tmpl, folder);
    if (!cfg.Ok()) return cfg.Err();
    // Paths are made absolute only after the scan, because the patterns match bare file names.
    cfg->prefixPath = absoluteModelPath(folder, cfg->prefixPath);
    for (auto& p : cfg->model.path) p = absoluteModelPath(folder, p);
    if (auto err = WriteConfig(*cfg, output); err.Failed()) return err;
    return Generated<LLMFullConfig>{std::move(*cfg), output};
}

errs::Result<Generated<EmbeddingFullConfig>> GenerateEmbeddingConfig(const EmbeddingFullConfig& tmpl,
                                                                     const std::string& folder,
                                                                     const std::string& output) {
    auto cfg = ScanEmbeddingDir(tmpl, folder);
    if (!cfg.Ok()) return cfg.Err();
    // The embedding "model" list is not pattern-resolved, only made absolute.
    for (auto& p : cfg->model.path) p = absoluteModelPath(folder, p);
    for (auto& p : cfg->embeddingModel.path) p = absoluteModelPath(folder, p);
    if (auto err = WriteConfig(*cfg, output); err.Failed()) return err;
    return Generated<EmbeddingFullConfig>{std::move(*cfg), output};
}

errs::Result<Generated<VLMFullConfig>> GenerateVLMConfigWithOptions(const VLMFullConfig& tmpl,
                                                                    const std::string& folder,
                                                                    const std::string& output,
                                                                    const std::string& modelName,
                                                                    int64_t width, int64_t height) {
    auto files = ReadDirFiles(folder);
    if (!files.Ok()) return files.Err();
    // With no model name given, the folder's base name selects the family.
    auto cfg = ScanVLMFiles(tmpl, *files, modelName.empty() ? file_util::BaseName(folder) : modelName);
    if (!cfg.Ok()) return cfg.Err();
    auto& vlm = cfg->vlmModel;
    // The override needs the detected type and the trimmed family blocks, so it runs after the
    // scan; a bad width or height fails before anything is written.
    if (auto err = overrideVisionSize(vlm, width, height); err.Failed()) return err;
    if (cfg->model.path.empty()) cfg->model.path = vlm.visionModelPath;
    cfg->model.path = absoluteModelPath(folder, cfg->model.path);
    for (auto* p : {&vlm.visionModelPath, &vlm.posEmbedCosPath, &vlm.posEmbedSinPath, &vlm.vocabEmbedPath,
                    &vlm.windowAttentionMaskPath, &vlm.fullAttentionMaskPath})
        *p = absoluteModelPath(folder, *p);
    for (auto& p : vlm.llmPathList) p = absoluteModelPath(folder, p);
    // Writing comes last, so a failed scan or override leaves the output file as it was.
    if (auto err = WriteConfig(*cfg, output); err.Failed()) return err;
    return Generated<VLMFullConfig>{std::move(*cfg), output};
}

}  // namespace scanner
