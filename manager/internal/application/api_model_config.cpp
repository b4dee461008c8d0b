// Choosing the model configuration of a pulled model, and the writers that make it from records or scans.
#include "internal/application/api_model_config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "internal/domain/model_config.h"
#include "internal/platform/platform.h"
#include "pkg/cobra_util/flags.h"
#include "pkg/convert/convert.h"
#include "pkg/file_util/file_util.h"
#include "pkg/logger/logger.h"
#include "pkg/scanner/scanner.h"

namespace application {
namespace {

using nlohmann::ordered_json;

// The model's own configuration file, looked for directly inside the model folder; the GGUF and
// local rules both read it from there.
constexpr const char* kLocalConfig = "pyrrow_config.json";

// An empty string counts as blank too, since all_of over an empty range is true, so a record with
// no configuration text and one with only whitespace are treated alike.
bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The name of the file a pull writes: the model URL's last element, or "unknown_model" when there is
// none, + ".json".
std::string modelConfigName(const std::string& modelUrl) {
    // For a URL ending in "org/qwen-7b" this gives "qwen-7b.json"; only when BaseName yields "."
    // or "/" does the stem fall back to "unknown_model".
    std::string stem = file_util::BaseName(modelUrl);
    if (stem == "." || stem == "/") stem = "unknown_model";
    return stem + ".json";
}

}  // namespace

// Every writer below targets this path, so pulling the same model URL again overwrites the same
// file.
std::string modelConfigPath(const std::string& folder, const std::string& modelUrl) {
    return file_util::JoinPath(folder, modelConfigName(modelUrl));
}

namespace {

// A JSON object whose member "dialog" is a non-empty object.
bool hasHTPStructure(const ordered_json& doc) {
    if (!doc.is_object()) return false;
    auto it = doc.find("dialog");
    return it != doc.end() && it->is_object() && !it->empty();
}

// False for any non-object document, so a top-level array or string is never taken for a VLM or
// embedding configuration.
bool hasMember(const ordered_json& doc, const char* name) { return doc.is_object() && doc.contains(name); }

// Decodes `text` as `Record`, places its paths under `folder` and writes it to `output`.
template <typename Record>
errs::Result<std::string> writeRecord(const std::string& text, const std::string& folder,
                                      const std::string& output, const std::string& kind,
                                      const std::string& writeError) {
    // A decode failure names the kind, for example "unmarshal VLM pyrrow config", and nothing is
    // written.
    auto record = convert::Decode<Record>(text);
    if (!record.Ok()) return errs::Error::Wrap("unmarshal " + kind + " pyrrow config", record.Err());
    // The decoded record is changed in place here, before it is turned back into JSON.
    record->ProcessModelPaths(folder);
    // Each step's copy goes before the next is made: paths joined under the folder are many times their
    // text in the reply, and the record, its document and its text held at once passed 128 MiB.
    std::string out;
    {
        ordered_json doc(*record);
        *record = Record{};
        out = file_util::EncodeJson(doc, {.indent = 4, .escapeHtml = false, .trailingNewline = false});
    }
    // The existence check runs before the replace, so the log tells whether an earlier file of the
    // same name is being overwritten.
    logger::GlobalLogger().Info(
        file_util::Exists(output) ? "overwriting pyrrow config file" : "creating pyrrow config file",
        {logger::String("path", output)});
    // Replaced whole: a full disk leaves the earlier file, never a cut one.
    if (auto err = file_util::ReplaceFile(output, out, 0644); err.Failed())
        return errs::Error::Wrap(writeError, err);
    // The full output path is returned, not its base name; resolveModelConfigFile strips it later.
    return output;
}

// The model's own file as text and document.
struct LocalConfig {
    std::string text;
    ordered_json doc;
};

// Both forms are kept: the text goes to the writers unchanged and the document is used only for
// member checks. A parse failure drops the parser's own message.
errs::Result<LocalConfig> readLocalConfig(const std::string& path) {
    auto text = file_util::ReadFile(path);
    if (!text.Ok()) return errs::Error::Wrap(fmt::format("read {}", kLocalConfig), text.Err());
    auto doc = convert::ParseJson(*text);
    if (!doc.Ok()) return errs::Error(fmt::format("invalid {}", kLocalConfig));
    return LocalConfig{std::move(*text), std::move(*doc)};
}

// Rule for a folder with a "*.gguf" file: the model's own file, else the record's text.
errs::Result<std::string> selectGGUF(const std::string& folder, const std::string& modelUrl,
                                     const domain::Model& model) {
    // In a GGUF folder the model's own file wins over the record, and a local file that cannot be
    // read or parsed stops the selection instead of falling back to the record.
    std::string local = file_util::JoinPath(folder, kLocalConfig);
    if (file_util::Exists(local)) {
        auto own = readLocalConfig(local);
        if (!own.Ok()) return own.Err();
        return writeGGUFPyrrowConfig(own->text, folder, modelUrl);
    }
    if (!isBlank(model.pyrrowConfig)) return writeGGUFPyrrowConfig(model.pyrrowConfig, folder, modelUrl);
    // Reached when there is no local file and the record's configuration text is blank.
    return errs::Error("failed to get config file in " + folder);
}

// Rule for the model's own "pyrrow_config.json": an encrypted model's record, or an HTP dialog edited in
// place. No value means the file is neither, and the remaining rules decide.
errs::Result<std::optional<std::string>> selectLocal(const std::string& folder, const std::string& modelUrl,
                                                     const domain::Model& model, const std::string& local) {
    // A local file that is present but unreadable or not JSON is an error here, not a reason to
    // try the later rules.
    auto own = readLocalConfig(local);
    if (!own.Ok()) return own.Err();
    auto encrypted = platform::CheckFilePattern(folder, "*.zynem");
    if (!encrypted.Ok()) return errs::Error::Wrap("check encrypted model files", encrypted.Err());
    if (*encrypted) {
        // The kind comes from the document's members, and "vlm_model" is checked first: a document
        // with both members gives 2, one with only "embedding_model" gives 3, and one with neither
        // gives 1.
        int64_t type = hasMember(own->doc, "vlm_model") ? 2 : hasMember(own->doc, "embedding_model") ? 3 : 1;
        // Only the default 1 yields to the record, so a document with neither member and a record
        // of type 3 gives 3. An out-of-range record type is passed on, and writePyrrowConfig then
        // rejects it.
        if (type == 1 && model.modelType != 0) type = model.modelType;
        auto written = writePyrrowConfig(type, own->text, folder, modelUrl);
        if (!written.Ok()) return written.Err();
        return std::optional<std::string>(*written);
    }
    // An unencrypted HTP dialog is edited where it lies, so the returned path is the local file
    // itself, not modelConfigPath.
    if (hasHTPStructure(own->doc)) {
        if (auto err = modifyHtpJson(local, folder); err.Failed()) return err;
        return std::optional<std::string>(local);
    }
    logger::GlobalLogger().Warn(
        "local pyrrow_config.json is neither encrypted nor an HTP dialog; ignoring it",
        {logger::String("model_path", folder)});
    // An empty value tells selectModelConfigFile to go on with the record-based rules.
    return std::optional<std::string>();
}

// The record's is_encrypted, corrected by what the folder holds.
errs::Result<std::optional<bool>> reconcileEncrypted(const std::string& folder, const std::string& modelUrl,
                                                     const domain::Model& model) {
    // With no is_encrypted in the record, no check is made and the result stays empty, which sends
    // selectByRecord to its legacy branch.
    if (!model.isEncrypted) return std::optional<bool>();
    auto found = platform::CheckFilePattern(folder, "*.zynem");
    if (!found.Ok()) return errs::Error::Wrap("check encrypted model files", found.Err());
    std::vector<logger::Field> fields{logger::String("model_url", modelUrl),
                                      logger::String("model_path", folder)};
    if (*model.isEncrypted && !*found)
        logger::GlobalLogger().Warn(
            "CMS marked model as encrypted but no .zynem file was found; treating it as non-encrypted",
            fields);
    if (!*model.isEncrypted && *found)
        logger::GlobalLogger().Warn(
            "CMS marked model as non-encrypted but .zynem files were found; treating it as encrypted",
            fields);
    // The files decide: the result is whether any "*.zynem" exists, whatever the record said, and
    // a mismatch is only logged.
    return std::optional<bool>(*found);
}

std::string absoluteConfigPath(const std::string& folder, const std::string& name) {
    // Absolute names and an empty name are returned as they are; "a.json" in folder "/m" becomes
    // the joined "/m/a.json".
    if (name.empty() || name.front() == '/') return name;
    return file_util::JoinPath(folder, name);
}

// Encrypted files are checked before GGUF files, so a folder with both "*.zynem" and "*.gguf"
// takes the encrypted rule.
errs::Result<std::string> resolveLegacyModelConfig(const std::string& folder, const std::string& modelId) {
    auto zynem = platform::CheckFilePattern(folder, "*.zynem");
    if (!zynem.Ok()) return errs::Error::Wrap("determine model type", zynem.Err());
    errs::Result<std::string> name = std::string();
    if (*zynem) {
        name = DisposeEncryptModel(folder, modelId);
    } else {
        auto gguf = platform::CheckFilePattern(folder, "*.gguf");
        if (!gguf.Ok()) return errs::Error::Wrap("determine model type", gguf.Err());
        name = *gguf ? DisposeGGUFModel(folder, modelId) : DisposeOtherModel(folder, modelId);
    }
    if (!name.Ok()) return name.Err();
    // The legacy rules return base names, which are joined with the folder here so every selection
    // yields a full path.
    return absoluteConfigPath(folder, *name);
}

// The rules once the record's is_encrypted has been reconciled with the files.
errs::Result<std::string> selectByRecord(const std::string& folder, const std::string& modelId,
                                         const std::string& modelUrl, const domain::Model& model,
                                         std::optional<bool> encrypted) {
    // The record's configuration text counts only when it is not blank.
    bool remote = !isBlank(model.pyrrowConfig);
    // When the folder is known to hold no encrypted files, the record's text must be an HTP
    // dialog; without it the folder's own HTP JSON is edited.
    if (encrypted && !*encrypted) {
        if (remote) return writeHtpConfigFromCMSModel(folder, modelUrl, model);
        auto name = DisposeOtherModel(folder, modelId);
        if (!name.Ok()) return name.Err();
        return absoluteConfigPath(folder, *name);
    }
    if (encrypted) {
        // An encrypted model needs a type from 1 to 3 even when the scanner will build the file,
        // because the type picks the template and generator.
        if (model.modelType < 1 || model.modelType > 3)
            return errs::Error(
                fmt::format("remote model info error: invalid model_type {}", model.modelType));
        if (remote) return writePyrrowConfig(model.modelType, model.pyrrowConfig, folder, modelUrl);
        return generatePyrrowConfigWithScanner(folder, modelUrl, model);
    }
    // When encryption is unknown, the record's text is tried with its own type. Any failure, such
    // as type 0 or text that will not decode, is only logged, and the legacy file-type rules run.
    if (remote) {
        auto written = writePyrrowConfig(model.modelType, model.pyrrowConfig, folder, modelUrl);
        if (written.Ok()) return written;
        logger::GlobalLogger().Warn(
            "legacy CMS pyrrow config is invalid; falling back to file type detection",
            {logger::Err(written.Err())});
    }
    return resolveLegacyModelConfig(folder, modelId);
}

// A fresh template of the record's kind from the content server's scanner template.
template <typename Record>
errs::Error loadCMSScannerTemplate(const domain::ScannerTemplate& tmpl, int64_t expectedType,
                                   Record& target) {
    // The checks run in this order, so a template of the wrong type is reported as a mismatch even
    // if it is also disabled or of another schema version.
    if (tmpl.modelType != expectedType)
        return errs::Error(fmt::format("CMS scanner template model_type {} does not match model_type {}",
                                       tmpl.modelType, expectedType));
    if (tmpl.schemaVersion != 1)
        return errs::Error(
            fmt::format("unsupported CMS scanner template schema_version {}", tmpl.schemaVersion));
    if (!tmpl.enabled)
        return errs::Error(fmt::format("CMS scanner template for model_type {} is disabled", expectedType));
    if (auto err = scanner::LoadTemplateJSON(tmpl.templateJson, target); err.Failed())
        return errs::Error::Wrap("load CMS scanner template", err);
    logger::GlobalLogger().Info("loaded CMS scanner template", {logger::Int("model_type", tmpl.modelType),
                                                                logger::Int("template_id", tmpl.id),
                                                                logger::Int("revision", tmpl.revision)});
    return {};
}

// The record's scanner template when it carries one, else the built-in one; never one for the other.
template <typename Record>
errs::Result<Record> chooseTemplate(const domain::Model& model, errs::Result<Record> (*builtIn)()) {
    if (!model.scannerTemplate) return builtIn();
    // Filled only by LoadTemplateJSON. If any check fails, the error is returned and the built-in
    // template is not used instead.
    Record target;
    if (auto err = loadCMSScannerTemplate(*model.scannerTemplate, model.modelType, target); err.Failed())
        return err;
    return target;
}

// Runs `generate` over the chosen template; a result without the model files is removed again.
template <typename Record, typename Generate, typename Usable>
errs::Error scanInto(const domain::Model& model, errs::Result<Record> (*builtIn)(), const std::string& output,
                     Generate generate, Usable usable, const char* unusable) {
    auto tmpl = chooseTemplate(model, builtIn);
    if (!tmpl.Ok()) return tmpl.Err();
    // The generator is handed the output path along with the template, and its result's config is
    // checked for model paths below.
    auto made = generate(*tmpl);
    if (!made.Ok()) return made.Err();
    if (usable(made->config)) return {};
    ::unlink(output.c_str());
    return errs::Error(unusable);
}

// Each type pairs its built-in template, its generator and its own test for a usable result; VLM
// also passes the model name and vision size, and needs both a model path and a non-empty LLM path
// list.
errs::Error scanByType(const std::string& folder, const std::string& output, const domain::Model& model) {
    switch (model.modelType) {
        case 1:
            return scanInto(
                model, scanner::DefaultLLMTemplate, output,
                [&](const scanner::LLMFullConfig& t) {
                    return scanner::GenerateLLMConfig(t, folder, output);
                },
                [](const scanner::LLMFullConfig& c) { return !c.model.path.empty(); },
                "scanner did not match any LLM model files");
        case 2:
            return scanInto(
                model, scanner::DefaultVLMTemplate, output,
                [&](const scanner::VLMFullConfig& t) {
                    return scanner::GenerateVLMConfigWithOptions(t, folder, output, model.name,
                                                                 model.visionWidth, model.visionHeight);
                },
                [](const scanner::VLMFullConfig& c) {
                    return !c.model.path.empty() && !c.vlmModel.llmPathList.empty();
                },
                "scanner did not match required VLM model files");
        case 3:
            return scanInto(
                model, scanner::DefaultEmbeddingTemplate, output,
                [&](const scanner::EmbeddingFullConfig& t) {
                    return scanner::GenerateEmbeddingConfig(t, folder, output);
                },
                [](const scanner::EmbeddingFullConfig& c) { return !c.embeddingModel.path.empty(); },
                "scanner did not match any Embedding model files");
        default:
            return errs::Error(fmt::format("scanner does not support model_type {}", model.modelType));
    }
}

}  // namespace

// The GGUF check comes first, so a GGUF folder never reaches the local-file or record rules, even
// when it also holds "*.zynem" files.
errs::Result<std::string> selectModelConfigFile(const std::string& folder, const std::string& modelId,
                                                const std::string& modelUrl, const domain::Model& model) {
    auto gguf = platform::CheckFilePattern(folder, "*.gguf");
    if (!gguf.Ok()) return errs::Error::Wrap("check gguf model files", gguf.Err());
    if (*gguf) return selectGGUF(folder, modelUrl, model);
    std::string local = file_util::JoinPath(folder, kLocalConfig);
    if (file_util::Exists(local)) {
        auto chosen = selectLocal(folder, modelUrl, model, local);
        if (!chosen.Ok()) return chosen.Err();
        // A local file that was neither encrypted nor HTP falls through to the record rules below.
        if (*chosen) return **chosen;
    }
    auto encrypted = reconcileEncrypted(folder, modelUrl, model);
    if (!encrypted.Ok()) return encrypted.Err();
    return selectByRecord(folder, modelId, modelUrl, model, *encrypted);
}

errs::Result<std::string> resolveModelConfigFile(const std::string& folder, const std::string& modelId,
                                                 const std::string& modelUrl, const domain::Model& model) {
    auto path = selectModelConfigFile(folder, modelId, modelUrl, model);
    if (!path.Ok()) return path.Err();
    // For a selected "/m/qwen-7b.json" this returns "qwen-7b.json".
    return file_util::BaseName(*path);
}

errs::Error checkModelConfigName(const std::string& folder, const std::string& modelId,
                                 const std::string& modelUrl) {
    // For a URL whose last element is 252 bytes long, "needed" is 257, which fails on a folder
    // whose NameMax is 255. The model id appears only in the message.
    const size_t needed = modelConfigName(modelUrl).size();
    const size_t most = file_util::NameMax(folder);
    if (needed <= most) return {};
    return errs::Error(fmt::format(
        "model id {} is too long: its configuration file would need a name of {} bytes, and the models "
        "folder takes at most {}",
        cobra_util::Quote(modelId), needed, most));
}

errs::Result<std::string> writePyrrowConfig(int64_t modelType, const std::string& jsonText,
                                            const std::string& folder, const std::string& modelUrl) {
    // All three kinds write to the same path, so a model's kind can change between pulls without
    // leaving a second file.
    std::string output = modelConfigPath(folder, modelUrl);
    const std::string writeError = "write pyrrow config file";
    switch (modelType) {
        case 1:
            return writeRecord<domain::PyrrowConfig>(jsonText, folder, output, "LLM", writeError);
        case 2:
            return writeRecord<domain::VLMPyrrowConfig>(jsonText, folder, output, "VLM", writeError);
        case 3:
            return writeRecord<domain::EmbeddingPyrrowConfig>(jsonText, folder, output, "Embedding",
                                                              writeError);
        default:
            return errs::Error(fmt::format("pyrrow config does not support model_type {}", modelType));
    }
}

errs::Result<std::string> writeGGUFPyrrowConfig(const std::string& jsonText, const std::string& folder,
                                                const std::string& modelUrl) {
    // The same decode, path placement and replace as writePyrrowConfig, with the GGUF record and
    // its own error text.
    return writeRecord<domain::GGUFPyrrowConfig>(jsonText, folder, modelConfigPath(folder, modelUrl), "gguf",
                                                 "write gguf pyrrow config file");
}

errs::Result<std::string> writeHtpConfigFromCMSModel(const std::string& folder, const std::string& modelUrl,
                                                     const domain::Model& model) {
    // A parse failure loses the parser's message and keeps only this text.
    auto doc = convert::ParseJson(model.pyrrowConfig);
    if (!doc.Ok()) return errs::Error("remote pyrrow config is invalid JSON");
    if (!hasHTPStructure(*doc)) return errs::Error("remote pyrrow config does not match htp structure");
    std::string output = modelConfigPath(folder, modelUrl);
    // The record's text is written byte for byte first, because modifyHtpJson edits a file on disk
    // and not text in memory.
    if (auto err = file_util::ReplaceFile(output, model.pyrrowConfig, 0644); err.Failed())
        return errs::Error::Wrap("write htp config file", err);
    // Removing the unedited copy keeps a dialog with the record's original paths from staying in
    // the folder.
    if (auto err = modifyHtpJson(output, folder); err.Failed()) {
        ::unlink(output.c_str());
        return err;
    }
    return output;
}

errs::Result<std::string> generatePyrrowConfigWithScanner(const std::string& folder,
                                                          const std::string& modelUrl,
                                                          const domain::Model& model) {
    std::string output = modelConfigPath(folder, modelUrl);
    // Any scanner error, including an unsupported type or no matching files, comes back wrapped as
    // a scan of encrypted model files.
    if (auto err = scanByType(folder, output, model); err.Failed())
        return errs::Error::Wrap("scan encrypted model files", err);
    return output;
}

}  // namespace application
