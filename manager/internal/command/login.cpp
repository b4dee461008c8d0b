// login (tarnel-cms, aiot), logout and login_status: the commands that use the AuthManager directly.
#include <fmt/format.h>

#include <ctime>
#include <iostream>
#include <sstream>

#include "internal/command/command.h"

namespace command {
namespace {

using cobra_util::Command;

// A time span rounded to whole minutes, written like "1h5m0s" or "29m0s".
std::string roundedMinutes(std::chrono::system_clock::duration d) {
    using namespace std::chrono;
    // Rounds to the nearest minute by adding 30 seconds before the integer division: 89 min 40 s
    // is 5380 s, and (5380+30)/60 gives 90 minutes.
    auto secs = duration_cast<seconds>(d).count();
    int64_t mins = (secs + 30) / 60;
    // Spans under 30 seconds, and negative ones, give zero or less and print as "0s".
    if (mins <= 0) return "0s";
    // Continuing the example, 90 minutes splits into h=1, m=30 and prints "1h30m0s"; with no whole
    // hour only minutes are shown, as in "29m0s".
    int64_t h = mins / 60, m = mins % 60;
    return h > 0 ? fmt::format("{}h{}m0s", h, m) : fmt::format("{}m0s", m);
}

std::string expiryText(const domain::TokenInfo& t) {
    // Adds the token's stored UTC offset to the epoch seconds and then formats as UTC with
    // gmtime_r, so the text follows that offset instead of the process time zone; an offset of
    // 3600 turns 10:00 UTC into 11:00.
    time_t secs = std::chrono::system_clock::to_time_t(t.expiresAt) + t.utcOffsetSeconds;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    // The fixed format yields 19 characters, which fits the 32-byte buffer with its terminator.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Runs one login: credentials, the login call, then storing its token.
errs::Error login(Command& self, auth::AuthManager& auth, bool aiot) {
    // Credentials are read through the running command; a failure returns before any login call is
    // made.
    auto creds = auth.GetCredentials(self);
    if (!creds.Ok()) return creds.Err();
    // The aiot switch picks both the login call here and the token slot saved below, so the CMS
    // and AIoT tokens are stored apart.
    auto token = aiot ? auth.LoginAiot(creds->account, creds->passwordDigest)
                      : auth.LoginCMS(creds->account, creds->passwordDigest);
    // Login and save failures each get their own prefix before the underlying message, so the user
    // can tell which step failed.
    if (!token.Ok()) return errs::Error(fmt::format("登录失败: {}", token.Err().Message()));
    errs::Error saved = aiot ? auth.UpsertAiotToken(*token) : auth.UpsertAuthToken(*token);
    if (saved.Failed()) return errs::Error(fmt::format("保存凭证失败: {}", saved.Message()));
    // Success goes to the command's output stream, which Execute may redirect.
    self.Out() << (aiot ? "AIoT 登录成功" : "认证服务登录成功") << "\n本地登录信息已保存。\n";
    return {};
}

}  // namespace

std::string LoginStatusText(const errs::Result<domain::TokenInfo>& token,
                            std::chrono::system_clock::time_point now) {
    // Any load failure, including a missing token file, is reported as not logged in.
    if (!token.Ok()) return " 未登录或无法读取本地凭证\n请运行 tarnel login tarnel-cms 登录\n";
    std::string out = " 已登录（认证服务）\n";
    out += fmt::format(" Token 过期时间: {}\n", expiryText(*token));
    // Expiry is tested before ShouldRefresh, so an expired token never gets the refresh notice;
    // only a token with neither condition shows its remaining time.
    if (token->IsExpired(now))
        out += " Token 已过期，请重新执行 tarnel login tarnel-cms\n";
    else if (token->ShouldRefresh(now))
        out += " Token 即将过期，下次请求时会自动刷新\n";
    else
        out += fmt::format(" Token 剩余有效期约 {}\n", roundedMinutes(token->expiresAt - now));
    return out;
}

CommandPtr NewLoginCommand(Deps& deps) {
    auto cmd = std::make_unique<Command>("login");
    cmd->Short("登录认证服务或 AIoT")
        .Long(
            "使用子命令分别登录：\n"
            "  tarnel login tarnel-cms — 认证服务（system.yaml 的 auth.address，请求体中的 server_address 为 "
            "ragCms.address）\n"
            "  tarnel login aiot      — AIoT 网关（需配置 aiot.address）\n"
            "两套 token 分存于同一本地加密文件，互不相通。\n"
            "支持：交互输入、--account、环境变量 TARNEL_ACCOUNT / TARNEL_PASSWORD。")
        .Example(
            "  tarnel login tarnel-cms\n  tarnel login tarnel-cms --account myuser\n  tarnel login aiot");
    auto account = std::make_shared<std::string>();
    // Persistent, so the flag is accepted after either subcommand, as in `login tarnel-cms
    // --account myuser`.
    cmd->PersistentFlags().StringVarP(account.get(), "account", "a", "", "Account name");

    auto cms = std::make_unique<Command>("tarnel-cms");
    cms->Short("登录认证服务（CMS / auth.address）")
        .Run([&deps, account](Command& self, const std::vector<std::string>&) {
            // The two subcommands differ only in the aiot switch passed to login.
            return login(self, *deps.AuthManager, false);
        });
    auto aiot = std::make_unique<Command>("aiot");
    aiot->Short("登录 AIoT 网关（aiot.address）")
        .Run([&deps, account](Command& self, const std::vector<std::string>&) {
            return login(self, *deps.AuthManager, true);
        });
    cmd->AddCommand(std::move(cms));
    cmd->AddCommand(std::move(aiot));
    return cmd;
}

CommandPtr NewLogoutCommand(Deps& deps) {
    auto cmd = std::make_unique<Command>("logout");
    cmd->Short("User logout")
        .Long("Clear locally saved authentication information")
        .Run([&deps](Command& self, const std::vector<std::string>&) {
            // A failure clearing the token is returned as is, and the success line is not printed.
            if (errs::Error err = deps.AuthManager->ClearToken(); err.Failed()) return err;
            self.Out() << "Logged out successfully\n";
            return errs::Error();
        });
    return cmd;
}

CommandPtr NewLoginStatusCommand(Deps& deps) {
    auto cmd = std::make_unique<Command>("login_status");
    cmd->Short("Check authentication status")
        .Long("Display current login status and token information")
        .Run([&deps](Command& self, const std::vector<std::string>&) {
            // The current time is taken here and passed in, so LoginStatusText depends only on its
            // arguments.
            self.Out() << LoginStatusText(deps.AuthManager->LoadToken(), std::chrono::system_clock::now());
            return errs::Error();
        });
    return cmd;
}

}  // namespace command
