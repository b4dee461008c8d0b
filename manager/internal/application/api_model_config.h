// The model configuration of a pulled model: which file the server will load for it, and writing or
// editing that file. Used by APIService::Pull after the download.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/domain/model.h"
#include "pkg/errs/error.h"

namespace application {

// Base name of the model configuration file chosen, written or edited for the model in `folder`.
errs::Result<std::string> resolveModelConfigFile(const std::string& folder, const std::string& modelId,
                                                 const std::string& modelUrl, const domain::Model& model);
// Full path of that file: the first rule that applies decides (GGUF, the model's own file, the record's
// is_encrypted reconciled with the files, then the record's configuration, the scanner or legacy rules).
errs::Result<std::string> selectModelConfigFile(const std::string& folder, const std::string& modelId,
                                                const std::string& modelUrl, const domain::Model& model);

// The file the writers below make for `modelUrl` in `folder`.
std::string modelConfigPath(const std::string& folder, const std::string& modelUrl);
// An error when the folder `folder` could not take the name of that file (longer than its longest name):
// checked before the download, which would be wasted.
errs::Error checkModelConfigName(const std::string& folder, const std::string& modelId,
                                 const std::string& modelUrl);

// Writers. Each returns the full path of the file it wrote, named after the model URL's last element
// (or "unknown_model") with ".json" in `folder`, as four-space JSON without a final newline.

// `jsonText` decoded as an LLM (1), VLM (2) or embedding (3) record, its paths placed under `folder`.
errs::Result<std::string> writePyrrowConfig(int64_t modelType, const std::string& jsonText,
                                            const std::string& folder, const std::string& modelUrl);
// `jsonText` decoded as a GGUF record, backend "llamacpp", paths under `folder`.
errs::Result<std::string> writeGGUFPyrrowConfig(const std::string& jsonText, const std::string& folder,
                                                const std::string& modelUrl);
// The record's HTP dialog text written unchanged, then edited in place; removed again when the edit fails.
errs::Result<std::string> writeHtpConfigFromCMSModel(const std::string& folder, const std::string& modelUrl,
                                                     const domain::Model& model);
// The scanner's file for an encrypted model, from the record's template or the built-in one; removed when
// the scan found no model files.
errs::Result<std::string> generatePyrrowConfigWithScanner(const std::string& folder,
                                                          const std::string& modelUrl,
                                                          const domain::Model& model);

// Legacy rules by file type. Each returns the base name of the file it wrote or edited.

// "<modelId>.json" naming the folder's "*.zynem" files, as two-space JSON with a final newline.
errs::Result<std::string> DisposeEncryptModel(const std::string& folder, const std::string& modelId);
// The folder's first model JSON, edited with modifyGgufJson unless the device is Linux.
errs::Result<std::string> DisposeGGUFModel(const std::string& folder, const std::string& modelId);
// The folder's last "*htp*.json" (not "htp_backend*"), edited with modifyHtpJson.
errs::Result<std::string> DisposeOtherModel(const std::string& folder, const std::string& modelId);

// In-place editors: the tokenizer, extension, context-binary, KV-cache and LUT paths (HTP dialog), or the
// backend and model paths (GGUF), set under `folder`; every other byte stays. The file is written only
// after every edit succeeded.
errs::Error modifyHtpJson(const std::string& file, const std::string& folder);
errs::Error modifyGgufJson(const std::string& file, const std::string& folder);

// Every "kv-cache.primary.qnn-htp" under `folder`, depth first in name order; links are never followed.
errs::Result<std::vector<std::string>> findPrefixKVCache(const std::string& folder);

}  // namespace application
