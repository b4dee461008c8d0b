// Server model lists, removal, download and the ModelScope token refresh, and the model-folder rules that
// the pull shares.
#include "internal/application/api_models.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <set>

#include "internal/application/api_server.h"
#include "internal/application/app_log.h"
#include "internal/application/package_install.h"
#include "internal/application/services.h"
#include "internal/config/config.h"
#include "internal/platform/platform.h"
#include "pkg/cobra_util/exit.h"
#include "pkg/cobra_util/flags.h"
#include "pkg/convert/convert.h"
#include "pkg/file_util/file_util.h"
#include "pkg/http_util/http_client.h"
#include "pkg/logger/logger.h"
#include "pkg/strutil/strutil.h"
#include "pkg/tabwriter/tabwriter.h"
#include "pkg/version/version.h"

namespace application {
namespace {

using Json = nlohmann::ordered_json;

// Bounds both requests of this file to the content server, the model list and the token; a server
// that does not answer in time gives a failed response.
constexpr std::chrono::seconds kCmsTimeout{10};

// A row's model_type as text: from a text or an integer; null is "unknown".
std::string remoteModelType(const Json& v) {
    // Integers map through this order: 1 is "llm", 2 is "vlm" and 3 is "embedding".
    static const char* const kNames[] = {"llm", "vlm", "embedding"};
    if (v.is_null()) return "unknown";
    // Text is trimmed and lower-cased first, so " VLM " gives "vlm", while any text outside the
    // three names, such as "audio", gives "unknown".
    if (v.is_string()) {
        std::string t = strutil::ToLower(strutil::TrimSpace(v.get<std::string>()));
        return std::find(std::begin(kNames), std::end(kNames), t) != std::end(kNames) ? t : "unknown";
    }
    // Only whole numbers are taken: 2.0 gives "vlm", while 0, 4 or -1 give "unknown". 2.5 fails
    // the trunc test and falls through to the throw, as do booleans, arrays and objects.
    if (v.is_number() && std::trunc(v.get<double>()) == v.get<double>()) {
        double n = v.get<double>();
        return n >= 1 && n <= 3 ? kNames[static_cast<int>(n) - 1] : "unknown";
    }
    // Throwing fails the decoding of the whole row, and with it the list that holds the row.
    throw convert::DecodeError("invalid remote model_type: json: cannot unmarshal " + convert::KindName(v) +
                               " into a text or an integer");
}

// True when the open folder `fd` is the one `path` names now (through a link too).
bool isFolderAt(int fd, const std::string& path) {
    // Device and inode together name one folder. stat follows a link, so a link to the held folder
    // still matches, while a folder made anew at the path does not match the descriptor opened
    // before.
    struct stat held {};
    struct stat now {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
           held.st_ino == now.st_ino;
}

// Makes the model folder of a download without following a link; true when this call made it. The chosen
// directory may be shared (/tmp): a link or a folder another user put there is refused, never written into.
errs::Result<bool> claimModelFolder(const std::string& path) {
    // mkdir does not follow a link in the last element and fails with EEXIST on one, so a planted
    // link never receives a folder.
    if (::mkdir(path.c_str(), 0755) == 0) return true;
    if (errno != EEXIST) return file_util::PathError("mkdir", path, errno);
    struct stat st {};
    // lstat, not stat, so that a link is seen as the link itself rather than as its target.
    if (::lstat(path.c_str(), &st) != 0) return file_util::PathError("lstat", path, errno);
    if (S_ISLNK(st.st_mode)) return errs::Error("model folder " + path + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return file_util::PathError("mkdir", path, ENOTDIR);
    // A folder of the effective user's own is reused; returning false makes the caller keep it
    // when the download fails.
    if (st.st_uid != ::geteuid()) return errs::Error("model folder " + path + " belongs to another user");
    return false;
}

// The reply data of the token request.
struct ModelscopeTokenResp {
    std::string token;
};

// Found by argument lookup when convert::Convert decodes the reply data into this type; only
// "token" is read.
void from_json(const Json& j, ModelscopeTokenResp& r) { convert::Field(j, "token", r.token); }

// The enciphered ModelScope token of the content server, as it came but for blanks around it.
errs::Result<std::string> fetchModelScopeAccessTokenEncFromRemote() {
    // cmsBaseUrl drops a trailing "/", so the path joins without a doubled slash.
    std::string url = cmsBaseUrl() + "/api/v1/model/modelscope/token";
    auto resp = http_util::NewHTTPClient().Timeout(kCmsTimeout).Get(url);
    // A transport failure is told apart from a reply with a bad status, and each gets its own log
    // and message.
    if (resp.Error.Failed()) {
        log().Error("modelscope token CMS request failed",
                    {logger::Err(resp.Error), logger::String("url", url)});
        return errs::Error::Wrap("request modelscope token", resp.Error);
    }
    if (!resp.IsSuccess()) {
        std::string data = convert::ValueText(resp.Data);
        log().Error("modelscope token CMS bad status",
                    {logger::Int("code", resp.Code), logger::String("data", data)});
        return errs::Error(fmt::format("CMS returned status {}: {}", resp.Code, data));
    }
    auto reply = convert::Convert<ModelscopeTokenResp>(resp.Data);
    if (!reply.Ok()) return errs::Error::Wrap("parse model scope token response", reply.Err());
    // A token that is blank after trimming is refused, so an empty value is never saved to the
    // configuration.
    std::string token = strutil::TrimSpace(reply->token);
    if (token.empty()) return errs::Error("empty token in CMS response");
    return token;
}

}  // namespace

void from_json(const Json& j, ModelInfo& m) {
    convert::Field(j, "name", m.name);
    convert::Field(j, "url", m.url);
    convert::Field(j, "create_time", m.createTime);
    convert::Field(j, "is_encrypted", m.isEncrypted);
    // model_type is decoded only when the key is present: an absent key leaves modelType empty,
    // and a null gives "unknown".
    if (const Json* type = convert::Find(j, "model_type")) m.modelType = remoteModelType(*type);
}

std::string cmsBaseUrl() {
    // Without a loaded configuration the base is "", and every URL built on it starts at
    // "/api/v1/...".
    std::string base = config::GlobalConf ? config::GlobalConf->ragCms.address : "";
    if (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

errs::Result<std::vector<ModelInfo>> getApiRemoteList() {
    std::map<std::string, std::string> query{{"drovik_version", version::kVersion}};
    // The soc parameter is sent only when the platform reports a SoC type.
    if (std::string soc = platform::GetSocType(); !soc.empty()) query["soc"] = soc;
    // The address is taken as configured here: a trailing "/" stays.
    std::string url = fmt::format("{}/api/v1/model/list/all?{}",
                                  config::GlobalConf ? config::GlobalConf->ragCms.address : "",
                                  http_util::EncodeQuery(query));
    auto resp = http_util::NewHTTPClient().Timeout(kCmsTimeout).Get(url);
    if (resp.Error.Failed()) {
        log().Error("Failed to get api remote list.",
                    {logger::Err(resp.Error), logger::String("operation", "get_api_remote_list"),
                     logger::String("url", url)});
        return errs::Error::Wrap("failed to get api remote list ", resp.Error);
    }
    if (!resp.IsSuccess()) {
        std::string body = convert::ValueText(resp.Data);
        log().Error("Failed to get api remote list.",
                    {logger::Int("statusCode", resp.Code), logger::String("responseBody", body)});
        return errs::Error(fmt::format("API server returned error status {}: {}", resp.Code, body));
    }
    // The rows are decoded together, so one undecodable row fails the whole list.
    auto list = convert::Convert<std::vector<ModelInfo>>(resp.Data);
    if (!list.Ok()) return errs::Error::Wrap("failed to conver api remote list ", list.Err());
    return list;
}

// With no "/", rfind gives npos, and npos + 1 wraps to 0, so "abc" is its own id. "a/b/" gives "",
// which checkModelId refuses.
std::string modelIdOf(const std::string& modelUrl) { return modelUrl.substr(modelUrl.rfind('/') + 1); }

errs::Error checkModelId(const std::string& id) {
    // The length 3 keeps the NUL in the set; built from the literal alone, the string would end
    // before it.
    if (id.empty() || id == "." || id == ".." ||
        id.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        return errs::Error(
            "model id " + cobra_util::Quote(id) +
            " names no model folder (it is empty, \".\" or \"..\", or holds \"/\", \"\\\" or NUL)");
    return {};
}

std::string modelsFolder(const AipCfg& cfg) {
    const std::string& res = cfg.resFolder;
    // An absolute res_folder is used as it stands. A relative one goes under work_folder:
    // work_folder "/data" and res_folder "res" give "/data/res/models".
    std::string base = !res.empty() && res.front() == '/' ? res : file_util::JoinPath(cfg.workFolder, res);
    return file_util::JoinPath(base, "models");
}

std::string resolveModelSavePath(const std::string& modelId, const AipCfg& cfg) {
    return file_util::JoinPath(modelsFolder(cfg), modelId);
}

errs::Error removeInside(const std::string& parent, const std::string& folder) {
    std::error_code pe, fe, ec;
    // Both paths are made absolute and cleaned before the comparison, so "/m/models/../etc"
    // becomes "/m/etc" and fails the prefix test.
    std::string p = file_util::CleanPath(std::filesystem::absolute(parent, pe).string());
    std::string f = file_util::CleanPath(std::filesystem::absolute(folder, fe).string());
    // The trailing "/" keeps "/m/models2" from passing as inside "/m/models". A root parent stays
    // "/" rather than becoming "//".
    std::string prefix = p == "/" ? p : p + "/";
    // A folder whose length is not greater than the prefix is the parent itself or lies outside
    // it, and is refused. So is a path that could not be made absolute.
    if (pe || fe || f.size() <= prefix.size() || f.compare(0, prefix.size(), prefix) != 0)
        return errs::Error("refusing to remove " + cobra_util::Quote(folder) + ": it does not lie inside " +
                           cobra_util::Quote(parent));
    // remove_all does not follow links and gives no error for a path that is missing.
    std::filesystem::remove_all(f, ec);
    if (ec) return file_util::PathError("remove", folder, ec.value());
    return {};
}

errs::Result<HeldModelFolder> holdModelFolder(const std::string& parent, const std::string& folder) {
    // The parent must exist before its lock can be taken and the folder made in it.
    if (auto err = file_util::MkdirAll(parent, 0755); err.Failed()) return err;
    // The loop starts over only when the folder held no longer lies at the path, because the pull
    // before removed or replaced it.
    for (;;) {
        bool made = false, held = false;
        int fd = -1;
        {
            // Pulls make the folder and take its lock in one step under the parent's lock, so a pull that
            // only found the folder never takes it before the pull that made it.
            auto parentLock = file_util::LockFolder(parent);
            // made is read at once, before errno can change.
            made = ::mkdir(folder.c_str(), 0755) == 0;
            if (!made && errno != EEXIST) return file_util::PathError("mkdir", folder, errno);
            // O_DIRECTORY fails on anything but a folder, and open follows a link, which is how a
            // linked folder is held through.
            fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return file_util::PathError("open", folder, errno);
            // Only a try here: the parent's lock ends with this block, so a wait for one model's
            // folder does not block pulls of other models.
            held = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        }
        if (!held) {
            log().Info("waiting for another pull of the model", {logger::String("folder", folder)});
            made = false;  // another pull has had the folder since
            // A wait cut short by a signal is retried; any other error closes the descriptor
            // before returning.
            while (::flock(fd, LOCK_EX) != 0) {
                if (errno == EINTR) continue;
                int err = errno;
                ::close(fd);
                return file_util::PathError("flock", folder, err);
            }
        }
        // A pull that failed removes the folder it made before it lets go: this pull then makes its own.
        if (isFolderAt(fd, folder)) return HeldModelFolder{file_util::FolderLock(fd), made};
        ::close(fd);
    }
}

errs::Error downloadModelInto(const std::string& modelUrl, const std::string& parent,
                              const std::string& folder, bool existed) {
    // parent only bounds the removal after a failure; the download itself writes into folder.
    errs::Error err = platform::DownloadModelScope(modelUrl, folder);
    // Only what this download made goes: an earlier download's folder may be a model the server uses.
    if (err.Failed() && !existed) {
        // A failed removal is only logged, and the download's error is still what the caller gets.
        if (auto rm = removeInside(parent, folder); rm.Failed())
            log().Error("failed to remove the folder of a failed download", {logger::Err(rm)});
    }
    return err;
}

void APIService::RemoteList() {
    log().Info("listing remote models");
    auto list = getApiRemoteList();
    if (!list.Ok()) exitFailure("failed to get api remote list", list.Err());
    std::string table = "Name\tType\tEncrypted\tUrl\tCreateTime\n";
    // Server text goes through Printable before printing. modelType does not, as it is either one
    // of the fixed names or empty.
    for (const ModelInfo& m : *list)
        table += fmt::format("{}\t{}\t{}\t{}\t{}\n", strutil::Printable(m.name), m.modelType, m.isEncrypted,
                             strutil::Printable(m.url), strutil::Printable(m.createTime));
    tabwriter::Write(table, 4, [](std::string_view row) { fmt::print("{}", row); });
    // Flushed so that the table is written before any later output or exit.
    std::fflush(stdout);
}

void APIService::List() {
    log().Info("listing local models");
    const bool linux = isLinuxPlatform();
    // The configuration file differs between Linux and Android, so the platform is checked first.
    const std::string path = loc_.ApiCfgPath(linux);
    if (!file_util::Exists(path))
        exitFailure(linux ? "failed to find the Linux API configuration file."
                          : "failed to find the Android API configuration file.");
    auto text = file_util::ReadFile(path);
    if (!text.Ok()) exitFailure("failed to read api_cfg.json", text.Err());
    auto cfg = DecodeApiCfg(*text);
    if (!cfg.Ok()) exitFailure("failed to unmarshal json", cfg.Err());
    // Only model ids are printed, one per line, in the order the file holds them.
    for (const ModelCfg& m : cfg->Models()) fmt::print("{}\n", strutil::Printable(m.modelId));
}

void APIService::Delete(const std::vector<std::string>& names) {
    RequireSuperUser();
    if (!platform::ConfirmDeletion()) return;
    // The lock lives until the function returns, so nothing else rewrites api_cfg.json between
    // this read and the write below.
    auto lock = file_util::LockFolderOf(loc_.ApiCfgPath(isLinuxPlatform()));
    AipCfg cfg = ParseApiCfg(loc_);
    std::set<std::string> ids;
    std::vector<ModelCfg> kept;
    // ids gathers every entry, and kept gathers those not named. A name given twice is removed
    // once from the list; its second folder removal finds nothing and succeeds.
    for (const ModelCfg& m : cfg.Models()) {
        ids.insert(m.modelId);
        if (std::find(names.begin(), names.end(), m.modelId) == names.end()) kept.push_back(m);
    }
    std::vector<std::string> wrong;  // an empty name counts too
    for (const std::string& n : names)
        if (!ids.count(n)) wrong.push_back(n);
    // Any unknown name ends the command before a folder is touched.
    if (!wrong.empty())
        cobra_util::ExitWithError(
            1, errs::Error("enter model name incorrectly, wrong name contains " + strutil::Bracketed(wrong)));
    // An id edited into the file by hand must not lead the removal out of the models folder.
    for (const std::string& n : names)
        if (auto err = checkModelId(n); err.Failed()) cobra_util::ExitWithError(1, err);
    // Every folder is removed before the entries are rewritten; an exit here leaves api_cfg.json
    // as it was.
    for (const std::string& n : names)
        if (auto err = removeInside(modelsFolder(cfg), resolveModelSavePath(n, cfg)); err.Failed())
            cobra_util::ExitWithError(1, err);
    // Only a list that exists is replaced, so a file without one does not gain an empty list.
    if (cfg.modelCfgList) cfg.modelCfgList = std::move(kept);
    if (auto err = writeConfigJSON(loc_.ApiCfgPath(isLinuxPlatform()), cfg); err.Failed()) {
        log().Error("Failed to write model list to file.", {logger::Err(err)});
        cobra_util::ExitWithError(1, errs::Error::Wrap("failed to write model list to file", err));
    }
}

void APIService::Download(const std::string& modelUrl, const ApiDownloadOptions& opts) {
    RequireSuperUser();
    if (opts.Dir.empty())
        exitFailure("download directory cannot be empty", {}, "please specify a directory using --dir or -d");
    const std::string modelId = modelIdOf(modelUrl);
    if (auto err = checkModelId(modelId); err.Failed()) exitFailure("invalid model url", err);
    // The directory itself may be new; only the model's folder inside it is claimed with the owner
    // and link checks.
    if (auto err = file_util::MkdirAll(opts.Dir, 0755); err.Failed())
        exitFailure("failed to create download directory", err, "check your disk permissions");
    const std::string target = file_util::JoinPath(opts.Dir, modelId);
    auto made = claimModelFolder(target);
    if (!made.Ok())
        exitFailure("failed to create download directory", made.Err(), "check your disk permissions");
    // A folder that claimModelFolder found already there counts as existing, and it is kept if the
    // download fails.
    if (auto err = downloadModelInto(modelUrl, opts.Dir, target, /*existed=*/!*made); err.Failed()) {
        log().Error("Failed to download model", {logger::Err(err), logger::String("modelUrl", modelUrl),
                                                 logger::String("modelSavePath", target)});
        exitFailure("Failed to download model", err);
    }
    fmt::print("Model {} downloaded successfully!\n", modelUrl);
    fmt::print("Model Save Path {}\n", target);
}

errs::Error APIService::RefreshModelScopeToken() {
    auto token = fetchModelScopeAccessTokenEncFromRemote();
    if (!token.Ok()) return token.Err();
    // The token is fetched before the configuration is checked, so the request is made even when
    // the save cannot follow.
    if (!config::GlobalConf) return errs::Error("config not loaded; ensure runtime initialization completed");
    // Stored enciphered as it came; only a download deciphers it.
    config::GlobalConf->system.modelScopeAccessTokenEnc = *token;
    // The new value is already in memory when the save fails; only the file keeps the old one.
    if (auto err = config::SaveConfig(); err.Failed()) return errs::Error::Wrap("write system.yaml", err);
    // Only the cipher's length is logged, never the token itself.
    log().Info("modelScopeAccessTokenEnc updated in system config",
               {logger::String("path", config::kConfigPath),
                logger::Int("cipher_len", static_cast<int64_t>(token->size()))});
    return {};
}

}  // namespace application
