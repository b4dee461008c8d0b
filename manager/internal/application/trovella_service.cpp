// The model hub client: the base address, the token choice, the exchange, the list and the download.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "internal/application/resume_cache.h"
#include "internal/application/resume_download.h"
#include "internal/application/services.h"
#include "internal/config/config.h"
#include "internal/platform/platform.h"
#include "pkg/file_util/file_util.h"
#include "pkg/http_util/http_client.h"
#include "pkg/logger/logger.h"
#include "pkg/strutil/strutil.h"

namespace application {
namespace {

using strutil::TrimSpace;

constexpr const char* kListRoute = "/api/v1/model/cli/list";
constexpr const char* kDownloadRoute = "/api/v1/performance-reference/mms/cli/download";
// Applies to each hub POST; the file transfer itself goes through the resumable downloader and its
// own client.
constexpr std::chrono::seconds kHubTimeout{120};
// Width of the bar drawn by DetailedProgressBarCallback during the download.
constexpr int kProgressBarWidth = 40;

// `text` trimmed and cut to `limit` bytes, "..." marking a cut.
std::string snippet(std::string_view text, size_t limit) {
    // Example: with limit 200, a 250-byte body gives its first 200 bytes plus "...".
    std::string t = TrimSpace(text);
    return t.size() > limit ? t.substr(0, limit) + "..." : t;
}

// The file name of an address without one: the last element of its part before the first "?".
std::string fileNameOf(const std::string& url) {
    std::string base = resume::pathBase(url.substr(0, url.find('?')));
    return base.empty() || base == "/" || base == "." ? "trovella_download.bin" : base;
}

// Flushes at once, so the line appears before the progress bar starts writing.
void print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

// Fails when the config is not loaded; a blank aiot.address falls through to ragCms.address, and
// an error is returned only when both are blank.
errs::Result<std::string> TrovellaService::trovellaBaseURL() {
    if (!config::GlobalConf) return errs::Error("配置未加载");
    if (std::string base = strutil::TrimBaseURL(config::GlobalConf->aiot.address); !base.empty()) return base;
    if (std::string base = strutil::TrimBaseURL(config::GlobalConf->ragCms.address); !base.empty())
        return base;
    return errs::Error(fmt::format(
        "Trovella 基地址未配置：请在 {} 中填写 aiot.address（推荐），或配置 ragCms.address 作为回退",
        config::kConfigPath));
}

// Without a provider it gives an empty token, not an error. Both sides are trimmed the same way,
// so a trailing "/" does not change which token is chosen; a token lookup failure is passed back
// as the error.
errs::Result<std::string> TrovellaService::bearerForTrovellaBase(const std::string& base) {
    if (!tokens_) return std::string();
    std::string aiot = config::GlobalConf ? strutil::TrimBaseURL(config::GlobalConf->aiot.address) : "";
    if (!aiot.empty() && aiot == strutil::TrimBaseURL(base)) return tokens_->GetValidAiotToken();
    return tokens_->GetValidToken();
}

errs::Result<domain::TrovellaAPIResponse> TrovellaService::postJSON(const std::string& route,
                                                                    const nlohmann::json& body,
                                                                    bool loginRequired, bool aiotToken) {
    // The base address must resolve before any token is fetched. A token lookup error is kept only
    // to explain a required login; when no login is required, the request simply goes without a
    // bearer header.
    auto base = trovellaBaseURL();
    if (!base.Ok()) return base.Err();
    std::string token;
    errs::Error tokenErr;
    if (tokens_) {
        auto got = aiotToken ? tokens_->GetValidAiotToken() : bearerForTrovellaBase(*base);
        if (got.Ok()) {
            token = TrimSpace(*got);
        } else {
            tokenErr = got.Err();
        }
    }
    // With a token error, that error is wrapped; otherwise the message names the login command
    // that fits the token kind.
    if (loginRequired && token.empty()) {
        if (tokenErr.Failed()) return errs::Error::Wrap("需要登录", tokenErr);
        if (aiotToken) return errs::Error("需要登录：下载接口请执行 tarnel login aiot");
        return errs::Error("需要登录：Trovella 走 AIoT 时请 tarnel login aiot；否则 tarnel login tarnel-cms");
    }

    std::string url = *base + route;
    auto client = http_util::HTTP();
    client.Timeout(kHubTimeout).ContentType("application/json");
    if (!token.empty()) client.BearerToken(token);
    logger::GlobalLogger().Info("Trovella API request",
                                {logger::String("method", "POST"), logger::String("url", url)});
    http_util::RawResponse reply = client.Do("POST", url, http_util::RequestBody(body));
    using Stage = http_util::RawResponse::Stage;
    // The checks run in order: body encoding, body reading, other transport failures, a non-2xx
    // status with up to 200 bytes of body, then decoding. The reply's own code and exit_code are
    // not checked here.
    if (reply.Failed == Stage::Encode) return reply.Error;
    if (reply.Failed == Stage::ReadBody) return errs::Error::Wrap("读取响应失败", reply.Error);
    if (!reply.Ok()) return errs::Error::Wrap("请求失败", reply.Error);
    if (reply.Status < 200 || reply.Status > 299)
        return errs::Error(
            fmt::format("HTTP {} {}: {}", reply.Status, reply.StatusText, snippet(reply.Body, 200)));
    auto decoded = unmarshalTrovellaResponse(reply.Body);
    if (!decoded.Ok())
        return errs::Error(fmt::format("解析响应失败: {}（正文片段: {}）", decoded.Err().Message(),
                                       snippet(reply.Body, 200)));
    return decoded;
}

errs::Result<domain::TrovellaAPIResponse> TrovellaService::List(const TrovellaListOptions& opts) {
    // nlohmann::json keeps its members in name order, which is the order the hub is sent.
    nlohmann::json body = {{"index", opts.Index < 1 ? 1 : opts.Index},
                           {"limit", opts.Limit < 1 ? 10000 : opts.Limit}};
    std::string language = TrimSpace(opts.Language);
    body["language"] = language.empty() ? "en" : language;
    std::string soc = config::GlobalConf ? TrimSpace(config::GlobalConf->system.aiotSocType) : "";
    // Uses system.yaml's aiotSocType when set, else the SoC reported by the platform.
    body["soc_type"] = soc.empty() ? platform::GetSocMachine() : soc;
    if (std::string name = TrimSpace(opts.ModelName); !name.empty()) body["model_name"] = name;
    // Needs no login and uses the token picked by bearerForTrovellaBase.
    return postJSON(kListRoute, body, false, false);
}

errs::Result<TrovellaDownloadResult> TrovellaService::Download(const TrovellaDownloadOptions& opts) {
    std::string repo = TrimSpace(opts.RepoName);
    if (repo.empty())
        return errs::Error(
            "缺少必填参数 --zelmot：请从 trovella list 输出表格中的 zelmot_repo_name 列复制非空值");
    std::string dirText = TrimSpace(opts.Dir);
    // The directory is resolved to an absolute path and created before the hub is contacted, so a
    // bad --dir fails without sending any request.
    auto dir = file_util::Abs(dirText.empty() ? "." : dirText);
    if (!dir.Ok()) return errs::Error::Wrap("本地目录无效", dir.Err());
    if (auto err = file_util::MkdirAll(*dir, 0755); err.Failed())
        return errs::Error::Wrap("创建目录失败", err);

    // Requires a login and always uses the AIoT token, whatever the base address is.
    auto reply = postJSON(kDownloadRoute, {{"zelmot_repo_name", repo}}, true, true);
    if (!reply.Ok()) return reply.Err();
    // A non-zero exit code is returned as a success with an empty savedPath, so callers must check
    // the reply themselves.
    if (reply->exitCode != 0) return TrovellaDownloadResult{*reply, ""};
    auto target = parseTrovellaDownloadData(reply->data);
    if (!target.Ok()) return errs::Error::Wrap("解析 data 为对象失败", target.Err());
    if (target->url.empty())
        return errs::Error(
            fmt::format("响应中缺少下载地址（已尝试 download_url、downloadUrl、url 等）；data={}",
                        snippet(reply->data, 400)));
    std::string fileName = TrimSpace(target->fileName);
    // The name given by the hub wins; otherwise it is taken from the download address.
    if (fileName.empty()) fileName = fileNameOf(target->url);

    print(fmt::format("Downloading {}\n", strutil::Printable(fileName)));
    ResumeDownloadRequest request;
    request.URL = target->url;
    request.FileName = fileName;
    request.DestDir = *dir;
    // The source, resource type and repository name form part of the cache identity, so fetching
    // the same repository again resumes its partial file, and a different repository never shares
    // that entry.
    request.Source = "trovella";
    request.ResourceType = "zip";
    request.ExtraFields = {{"zelmot_repo_name", repo}};
    // No Cancel is set, so the copy runs until it finishes or fails.
    request.Progress = http_util::DetailedProgressBarCallback(kProgressBarWidth);
    auto saved = DownloadWithResume(request);
    if (!saved.Ok()) return errs::Error::Wrap("下载文件失败", saved.Err());
    // Ends the progress bar line; this is printed only after a successful download.
    print("\n");
    return TrovellaDownloadResult{*reply, saved->FilePath};
}

}  // namespace application
