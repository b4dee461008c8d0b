// Pulling a knowledge base: its record, its archive, its embedding model and the list entry.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/application/api_models.h"
#include "internal/application/app_log.h"
#include "internal/application/package_install.h"
#include "internal/application/rag_common.h"
#include "internal/application/services.h"
#include "pkg/cobra_util/exit.h"
#include "pkg/convert/convert.h"
#include "pkg/file_util/file_util.h"
#include "pkg/file_util/staging.h"
#include "pkg/http_util/http_client.h"
#include "pkg/logger/logger.h"

namespace application {
namespace {

constexpr off_t kMaxParamBytes = 4 << 20;  // as much as a JSON reply may hold

using namespace rag;

[[noreturn]] void exitWith(const std::string& message, const errs::Error& cause) {
    cobra_util::ExitWithError(1, errs::Error::Wrap(message, cause));
}

domain::RagModelInfo fetchRagModelInfo(const std::string& name, const std::string& token) {
    auto resp = http_util::NewHTTPClient()
                    .NoTimeout()
                    .ContentType("application/json")
                    .BearerToken(token)
                    .Get(cmsBaseUrl() + "/api/v1/rag/" + http_util::PathEscape(name));
    if (resp.Error.Failed()) {
        log().Error("RAG request failed",
                    {logger::Err(resp.Error), logger::String("operation", "pull_rag_server")});
        cobra_util::ExitWithError(1, resp.Error);
    }
    if (!resp.IsSuccess()) {
        log().Error("RAG pull request failed",
                    {logger::Int("code", resp.Code), logger::String("message", resp.Msg)});
        auto e = cobra_util::NewRichError(1, "Pull Rag");
        e.Cause(errs::Error(fmt::format("RAG server returned error status {}: {}", resp.Code, resp.Msg)));
        if (!token.empty()) {
            e.Suggest("please check rag name with tarnel remote-list rag");
        } else {
            e.Suggest("please tarnel login tarnel-cms first").Suggest("please tarnel pull rag " + name);
        }
        e.Exit();
    }
    auto info = convert::Convert<domain::RagModelInfo>(resp.Data);
    if (!info.Ok()) exitWith("failed to convert remote rag model info", info.Err());
    return *info;
}

// Downloads the archive into a private folder, which goes on every way out, and extracts it beside `dir`;
// only a whole extraction replaces `dir`, so a failure leaves the knowledge base as it was.
errs::Error downloadAndExtractRag(const std::string& name, const std::string& token, const std::string& dir) {
    const std::string url = cmsBaseUrl() + "/api/v1/rag/download";
    auto target = NewPrivateDownload(url);
    if (!target.Ok()) return errs::Error("RAG server returned error status 0: " + target.Err().Message());
    auto dl = http_util::NewHTTPClient().NoTimeout().BearerToken(token).PostDownloadWithProgress(
        url, nlohmann::ordered_json{{"name", name}}, target->Path(), http_util::SimpleProgressCallback);
    if (dl.Error.Failed())
        return errs::Error(
            fmt::format("RAG server returned error status {}: {}", dl.Code, dl.Error.Message()));
    auto staging = file_util::StagingFolder::For(dir);
    if (!staging.Ok()) return errs::Error::Wrap("failed to unzip rag model", staging.Err());
    errs::Error err = file_util::Unzip(target->Path(), (*staging)->Path());
    if (!err.Failed()) err = (*staging)->Commit(/*replace=*/true);
    if (err.Failed()) return errs::Error::Wrap("failed to unzip rag model", err);
    return {};
}

// The embedding model `id` downloaded beside `folder` and moved there only when whole, so an interrupted
// or failed download never leaves a folder that a later pull takes for the model.
errs::Error downloadEmbeddingModel(const std::string& id, const std::string& folder,
                                   const platform::ModelScopeFiles& files) {
    auto staging = file_util::StagingFolder::For(folder);
    if (!staging.Ok()) return staging.Err();
    if (auto err = platform::DownloadModelScope(id, (*staging)->Path(), files); err.Failed()) return err;
    // A folder another pull put there meanwhile counts as present.
    return (*staging)->Commit(/*replace=*/false);
}

// Makes sure the embedding model that the knowledge base in `dir` names is there, downloading it when its
// folder is missing (a folder that exists, through a link too, counts as present, however it came).
void ensureEmbeddingModel(const RagLocations& loc, const std::string& name, const std::string& dir) {
    const std::string paramPath = dir + "/" + name + ".json";
    // It came out of a downloaded archive, where a few bytes inflate to any size: bound it as a reply is
    // bounded before it is read whole.
    struct stat paramSt {};
    if (::stat(paramPath.c_str(), &paramSt) == 0 && paramSt.st_size > kMaxParamBytes)
        exitWith("failed to read rag model config",
                 errs::Error(paramPath + ": larger than " + std::to_string(kMaxParamBytes) + " bytes"));
    auto text = file_util::ReadFile(paramPath);
    if (!text.Ok()) exitWith("failed to read rag model config", text.Err());
    auto param = convert::Decode<domain::RagModelParam>(*text);
    if (!param.Ok()) exitWith("failed to unmarshal rag model config", param.Err());
    // The folder name comes from the archive: it must stay one folder below embedding_model.
    auto folderName = sanitizeRagModelName(lastElement(param->embedding_model));
    if (!folderName.Ok()) exitWith("invalid embedding model in rag model config", folderName.Err());
    fmt::print("Start check embeddingModel path.\n");
    const std::string folder = loc.EmbeddingDir() + "/" + *folderName;
    // A dangling link, or a file, is no model in place: the download goes where a link points, and a
    // commit that cannot put it there fails the pull.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fmt::print("EmbeddingModel not exists, start download embeddingModel.\n");
        std::fflush(stdout);
        if (auto err = downloadEmbeddingModel(param->embedding_model, folder, loc.modelScope); err.Failed()) {
            cobra_util::NewRichError(1, "failed to download embedding model")
                .Cause(err)
                .Suggest(
                    "if the failure is related to ModelScope auth, run: tarnel token modelscope "
                    "(system.yaml) "
                    "or set MODELSCOPE_* env / token file")
                .Exit();
        }
    }
    fmt::print("EmbeddingModel exists: {}\nIf it is not available, please delete it and download it again.\n",
               folder);
}

// rag_list.json decoded; a missing or empty file is an empty list. A failure ends the process.
std::vector<domain::RagModelInfo> readLocalRagModelList(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    auto text = file_util::ReadFile(path);
    if (!text.Ok()) exitWith("failed to read rag list file", text.Err());
    if (text->empty()) return {};
    auto list = convert::Decode<RagModelList>(*text);
    if (!list.Ok()) exitWith("failed to unmarshal rag model list", list.Err());
    return *list;
}

void updateLocalRagList(const std::string& path, const std::string& name,
                        const domain::RagModelInfo& record) {
    auto lock = file_util::LockFolderOf(path);
    auto list = readLocalRagModelList(path);
    for (const auto& m : list) {
        if (m.name == name) {
            fmt::print("Model has been updated.\n");
            return;
        }
    }
    list.push_back(record);
    if (auto err = platform::WriteToJsonFile(path, list); err.Failed())
        exitWith("failed to write rag model list to file", err);
}

}  // namespace

void RAGService::RagPull(const std::string& given) {
    auto name = sanitizeRagModelName(given);
    if (!name.Ok()) cobra_util::ExitWithError(1, name.Err());
    log().Info("pulling RAG model", {logger::String("name", *name)});
    requireInstalled(loc_, kNotInstalled);
    std::string token = currentToken(tokens_);
    domain::RagModelInfo record = fetchRagModelInfo(*name, token);
    const std::string dir = loc_.ModelDir() + "/" + *name;
    if (auto err = downloadAndExtractRag(*name, token, dir); err.Failed()) cobra_util::ExitWithError(1, err);
    ensureEmbeddingModel(loc_, *name, dir);
    updateLocalRagList(loc_.ListFile(), *name, record);
    fmt::print("Rag pull successfully.\n");
}

}  // namespace application
