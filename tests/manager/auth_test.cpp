// Logins, refreshes and the token file against a loopback fake of the authentication service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/adapter/auth/auth_manager.h"
#include "internal/adapter/auth/token_json.h"
#include "internal/config/config.h"
#include "internal/platform/platform.h"
#include "support/fake_auth_service.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace auth_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;
using drovik_test::FakeAuthService;

// Unwraps the Result from platform::Md5Str without checking it. Tests pass this digest wherever
// the manager expects a password digest, so the plain password is never handed to it.
std::string md5(const std::string& s) { return *platform::Md5Str(s); }

// Builds a TokenInfo whose expiry lies `left` from now, so a negative duration gives one that has
// already expired. The fixed offset of 3600 seconds lets the upsert test see the offset survive a
// save and a load.
domain::TokenInfo token(const std::string& access, const std::string& refresh, Clock::duration left) {
    domain::TokenInfo t;
    t.accessToken = access;
    t.refreshToken = refresh;
    t.expiresAt = Clock::now() + left;
    t.utcOffsetSeconds = 3600;
    return t;
}

// An AuthManager whose token file is in a temporary folder and whose addresses point at the fake.
class Auth : public ::testing::Test {
  protected:
    Auth() : auth_(30, dir_ / "token.json.enc") {
        conf_.auth.address = "  " + fake_.url() + "/ ";
        conf_.ragCms.address = " http://cms.example/ ";
        conf_.aiot.address = fake_.url() + "/";
        // GlobalConf is a process-wide pointer the manager reads. The old value is kept so the
        // destructor can restore it, and no later test is left pointing at this fixture's conf_.
        saved_ = config::GlobalConf;
        config::GlobalConf = &conf_;
    }
    ~Auth() override { config::GlobalConf = saved_; }

    // The manager decides where its token file goes, so every raw read and write in these tests
    // goes through its TokenPath.
    std::string path() const { return auth_.TokenPath(); }
    // Writes the bytes as they are and truncates any older file, so a test can plant contents that
    // never passed through the manager.
    void writeRaw(const std::string& bytes) { std::ofstream(path(), std::ios::binary) << bytes; }
    // Enciphers with the manager's own file key unless another key is given. The load test expects
    // a wrong-key file to fail at unmarshalling, not at deciphering.
    void writeSealed(const std::string& json, std::string_view key = auth::TokenFileKey()) {
        writeRaw(*platform::EncryptAES(json, key));
    }
    // Deciphers and parses whatever the manager last wrote, so tests can inspect the stored set
    // directly instead of through LoadStoredTokens.
    nlohmann::json stored() {
        return nlohmann::json::parse(
            *platform::DecryptAES(drovik_test::readAll(path()), auth::TokenFileKey()));
    }

    drovik_test::TempDir dir_;
    FakeAuthService fake_;
    config::Conf conf_;
    config::Conf* saved_;
    // Declared last, so it is destroyed first, while the folder that holds its token file still
    // exists.
    auth::AuthManager auth_;
};

TEST_F(Auth, LoginSendsTheDigestAndServerAddressAndTrustsTheTokenForThirtyMinutes) {
    // Must succeed against the fake's default login reply. The error message is streamed only on
    // failure, to show the manager's reason.
    auto cms = auth_.LoginCMS("alice", md5("secret"));
    ASSERT_TRUE(cms.Ok()) << cms.Err().Message();
    EXPECT_EQ(cms->accessToken, "access-1");
    EXPECT_EQ(cms->refreshToken, "refresh-1");
    // The server's own expiry (2001) is ignored.
    EXPECT_NEAR(std::chrono::duration<double>(cms->expiresAt - Clock::now()).count(), 1800, 30);

    // The second login goes to the AIoT address, which the fixture also points at the fake, so
    // both requests land in one log.
    ASSERT_TRUE(auth_.LoginAiot("bob", md5("pw")).Ok());
    auto reqs = fake_.Requests();
    // Exactly two requests shows that neither login made an extra call, such as a refresh.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/api/v1/user/login");
    EXPECT_EQ(reqs[0].contentType, "application/json");
    // The body holds only account, the digest and server_address. Comparing parsed JSON ignores
    // key order and spacing.
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body),
              nlohmann::json({{"account", "alice"},
                              {"password", "5eb65d433a752f20d1da4eb86c784c8a"},
                              {"server_address", "http://cms.example/"}}));
    // server_address for AIoT equals the fake's URL even though the configured address ended in a
    // slash, so the slash is dropped on this path.
    EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["server_address"], fake_.url());
    EXPECT_EQ(reqs[1].path, "/api/v1/user/login");
    // No request body may contain the plain password, only its digest.
    for (const auto& r : reqs) EXPECT_EQ(r.body.find("secret"), std::string::npos);

    // An address made only of spaces counts as unset, and the login stops with a configuration
    // message instead of sending a request.
    conf_.aiot.address = "  ";
    EXPECT_EQ(auth_.LoginAiot("bob", md5("pw")).Err().Message(), "未配置 aiot.address，无法登录 AIoT");
}

TEST_F(Auth, LoginRepliesAreJudgedByTheirBodyCode) {
    struct Case {
        const char* name;
        FakeAuthService::Reply reply;
        std::string error;  // empty: success
    };
    // A 500 status whose body says code 200 still succeeds, so success follows the body's code and
    // not the HTTP status. Bodies that are not JSON, or are nested 50000 levels deep, must come
    // back as parse errors. A bad expiry text or a non-object data field fails at unmarshalling.
    const Case cases[] = {
        {"HTTP 500 with code 200", {500, FakeAuthService::TokenReply("a", "r")}, ""},
        {"refused",
         {200, R"({"code":4001,"message":"bad password","data":null})"},
         "failed to user login, code: 4001, message: bad password"},
        {"not JSON", {502, "<html>bad gateway</html>"}, "failed to parse login response: "},
        {"expiry not RFC 3339",
         {200, FakeAuthService::TokenReply("a", "r", 200, "tomorrow")},
         "failed to unmarshal token info: "},
        {"data not an object", {200, R"({"code":200,"data":"token"})"}, "failed to unmarshal token info: "},
        {"nested too deep",
         {200, std::string(50000, '[') + std::string(50000, ']')},
         "failed to parse login response: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripts the fake's login answer for this case only, so each case starts from its own
        // reply.
        fake_.ScriptLogin({c.reply});
        auto got = auth_.LoginCMS("u", md5("p"));
        if (c.error.empty()) {
            EXPECT_TRUE(got.Ok()) << got.Err().Message();
        } else {
            ASSERT_FALSE(got.Ok());
            // Only the prefix is fixed, because the parser's or server's detail is appended after
            // it.
            EXPECT_THAT(got.Err().Message(), StartsWith(c.error));
        }
    }
    // Port 1 on loopback is expected to refuse the connection, so this failure comes from the
    // transport rather than from a reply.
    conf_.auth.address = "http://127.0.0.1:1";
    EXPECT_THAT(auth_.LoginCMS("u", md5("p")).Err().Message(), StartsWith("login request failed: "));
}

TEST_F(Auth, UpsertsKeepTheOtherEntryAndTheFileIsPrivateAndEnciphered) {
    writeRaw("");
    ::chmod(path().c_str(), 0644);  // an older file readable by everyone
    // The second upsert writes the AIoT entry. The load below shows that it kept the CMS entry
    // written first.
    ASSERT_FALSE(auth_.UpsertAuthToken(token("cms-access", "cms-refresh", 20min)).Failed());
    ASSERT_FALSE(auth_.UpsertAiotToken(token("aiot-access", "aiot-refresh", 25min)).Failed());

    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    // The mode comes out as 0600 even though the file already existed with 0644, so an upsert
    // resets permissions rather than inheriting them.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string raw = drovik_test::readAll(path());
    // Neither the token text nor a JSON key name appears in the raw bytes, showing the file is
    // stored enciphered.
    EXPECT_EQ(raw.find("access"), std::string::npos);
    EXPECT_EQ(raw.find("expires_at"), std::string::npos);

    auto set = auth_.LoadStoredTokens();
    ASSERT_TRUE(set.Ok()) << set.Err().Message();
    ASSERT_TRUE(set->auth && set->aiot);
    EXPECT_EQ(set->auth->accessToken, "cms-access");
    EXPECT_EQ(set->aiot->refreshToken, "aiot-refresh");
    EXPECT_EQ(set->aiot->utcOffsetSeconds, 3600);
    // Twenty-five minutes is 1500 seconds; the 30-second margin absorbs the time the test itself
    // takes.
    EXPECT_NEAR(std::chrono::duration<double>(set->aiot->expiresAt - Clock::now()).count(), 1500, 30);
    // Two-space JSON, auth first, no trailing newline.
    std::string plain = *platform::DecryptAES(raw, auth::TokenFileKey());
    // The deciphered text must have exactly this layout: two-space indentation with the auth entry
    // first.
    EXPECT_THAT(plain, StartsWith("{\n  \"auth\": {\n    \"access_token\": \"cms-access\""));
    EXPECT_NE(plain.back(), '\n');
}

TEST_F(Auth, LoadFailuresAndTheOlderSingleTokenForm) {
    struct Case {
        const char* name;
        std::function<void()> write;
        std::string error;
    };
    // Each case overwrites what the previous one left. The messages separate the stages: no file,
    // a one-byte file that counts as empty, bytes too short to hold an IV, ciphertext under
    // another key, and JSON that holds neither entry.
    const Case cases[] = {
        {"missing", [&] { ::unlink(path().c_str()); }, "authentication info not found, please login first"},
        {"one byte", [&] { writeRaw("x"); }, "token info is empty"},
        {"shorter than an IV", [&] { writeRaw("0123456789"); }, "failed to parse token: 密文太短"},
        {"another key", [&] { writeSealed(R"({"auth":{"access_token":"a"}})", "0123456789abcdef"); },
         "failed to unmarshal stored tokens"},
        {"no entry", [&] { writeSealed(R"({"other":1})"); }, "failed to unmarshal stored tokens"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.write();
        // Messages are compared whole, so any change of wording in LoadStoredTokens shows up here.
        EXPECT_EQ(auth_.LoadStoredTokens().Err().Message(), c.error);
    }

    // A file that does not decipher blocks both logins and is never overwritten.
    writeSealed(R"({"auth":{"access_token":"a"}})", "0123456789abcdef");
    std::string before = drovik_test::readAll(path());
    // An upsert must read the existing set first. When that read fails, the upsert returns the
    // load error and writes nothing, keeping the unreadable file byte for byte.
    EXPECT_EQ(auth_.UpsertAiotToken(token("x", "y", 30min)).Message(), "failed to unmarshal stored tokens");
    EXPECT_EQ(drovik_test::readAll(path()), before);

    // The older file held the content-server token alone; the next upsert writes the set.
    writeSealed(
        R"({"access_token":"legacy","refresh_token":"r","expires_at":"2030-01-02T03:04:05.5+08:00"})");
    // LoadToken still reads the flat single-token object as the CMS token.
    auto legacy = auth_.LoadToken();
    ASSERT_TRUE(legacy.Ok()) << legacy.Err().Message();
    EXPECT_EQ(legacy->accessToken, "legacy");
    // The +08:00 suffix gives 8 × 3600 = 28800 seconds of offset.
    EXPECT_EQ(legacy->utcOffsetSeconds, 8 * 3600);
    // Upserting the AIoT token moves the flat token into the auth entry of a new two-entry set.
    ASSERT_FALSE(auth_.UpsertAiotToken(token("gw", "gr", 30min)).Failed());
    auto set = stored();
    EXPECT_EQ(set["auth"]["access_token"], "legacy");
    // The expiry text comes back unchanged, with its half second and its +08:00 offset.
    EXPECT_EQ(set["auth"]["expires_at"], "2030-01-02T03:04:05.5+08:00");
    EXPECT_EQ(set["aiot"]["access_token"], "gw");
}

TEST_F(Auth, LogoutEmptiesTheFile) {
    ASSERT_FALSE(auth_.UpsertAuthToken(token("a", "r", 30min)).Failed());
    // Logout truncates the token file; the read below finds it empty.
    ASSERT_FALSE(auth_.ClearToken().Failed());
    EXPECT_EQ(drovik_test::readAll(path()), "");
    // An empty file gives the "empty" error from both LoadToken and GetValidToken, not the
    // not-found error that a missing file gives.
    EXPECT_EQ(auth_.LoadToken().Err().Message(), "token info is empty");
    EXPECT_EQ(auth_.GetValidToken().Err().Message(), "token info is empty");
    ::unlink(path().c_str());
    // ClearToken still reports success when the file is gone.
    EXPECT_FALSE(auth_.ClearToken().Failed());  // nothing to clear is no error
    // A later login starts a new set.
    ASSERT_FALSE(auth_.UpsertAiotToken(token("gw", "gr", 30min)).Failed());
    // The new set holds only the AIoT entry; no CMS entry is carried over from before logout.
    EXPECT_FALSE(stored().contains("auth"));
}

TEST_F(Auth, ValidTokensAreRefreshedShortlyBeforeTheyExpire) {
    ASSERT_FALSE(auth_.UpsertAuthToken(token("fresh", "r0", 20min)).Failed());
    // Twenty minutes left is outside the refresh window, so the stored token is returned and no
    // request is made.
    EXPECT_EQ(*auth_.GetValidToken(), "fresh");
    EXPECT_TRUE(fake_.Requests().empty());

    // Three minutes left: refreshed at the auth address and saved.
    fake_.ScriptRefresh({{200, FakeAuthService::TokenReply("renewed", "r1", 500)}});
    // Three minutes left falls inside the refresh window, so the next GetValidToken calls the
    // scripted refresh.
    ASSERT_FALSE(auth_.UpsertAuthToken(token("old", "r0", 3min)).Failed());
    EXPECT_EQ(*auth_.GetValidToken(), "renewed");
    auto reqs = fake_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/api/v1/token/refresh");
    // Refresh requests carry a fixed user agent, checked here on the fake's record.
    EXPECT_EQ(reqs[0].userAgent, "tarnel-cli/1.0");
    // The body holds the stored refresh token and nothing else.
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body), nlohmann::json({{"refresh_token", "r0"}}));
    // The refresh token that came back replaces the stored one, so the next refresh uses it.
    EXPECT_EQ(stored()["auth"]["refresh_token"], "r1");

    // A failed refresh keeps (and returns) the old token.
    fake_.ScriptRefresh({{503, "busy"}});
    ASSERT_FALSE(auth_.UpsertAuthToken(token("old", "r0", 3min)).Failed());
    std::string before = drovik_test::readAll(path());
    // On a 503 reply, GetValidToken falls back to the old token, which has not yet expired.
    EXPECT_EQ(*auth_.GetValidToken(), "old");
    // The file is unchanged byte for byte, so a failed refresh never rewrites it.
    EXPECT_EQ(drovik_test::readAll(path()), before);

    // An expired token is never refreshed.
    size_t calls = fake_.Requests().size();
    // The token expired one second ago, so no refresh is tried and the user must log in again.
    ASSERT_FALSE(auth_.UpsertAuthToken(token("gone", "r0", -1s)).Failed());
    EXPECT_EQ(auth_.GetValidToken().Err().Message(), "token expired, please login again");
    // The request count is unchanged, so no refresh request reached the fake.
    EXPECT_EQ(fake_.Requests().size(), calls);

    // A refresh answered with "data": null stores empty texts, as the service sent them.
    fake_.ScriptRefresh({{200, R"({"code":200,"data":null})"}});
    // Two minutes left triggers a refresh whose reply has code 200 but a null data field.
    ASSERT_FALSE(auth_.UpsertAuthToken(token("old", "r0", 2min)).Failed());
    // The empty access token is returned and saved as it came, not replaced by the old one.
    EXPECT_EQ(*auth_.GetValidToken(), "");
    EXPECT_EQ(stored()["auth"]["access_token"], "");
}

TEST_F(Auth, ARefreshedTokenThatWouldAddHeadersIsRefused) {
    // The doubled backslashes put JSON escapes into each reply, so after parsing the access or
    // refresh token holds a real CR, LF, CR LF pair or NUL. Every such token is refused:
    // GetValidToken returns the old one and the file stays unchanged.
    for (const std::string& reply : {FakeAuthService::TokenReply("a\\r\\nX-Injected: 1", "r1"),
                                     FakeAuthService::TokenReply("a\\rX-Injected: 1", "r1"),
                                     FakeAuthService::TokenReply("a\\nX-Injected: 1", "r1"),
                                     FakeAuthService::TokenReply("a", "r\\u0000")}) {
        fake_.ScriptRefresh({{200, reply}});
        ASSERT_FALSE(auth_.UpsertAuthToken(token("old", "r0", 3min)).Failed());
        std::string before = drovik_test::readAll(path());
        EXPECT_EQ(*auth_.GetValidToken(), "old") << reply;
        EXPECT_EQ(drovik_test::readAll(path()), before);
    }
}

TEST_F(Auth, AiotTokensRefreshAtTheGatewayAndKeepTheAuthEntry) {
    // With no file at all, the AIoT lookup gives the same not-found message as the CMS one.
    EXPECT_EQ(auth_.GetValidAiotToken().Err().Message(), "authentication info not found, please login first");
    ASSERT_FALSE(auth_.UpsertAuthToken(token("cms", "cr", 30min)).Failed());
    // A set holding only the auth entry gives the AIoT-specific not-logged-in message.
    EXPECT_EQ(auth_.GetValidAiotToken().Err().Message(),
              "未登录 AIoT：请先执行 tarnel login aiot（并配置 aiot.address）");
    ASSERT_FALSE(auth_.UpsertAiotToken(token("gw", "gr", -1s)).Failed());
    // An expired AIoT token gets its own message, and no refresh is tried.
    EXPECT_EQ(auth_.GetValidAiotToken().Err().Message(), "AIoT token 已过期，请重新执行 tarnel login aiot");

    fake_.ScriptRefresh({{200, FakeAuthService::TokenReply("gw2", "gr2")}});
    // Four minutes left falls inside the refresh window, as three minutes does for the CMS token.
    ASSERT_FALSE(auth_.UpsertAiotToken(token("gw", "gr", 4min)).Failed());
    EXPECT_EQ(*auth_.GetValidAiotToken(), "gw2");
    auto set = stored();
    EXPECT_EQ(set["aiot"]["access_token"], "gw2");
    // Saving the refreshed AIoT entry leaves the auth entry as it was.
    EXPECT_EQ(set["auth"]["access_token"], "cms");

    fake_.ScriptRefresh({{500, "{}"}});
    ASSERT_FALSE(auth_.UpsertAiotToken(token("gw", "gr", 4min)).Failed());
    // After a 500 reply the old AIoT token stays in use.
    EXPECT_EQ(*auth_.GetValidAiotToken(), "gw");
}

TEST(TokenJson, RFC3339Times) {
    struct Case {
        const char* text;
        int64_t unixNanos;
        int32_t offset;
    };
    // The +08:00 case is 06:50:45.5 UTC. The -05:30 case, at 06:50:45 local time, is 12:20:45 UTC,
    // which is 19800 seconds later; its offset is kept as -19800.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0, 0},
        {"2026-08-27T14:50:45.5+08:00", 1787813445500000000, 8 * 3600},
        {"2026-08-27T06:50:45.123456789-05:30", 1787833245123456789, -(5 * 3600 + 1800)},
        {"2024-02-29T23:59:59.000000001Z", 1709251199000000001, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = auth::ParseRFC3339(c.text);
        ASSERT_TRUE(t.Ok()) << t.Err().Message();
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t->when.time_since_epoch()).count(),
                  c.unixNanos);
        EXPECT_EQ(t->utcOffsetSeconds, c.offset);
        // Formatting must give back the input text. So the fraction loses trailing zeros (.5 for
        // 500 ms) but keeps leading ones (.000000001), and a zero offset is written as Z.
        EXPECT_EQ(auth::FormatRFC3339(*t), c.text);
    }
    // Rejected inputs: empty or free text, an impossible day of the month, a space instead of T, a
    // missing offset, a dot with no digits, and an offset without its colon.
    for (const char* bad : {"", "tomorrow", "2026-02-30T00:00:00Z", "2026-08-27 14:50:45Z",
                            "2026-08-27T14:50:45", "2026-08-27T14:50:45.Z", "2026-08-27T14:50:45+0800"})
        EXPECT_FALSE(auth::ParseRFC3339(bad).Ok()) << bad;
    // Go's zero time, as an old file may hold it, is clamped rather than wrapped.
    auto zero = auth::ParseRFC3339("0001-01-01T00:00:00Z");
    ASSERT_TRUE(zero.Ok());
    // Year 1 lies beyond the range this clock's time_point can hold, so the parser gives the
    // smallest time_point.
    EXPECT_EQ(zero->when, Clock::time_point::min());
}

}  // namespace
namespace {

// readCredentials with `input` on a pipe; the prompts it printed are appended to `prompts`.
errs::Result<auth::Credentials> readFrom(const std::string& flag, const std::string& input,
                                         std::string& prompts) {
    // The input is written whole before reading starts, so it must fit in the pipe's buffer; the
    // short inputs used here do.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    std::ostringstream out;
    // readCredentials reads from the descriptor. Closing the write end beforehand gives it EOF
    // once the piped input is used up.
    auto got = auth::readCredentials(flag, fds[0], out);
    ::close(fds[0]);
    // Prompts are handed back separately because readCredentials writes them to the stream it is
    // given.
    prompts = out.str();
    return got;
}

TEST(Credentials, FromTheEnvironmentTheFlagOrStandardInput) {
    struct Case {
        const char* name;
        const char* envAccount;
        const char* envPassword;
        std::string flag, input;
        std::string account, password, prompts, error;
    };
    // When both variables are set, the flag and standard input are ignored and the password keeps
    // its spaces. A piped password or account is trimmed, CR LF counts as one line break, and a
    // password of spaces from the environment counts as empty.
    const Case cases[] = {
        {"environment only", "env-user", " env pw ", "flag-user", "", "env-user", " env pw ", "", ""},
        {"password piped, trimmed", "env-user", nullptr, "", "  piped pw \n", "env-user", "piped pw",
         "Password: ", ""},
        {"flag account", nullptr, nullptr, "flag-user", "pw\n", "flag-user", "pw", "Password: ", ""},
        {"both piped", nullptr, nullptr, "", " bob \npw\r\n", "bob", "pw", "ACCOUNT: Password: ", ""},
        {"last line without a break", nullptr, nullptr, "", "bob\npw", "bob", "pw",
         "ACCOUNT: Password: ", ""},
        {"no password line", nullptr, nullptr, "", "bob\n", "", "", "", "failed to read password: EOF"},
        {"nothing piped", nullptr, nullptr, "", "", "", "", "", "failed to read account: EOF"},
        {"blank lines", nullptr, nullptr, "", "\n \n", "", "", "", "account or password cannot be empty"},
        {"blank password", "u", "  ", "", "", "", "", "", "account or password cannot be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null value means the case runs without that variable.
        drovik_test::ScopedEnv account("TARNEL_ACCOUNT", c.envAccount),
            password("TARNEL_PASSWORD", c.envPassword);
        std::string prompts;
        auto got = readFrom(c.flag, c.input, prompts);
        // Failing cases skip the prompt check, so only the successful cases pin the exact prompts.
        if (!c.error.empty()) {
            EXPECT_EQ(got.Err().Message(), c.error);
            continue;
        }
        ASSERT_TRUE(got.Ok()) << got.Err().Message();
        EXPECT_EQ(got->account, c.account);
        // Credentials hold the digest, never the password, so the expected password is hashed the
        // same way before comparing.
        EXPECT_EQ(got->passwordDigest, md5(c.password));
        EXPECT_EQ(prompts, c.prompts);
    }
}

}  // namespace
}  // namespace auth_test
