// Legacy model configuration rules by file type, and the in-place editors of HTP dialog and GGUF files.
#include <fmt/format.h>

#include <optional>
#include <utility>

#include "internal/application/api_model_config.h"
#include "internal/application/api_server.h"
#include "internal/platform/platform.h"
#include "pkg/convert/convert.h"
#include "pkg/file_util/file_util.h"
#include "pkg/json_edit/json_edit.h"
#include "pkg/logger/logger.h"

namespace application {
namespace {

using nlohmann::ordered_json;

constexpr const char* kPrefixKVCache = "kv-cache.primary.qnn-htp";

// The members of an HTP dialog file that the pull rewrites.
struct htpJson {
    std::string tokenizerPath;
    std::string extensions;
    std::vector<std::string> ctxBins;
    std::optional<std::string> lutPath;  // set only when the text has the member
};

// The member `key` of `j` when `j` is an object that has it, else null.
const ordered_json* memberOf(const ordered_json* j, const char* key) {
    if (j == nullptr || !j->is_object()) return nullptr;
    auto it = j->find(key);
    return it == j->end() ? nullptr : &*it;
}

// The member `key` of the object `j`, or null. The view reaches into the document instead of copying
// parts of it: a copy would recurse as deep as the outside text nests.
const ordered_json& at(const ordered_json& j, const char* key) {
    static const ordered_json kNull;
    const auto* m = convert::Member(j, key);
    return m == nullptr ? kNull : *m;
}

void from_json(const ordered_json& j, htpJson& r) {
    const auto& dialog = at(j, "dialog");
    const auto& engine = at(dialog, "engine");
    convert::Field(at(dialog, "tokenizer"), "path", r.tokenizerPath);
    convert::Field(at(engine, "backend"), "extensions", r.extensions);
    convert::Field(at(at(engine, "model"), "binary"), "ctx-bins", r.ctxBins);
    if (memberOf(memberOf(memberOf(&j, "dialog"), "embedding"), "lut-path") != nullptr) {
        r.lutPath.emplace();
        convert::Field(at(dialog, "embedding"), "lut-path", *r.lutPath);
    }
}

// The members of a GGUF model JSON that the pull rewrites.
struct ggufJson {
    std::string backendType;
    std::string path;
    std::string mmproj;
};

void from_json(const ordered_json& j, ggufJson& r) {
    convert::Field(j, "backend_type", r.backendType);
    convert::Field(at(j, "model"), "path", r.path);
    convert::Field(at(j, "model"), "mmproj", r.mmproj);
}

// The folder joined with the old value's base name (an empty value gives the folder itself).
std::string rebase(const std::string& folder, const std::string& old) {
    return file_util::JoinPath(folder, file_util::BaseName(old));
}

using Edits = std::vector<std::pair<std::string, std::string>>;  // member path, new text

errs::Result<std::string> applyEdits(std::string text, const Edits& edits) {
    for (const auto& [path, value] : edits) {
        auto next = json_edit::Set(text, path, value);
        if (!next.Ok()) return errs::Error::Wrap("set '" + path + "'", next.Err());
        text = std::move(*next);
    }
    return text;
}

// Reads `file` and decodes its `View`; errors carry the editor's own texts.
template <typename View>
errs::Result<std::pair<std::string, View>> readForEdit(const std::string& file, const char* decodeError) {
    auto text = file_util::ReadFile(file);
    if (!text.Ok()) return errs::Error::Wrap(fmt::format("failed to read file {}, err", file), text.Err());
    auto doc = convert::ParseJson(*text);
    if (!doc.Ok()) return errs::Error(decodeError + doc.Err().Message());
    try {
        return std::make_pair(std::move(*text), doc->get<View>());
    } catch (const std::exception& e) {
        return errs::Error(decodeError + std::string(e.what()));
    }
}

errs::Error writeEdited(const std::string& file, const std::string& text) {
    // Replaced whole: a full disk leaves the file as it was.
    if (auto err = file_util::ReplaceFile(file, text, 0644); err.Failed())
        return errs::Error::Wrap("failed to write file, err", err);
    return {};
}

// What a legacy rule lists: matching names of the folder in name order.
errs::Result<std::vector<std::string>> listNames(const std::string& folder, const char* pattern,
                                                 const char* what) {
    auto names = platform::ListFilePattern(folder, pattern);
    if (!names.Ok()) return errs::Error::Wrap(fmt::format("failed to glob {} files", what), names.Err());
    return names;
}

}  // namespace

errs::Result<std::vector<std::string>> findPrefixKVCache(const std::string& folder) {
    struct Frame {
        std::string dir;
        std::vector<file_util::DirEntry> entries;
        size_t next = 0;
    };
    std::vector<std::string> found;
    auto top = file_util::ReadDir(folder);
    if (!top.Ok()) return top.Err();
    std::vector<Frame> stack{{folder, std::move(*top)}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.entries.size()) {
            stack.pop_back();
            continue;
        }
        const auto& e = f.entries[f.next++];
        std::string path = file_util::JoinPath(f.dir, e.name);
        if (!e.isDir) {
            if (e.name == kPrefixKVCache) found.push_back(path);
            continue;
        }
        // Only real directories are entered: a link to a folder is an entry, never a way out of the tree.
        auto entries = file_util::ReadDir(path);
        if (!entries.Ok()) return entries.Err();
        stack.push_back({path, std::move(*entries)});
    }
    return found;
}

errs::Error modifyHtpJson(const std::string& file, const std::string& folder) {
    auto read = readForEdit<htpJson>(file, "failed to unmarshal json, err: ");
    if (!read.Ok()) return read.Err();
    auto& [text, htp] = *read;
    Edits edits{{"dialog.tokenizer.path", rebase(folder, htp.tokenizerPath)},
                {"dialog.engine.backend.extensions", rebase(folder, htp.extensions)}};
    auto edited = applyEdits(text, edits);
    if (!edited.Ok()) return edited.Err();
    // All in one pass: an edit each would go over the whole text once per binary.
    std::vector<ordered_json> bins;
    for (const std::string& bin : htp.ctxBins) bins.emplace_back(rebase(folder, bin));
    const std::string binsPath = "dialog.engine.model.binary.ctx-bins";
    edited = json_edit::SetElements(*edited, binsPath, bins);
    if (!edited.Ok()) return errs::Error::Wrap("set '" + binsPath + "'", edited.Err());
    auto kv = findPrefixKVCache(folder);
    if (!kv.Ok()) return errs::Error::Wrap("search prefix KV cache in " + folder, kv.Err());
    if (kv->size() > 1)
        return errs::Error(fmt::format("multiple prefix KV cache files found: {}", fmt::join(*kv, ", ")));
    edits.clear();
    if (kv->size() == 1) edits.emplace_back("dialog.engine.model.binary.prefix_kvcache", (*kv)[0]);
    if (htp.lutPath) edits.emplace_back("dialog.embedding.lut-path", rebase(folder, *htp.lutPath));
    edited = applyEdits(std::move(*edited), edits);
    if (!edited.Ok()) return edited.Err();
    return writeEdited(file, *edited);
}

errs::Error modifyGgufJson(const std::string& file, const std::string& folder) {
    auto read = readForEdit<ggufJson>(file, "failed to unmarshal json: err: ");
    if (!read.Ok()) return read.Err();
    auto& [text, gguf] = *read;
    Edits edits;
    if (gguf.backendType == "gguf") edits.emplace_back("backend_type", "llamacpp");
    edits.emplace_back("model.path", rebase(folder, gguf.path));
    if (!gguf.mmproj.empty()) edits.emplace_back("model.mmproj", rebase(folder, gguf.mmproj));
    auto edited = applyEdits(text, edits);
    if (!edited.Ok()) return edited.Err();
    return writeEdited(file, *edited);
}

errs::Result<std::string> DisposeEncryptModel(const std::string& folder, const std::string& modelId) {
    auto names = listNames(folder, "*.zynem", "zynem");
    if (!names.Ok()) return names.Err();
    std::vector<std::string> paths;
    for (const auto& n : *names) paths.push_back(file_util::JoinPath(folder, file_util::BaseName(n)));
    ordered_json path = paths.size() == 1 ? ordered_json(paths[0]) : ordered_json(paths);
    ordered_json cfg = {{"backend_type", "genie"}, {"model", {{"path", path}}}};
    std::string name = modelId + ".json";
    if (auto err = platform::CreateFileWithData(file_util::JoinPath(folder, name), cfg); err.Failed())
        return err;
    return name;
}

errs::Result<std::string> DisposeGGUFModel(const std::string& folder, const std::string&) {
    auto names = listNames(folder, "*.json", "json");
    if (!names.Ok()) return names.Err();
    for (const auto& n : *names) {
        if (n == "pyrrow_config.json" || n.find("configuration.json") != std::string::npos) continue;
        if (!isLinuxPlatform()) {
            if (auto err = modifyGgufJson(file_util::JoinPath(folder, n), folder); err.Failed()) return err;
        }
        return n;
    }
    return errs::Error("failed to get config file in " + folder);
}

errs::Result<std::string> DisposeOtherModel(const std::string& folder, const std::string&) {
    auto names = listNames(folder, "*htp*.json", "htp json");
    if (!names.Ok()) return names.Err();
    std::string chosen;
    for (const auto& n : *names) {
        if (n.rfind("htp_backend", 0) != 0) chosen = n;
    }
    if (chosen.empty()) return errs::Error("failed to pull other model, *htp*.json file not found");
    if (auto err = modifyHtpJson(file_util::JoinPath(folder, chosen), folder); err.Failed()) {
        logger::GlobalLogger().Error("failed to modify htp json",
                                     {logger::Err(err), logger::String("file", chosen)});
        return err;
    }
    return chosen;
}

}  // namespace application
