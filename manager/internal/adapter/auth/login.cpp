// Logins and token refreshes at the authentication service, and the valid tokens other services ask for.
#include <fmt/format.h>

#include <functional>

#include "internal/adapter/auth/auth_manager.h"
#include "internal/adapter/auth/token_json.h"
#include "internal/config/config.h"
#include "pkg/convert/convert.h"
#include "pkg/file_util/file_util.h"
#include "pkg/http_util/http_client.h"
#include "pkg/logger/logger.h"
#include "pkg/strutil/strutil.h"

namespace auth {
namespace {

using Clock = std::chrono::system_clock;
using Stage = http_util::RawResponse::Stage;

constexpr auto kTokenLifetime = std::chrono::minutes(30);
constexpr const char* kLoginRoute = "/api/v1/user/login";
constexpr const char* kRefreshRoute = "/api/v1/token/refresh";

const config::Conf& conf() {
    static const config::Conf empty;
    return config::GlobalConf ? *config::GlobalConf : empty;
}

// The reply of a login or refresh: {"code", "message", "data"}.
struct LoginResponse {
    int64_t code = 0;
    std::string message;
    nlohmann::ordered_json data;
};

// The token of a login or refresh reply; a token holding CR, LF or NUL is refused: sent in a header it
// would end that header and add others of the server's choosing. An access token too long for the
// header line it goes in is refused too: stored, it would fail every request until the next login.
errs::Result<domain::TokenInfo> replyToken(const nlohmann::ordered_json& data) {
    auto token = TokenInfoFromJson(data);
    if (!token.Ok()) return token;
    const std::pair<const char*, const std::string*> texts[] = {{"access_token", &token->accessToken},
                                                                {"refresh_token", &token->refreshToken}};
    for (const auto& [name, text] : texts) {
        if (http_util::BreaksHeaderLine(*text))
            return errs::Error(fmt::format("{} holds CR, LF or NUL", name));
    }
    if (!http_util::FitsHeaderLine("Authorization", "Bearer " + token->accessToken))
        return errs::Error(fmt::format("access_token of {} bytes does not fit in a header line of {} bytes",
                                       token->accessToken.size(), http_util::kMaxHeaderLineBytes));
    return token;
}

errs::Result<LoginResponse> decodeLoginResponse(const std::string& body) {
    auto j = convert::ParseJson(body);
    if (!j.Ok()) return j.Err();
    LoginResponse r;
    try {
        convert::Field(*j, "code", r.code);
        convert::Field(*j, "message", r.message);
        if (const auto* data = convert::Find(*j, "data")) r.data = *data;
    } catch (const std::exception& e) {
        return errs::Error(e.what());
    }
    return r;
}

// Whatever the server says, a new token is trusted for 30 minutes from now, in the local zone.
void stampExpiry(domain::TokenInfo& token) {
    token.expiresAt = Clock::now() + kTokenLifetime;
    token.utcOffsetSeconds = LocalOffsetSeconds(token.expiresAt);
}

std::string compactJson(const nlohmann::ordered_json& j) {
    return file_util::EncodeJson(j, {0, true, false});
}

logger::Seconds since(Clock::time_point start) { return Clock::now() - start; }

// What one login kind says when its token has expired, could not be refreshed or saved.
struct ValidityTexts {
    const char* expired;           // the stored token has expired
    const char* expiredAndFailed;  // it expired while a refresh failed (wraps the refresh error)
    const char* refreshWarning;    // logged when a refresh failed but the token still holds
    const char* saveLog;           // logged when the refreshed token could not be saved
    const char* saveError;         // returned then (wraps the save error)
};

// The access token of `token`, refreshed and saved first when it expires within five minutes. An expired
// token is never refreshed; a failed refresh keeps the old token while it still holds.
errs::Result<std::string> validAccessToken(
    domain::TokenInfo token, const ValidityTexts& t,
    const std::function<errs::Result<domain::TokenInfo>(const std::string&)>& refresh,
    const std::function<errs::Error(const domain::TokenInfo&)>& save) {
    if (token.IsExpired(Clock::now())) return errs::Error(t.expired);
    if (!token.ShouldRefresh(Clock::now())) return token.accessToken;
    auto fresh = refresh(token.refreshToken);
    if (!fresh.Ok()) {
        if (token.IsExpired(Clock::now())) return errs::Error::Wrap(t.expiredAndFailed, fresh.Err());
        logger::GlobalLogger().Warn(t.refreshWarning, {logger::Err(fresh.Err())});
        return token.accessToken;
    }
    if (auto err = save(*fresh); err.Failed()) {
        logger::GlobalLogger().Error(t.saveLog, {logger::Err(err)});
        return errs::Error::Wrap(t.saveError, err);
    }
    return fresh->accessToken;
}

}  // namespace

AuthManager::AuthManager(int timeoutSeconds, std::string tokenPath)
    : timeoutSeconds_(timeoutSeconds), tokenPath_(std::move(tokenPath)) {}

errs::Result<domain::TokenInfo> AuthManager::LoginCMS(const std::string& account, const std::string& digest) {
    return loginAt(account, digest, strutil::TrimBaseURL(conf().auth.address) + kLoginRoute,
                   strutil::TrimSpace(conf().ragCms.address));
}

errs::Result<domain::TokenInfo> AuthManager::LoginAiot(const std::string& account,
                                                       const std::string& digest) {
    std::string gateway = strutil::TrimBaseURL(conf().aiot.address);
    if (gateway.empty()) return errs::Error("未配置 aiot.address，无法登录 AIoT");
    return loginAt(account, digest, strutil::TrimBaseURL(conf().auth.address) + kLoginRoute, gateway);
}

errs::Result<domain::TokenInfo> AuthManager::loginAt(const std::string& account, const std::string& digest,
                                                     const std::string& address,
                                                     const std::string& serverAddress) {
    auto& log = logger::GlobalLogger();
    log.Info("login request", {logger::String("account", account), logger::String("url", address),
                               logger::String("server_address", serverAddress)});
    nlohmann::ordered_json req = {
        {"account", account}, {"password", digest}, {"server_address", serverAddress}};
    auto start = Clock::now();
    auto raw = http_util::NewHTTPClient()
                   .Timeout(std::chrono::seconds(timeoutSeconds_))
                   .ContentType("application/json")
                   .Do("POST", address, compactJson(req));
    switch (raw.Failed) {
        case Stage::None:
            break;
        case Stage::Send:
            return errs::Error::Wrap("login request failed", raw.Error);
        case Stage::ReadBody:
            return errs::Error::Wrap("failed to read login response", raw.Error);
        default:
            return errs::Error::Wrap("failed to create login request", raw.Error);
    }
    log.Info("login response", {logger::String("account", account), logger::Int("status", raw.Status),
                                logger::Int("body_size", static_cast<int64_t>(raw.Body.size())),
                                logger::Duration("duration", since(start))});
    auto resp = decodeLoginResponse(raw.Body);
    if (!resp.Ok()) return errs::Error::Wrap("failed to parse login response", resp.Err());
    if (resp->code != 200)
        return errs::Error(
            fmt::format("failed to user login, code: {}, message: {}", resp->code, resp->message));
    auto token = replyToken(resp->data);
    if (!token.Ok()) return errs::Error::Wrap("failed to unmarshal token info", token.Err());
    stampExpiry(*token);
    log.Info("login succeeded",
             {logger::String("account", account), logger::Secret("access_token", token->accessToken),
              logger::Duration("duration", since(start))});
    return *token;
}

errs::Result<domain::TokenInfo> AuthManager::refreshTokenAt(const std::string& refreshToken,
                                                            const std::string& address) {
    auto raw = http_util::NewHTTPClient()
                   .Timeout(std::chrono::seconds(timeoutSeconds_))
                   .ContentType("application/json")
                   .Header("User-Agent", "tarnel-cli/1.0")
                   .Do("POST", address, compactJson({{"refresh_token", refreshToken}}));
    switch (raw.Failed) {
        case Stage::None:
            break;
        case Stage::Send:
            return errs::Error::Wrap("refresh request failed", raw.Error);
        case Stage::ReadBody:
            return errs::Error::Wrap("failed to io.ReadAll reponse", raw.Error);
        default:
            return errs::Error::Wrap("failed to create refresh request", raw.Error);
    }
    if (raw.Status != 200)
        return errs::Error(fmt::format("failed to refresh [{}]: {}", raw.Status, raw.Body));
    auto resp = decodeLoginResponse(raw.Body);
    if (!resp.Ok()) return errs::Error::Wrap("failed to unmarshal refresh response", resp.Err());
    // A reply without data gives a token with empty texts; it is stored as it is.
    auto token = replyToken(resp->data);
    if (!token.Ok()) return errs::Error::Wrap("failed to unmarshal token", token.Err());
    stampExpiry(*token);
    return *token;
}

errs::Result<std::string> AuthManager::GetValidToken() {
    auto token = LoadToken();
    if (!token.Ok()) return token.Err();
    static const ValidityTexts texts{"token expired, please login again",
                                     "token expired and refresh failed, please login again",
                                     "Warning: token will expire soon and refresh failed: ",
                                     "failed to save new token: ", "failed to save new token"};
    std::string address = strutil::TrimBaseURL(conf().auth.address) + kRefreshRoute;
    return validAccessToken(
        *token, texts, [&](const std::string& refresh) { return refreshTokenAt(refresh, address); },
        [&](const domain::TokenInfo& fresh) { return SaveToken(fresh); });
}

errs::Result<std::string> AuthManager::GetValidAiotToken() {
    auto set = LoadStoredTokens();
    if (!set.Ok()) return set.Err();
    if (!set->aiot) return errs::Error("未登录 AIoT：请先执行 tarnel login aiot（并配置 aiot.address）");
    static const ValidityTexts texts{"AIoT token 已过期，请重新执行 tarnel login aiot",
                                     "AIoT token 已过期且刷新失败，请执行 tarnel login aiot",
                                     "AIoT token refresh failed, using current token",
                                     "failed to save AIoT token after refresh", "failed to save AIoT token"};
    std::string address = strutil::TrimBaseURL(conf().aiot.address) + kRefreshRoute;
    return validAccessToken(
        *set->aiot, texts, [&](const std::string& refresh) { return refreshTokenAt(refresh, address); },
        [&](const domain::TokenInfo& fresh) { return SaveAiotToken(fresh); });
}

}  // namespace auth
