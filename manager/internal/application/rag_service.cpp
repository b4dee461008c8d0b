// The RAG service: install, local and remote lists, stop, status and removal, and the steps they share.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "internal/application/api_models.h"
#include "internal/application/app_log.h"
#include "internal/application/package_install.h"
#include "internal/application/rag_common.h"
#include "internal/application/services.h"
#include "internal/config/config.h"
#include "pkg/cobra_util/exit.h"
#include "pkg/cobra_util/flags.h"
#include "pkg/convert/convert.h"
#include "pkg/file_util/file_util.h"
#include "pkg/http_util/http_client.h"
#include "pkg/logger/logger.h"
#include "pkg/strutil/strutil.h"
#include "pkg/tabwriter/tabwriter.h"

namespace application {
namespace rag {

errs::Result<std::string> sanitizeRagModelName(const std::string& name) {
    // Blanks are trimmed first, so " kb1 " is accepted as "kb1".
    std::string n = strutil::TrimSpace(name);
    if (n.empty()) return errs::Error("rag model name cannot be empty");
    // Searching for ".." anywhere also covers the name ".." itself and names such as "a..b"; any
    // slash or backslash is refused too.
    if (n == "." || n.find("..") != std::string::npos || n.find_first_of("/\\") != std::string::npos)
        return errs::Error("invalid rag model name " + cobra_util::Quote(n));
    return n;
}

// Without a slash, npos + 1 wraps to 0 and the whole id is returned, so "bge" stays "bge".
std::string lastElement(const std::string& id) { return id.substr(id.find_last_of('/') + 1); }

void printRagModelTable(const std::vector<domain::RagModelInfo>& list) {
    std::string text = "Name\tEmbeddingModel\tCreateTime\n";
    for (const auto& m : list)
        text += fmt::format("{}\t{}\t{}\n", strutil::Printable(m.name), strutil::Printable(m.embedding_model),
                            strutil::Printable(m.create_time));
    tabwriter::Write(text, 4, [](std::string_view row) { fmt::print("{}", row); });
    // The flush makes the table appear before any later output, such as the login hint in
    // RagRemoteList.
    std::fflush(stdout);
}

void requireInstalled(const RagLocations& loc, const std::string& message) {
    if (!file_util::Exists(loc.Script())) cobra_util::ExitWithError(1, errs::Error(message));
}

bool ragRunning(const RagLocations& loc, const std::string& failure) {
    auto found = platform::GetProcessStatus(loc.processName);
    // The cause's message is appended directly to `failure`, so callers end their prefix with a
    // separator, as RagStatus does with "err: ".
    if (!found.Ok()) cobra_util::ExitWithError(1, errs::Error(failure + found.Err().Message()));
    // Any matching process, one or more, counts as running.
    return !found->empty();
}

std::string currentToken(port::TokenProvider* tokens) {
    if (tokens == nullptr) return "";
    auto token = tokens->GetValidToken();
    // A token error is dropped and the request goes out anonymously; callers tell the two cases
    // apart only by the empty string.
    return token.Ok() ? *token : "";
}

}  // namespace rag

namespace {

using namespace rag;

// Errors are logged and returned rather than ending the process, so RagInstall can print and
// attach its own message.
errs::Error updateRag() {
    log().Info("updating RAG server");
    auto url = platform::GetPkgUrl("rag");
    if (!url.Ok()) {
        log().Error("failed to get RAG package URL", {logger::Err(url.Err())});
        return url.Err();
    }
    auto failed = InstallPackage(*url, [](const std::string& path) {
        log().Info("installing RAG package", {logger::String("path", path)});
    });
    if (!failed) return {};
    // Only the Install step gets its own log message; Prepare failures are logged as download
    // failures.
    log().Error(failed->step == PackageStep::Install ? "failed to install RAG package"
                                                     : "failed to download RAG package",
                {logger::Err(failed->err)});
    return failed->err;
}

// The content server's knowledge-base list, with `token` for the private one ("" for the public one).
errs::Result<std::vector<domain::RagModelInfo>> getRagRemoteList(const std::string& token) {
    auto client = http_util::NewHTTPClient();
    // The list request gives up after ten seconds, whereas the pull's requests run with no
    // timeout.
    client.Timeout(std::chrono::seconds(10));
    // Without a token no bearer header is sent, and the reply is the public list only.
    if (!token.empty()) client.BearerToken(token);
    auto resp = client.Get(cmsBaseUrl() + "/api/v1/rag/list/all");
    if (resp.Error.Failed()) {
        log().Error("Failed to get rag remote list.", {logger::Err(resp.Error)});
        return resp.Error;
    }
    if (!resp.IsSuccess())
        return errs::Error(
            fmt::format("failed to get rag remote list, code: {}, message: {}", resp.Code, resp.Msg));
    auto list = convert::Convert<std::vector<domain::RagModelInfo>>(resp.Data);
    if (!list.Ok()) return errs::Error("failed to convert rag remote list, err: " + list.Err().Message());
    return list;
}

// The checked names; the first bad one ends the process.
std::vector<std::string> checkedNames(const std::vector<std::string>& names) {
    // Every name is checked before the caller does anything else, so a bad name ends the process
    // before the super-user check and the confirmation prompt.
    std::vector<std::string> out;
    for (const auto& n : names) {
        auto clean = sanitizeRagModelName(n);
        if (!clean.Ok()) cobra_util::ExitWithError(1, clean.Err());
        out.push_back(*clean);
    }
    return out;
}

bool listed(const std::vector<domain::RagModelInfo>& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const auto& m) { return m.name == name; });
}

}  // namespace

void RAGService::RagInstall() {
    log().Info("installing RAG server");
    // The super-user check comes first, so an unprivileged run is refused before the process
    // lookup.
    RequireSuperUser();
    auto found = platform::GetProcessStatus(loc_.processName);
    if (!found.Ok()) {
        fmt::print("Failed to get rag server status.\n");
        cobra_util::ExitWithErrors(1, {errs::Error("failed to get rag server status"), found.Err()});
    }
    // The package is never replaced while the service runs.
    if (!found->empty())
        cobra_util::ExitWithError(1, errs::Error("rag server is running, please stop it before updating"));
    if (auto err = updateRag(); err.Failed()) {
        fmt::print("Failed to install rag server.\n");
        cobra_util::ExitWithErrors(1, {errs::Error("failed to install rag server"), err});
    }
    fmt::print("Rag server install successfully.\n");
}

void RAGService::RagList() {
    log().Info("listing local RAG models");
    requireInstalled(loc_, kNotInstalled);
    // Unlike the pull's list reading, a missing list file is an error here, with a hint to pull
    // first.
    auto text = file_util::ReadFile(loc_.ListFile());
    if (!text.Ok())
        cobra_util::ExitWithErrors(
            1, {errs::Error("failed to read rag list file, maybe you should run 'rag pull' before"),
                text.Err()});
    auto list = convert::Decode<RagModelList>(*text);
    if (!list.Ok()) cobra_util::ExitWithErrors(1, {errs::Error("failed to unmarshal rag list"), list.Err()});
    printRagModelTable(*list);
}

void RAGService::RagRemoteList() {
    log().Info("listing remote RAG models");
    requireInstalled(loc_, kNotInstalled);
    std::string token = currentToken(tokens_);
    auto list = getRagRemoteList(token);
    if (!list.Ok()) cobra_util::ExitWithError(1, list.Err());
    // The heading depends only on whether a token was obtained, not on what the server returned.
    fmt::print("{}\n", token.empty() ? "Public Rag remote list:" : "Public and Private Rag remote list:");
    printRagModelTable(*list);
    if (token.empty())
        fmt::print("\nTo get private RAG remote list, please run: tarnel login tarnel-cms first\n");
}

void RAGService::RagStop() {
    log().Info("stopping RAG server");
    requireInstalled(loc_, kNotInstalledShort);
    if (auto err = platform::ExecScript(loc_.Script(), {"stop"}); err.Failed()) {
        log().Error("Failed to stop rag server.", {logger::Err(err)});
        cobra_util::ExitWithErrors(1, {errs::Error("failed to stop rag server"), err});
    }
    fmt::print("Rag server stop successfully.\n");
}

void RAGService::RagStatus() {
    log().Info("checking RAG server status");
    requireInstalled(loc_, kNotInstalledShort);
    // A failed lookup ends the process here instead of reporting Stopped.
    bool running = ragRunning(loc_, "failed to get rag server status, err: ");
    fmt::print("Rag server status: {}\n", running ? "Running" : "Stopped");
}

}  // namespace application

namespace application {

void RAGService::RagDelete(const std::vector<std::string>& given) {
    std::vector<std::string> names = checkedNames(given);
    log().Info("deleting RAG models", {logger::String("names", strutil::Bracketed(names))});
    RequireSuperUser();
    // Declining the confirmation returns quietly, with nothing removed and no error.
    if (!platform::ConfirmDeletion()) return;
    // The lock lasts until the function returns and is the same lock the pull takes before
    // updating this file, so a delete and a pull never overwrite each other's changes to the list.
    auto lock = file_util::LockFolderOf(loc_.ListFile());
    auto text = file_util::ReadFile(loc_.ListFile());
    if (!text.Ok())
        cobra_util::ExitWithError(1, errs::Error::Wrap("failed to read rag list file", text.Err()));
    auto list = convert::Decode<RagModelList>(*text);
    if (!list.Ok())
        cobra_util::ExitWithError(
            1, errs::Error::Wrap("failed to unmarshal rag model list from JSON", list.Err()));
    // Every unknown name is collected and reported together before anything is removed, so one
    // mistyped name among several deletes nothing.
    std::vector<std::string> unknown;
    for (const auto& n : names)
        if (!listed(*list, n)) unknown.push_back(n);
    if (!unknown.empty())
        cobra_util::ExitWithError(1, errs::Error("enter model name incorrectly, wrong name contains " +
                                                 strutil::Bracketed(unknown)));
    for (const auto& n : names) {
        std::string dir = loc_.ModelDir() + "/" + n;
        std::error_code ec;
        // remove_all reports no error for a folder that does not exist, so a listed knowledge base
        // whose folder is already gone is still dropped from the list.
        std::filesystem::remove_all(dir, ec);
        if (ec)
            cobra_util::ExitWithError(1,
                                      errs::Error::Wrap("failed to remove rag model list from file",
                                                        file_util::PathError("unlinkat", dir, ec.value())));
    }
    // The list is rewritten only after every folder has been removed; the kept entries stay in
    // their original order, and every entry whose name was given is dropped, duplicates included.
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (const auto& m : *list)
        if (std::find(names.begin(), names.end(), m.name) == names.end()) kept.push_back(m);
    if (auto err = platform::WriteToJsonFile(loc_.ListFile(), kept); err.Failed())
        cobra_util::ExitWithError(1, errs::Error::Wrap("failed to write rag model list to file", err));
}

}  // namespace application
