// End-to-end logins: the built tarnel against a loopback fake of the authentication service, with
// credentials from the environment, from piped standard input and typed on a pseudo-terminal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/adapter/auth/auth_manager.h"
#include "internal/platform/platform.h"
#include "support/fake_auth_service.h"
#include "support/tarnel_sandbox.h"
#include "support/temp_dir.h"

namespace login_test {

namespace login_e2e_test {
namespace {

using drovik_test::FakeAuthService;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The path as tarnel sees it inside the sandbox; every check made from the host side goes through
// box_.host_path to reach the same file.
const char* kTokenFile = "/opt/quorvi/vmx/tarnel/token.json.enc";
// A distinctive value, so a search of request bodies, the raw token file and the log can only
// match a copy of the plaintext; the login request itself must carry only its MD5 string.
const char* kPassword = "hunter2-secret";

// Each test gets a fresh fake service and sandbox. Members are built in declaration order, so
// fake_ exists (and has its url) before box_, and box_ is torn down first.
class TarnelLogin : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tarnel_test::sandbox::usable()) GTEST_SKIP() << "needs root and unshare -m";
        // Both the auth and the AIoT addresses point at the same fake, so every login of either
        // service shows up in fake_.Requests(). The ragCms address is never contacted; a
        // tarnel-cms login reports it as its server_address.
        box_.write_config(
            "log:\n    filePath: /opt/quorvi/vmx/tarnel/logs/tarnel.log\n"
            "auth:\n    address: " +
            fake_.url() +
            "/\n"
            "ragCms:\n    address: http://cms.example\n"
            "aiot:\n    address: " +
            fake_.url() + "\n");
    }

    // Runs tarnel with `env` added and standard input from `input` (empty: nothing to read).
    tarnel_test::run_result run(const std::vector<std::string>& args,
                                std::map<std::string, std::string> env = {}, const std::string& input = "") {
        tarnel_test::input_pipe in(input);
        tarnel_test::run_options opts;
        opts.env = std::move(env);
        // emplace leaves a key the caller already passed untouched, so these only supply empty
        // credentials when the test gave none, which makes tarnel prompt on standard input.
        opts.env.emplace("TARNEL_ACCOUNT", "");
        opts.env.emplace("TARNEL_PASSWORD", "");
        opts.stdin_fd = in.fd();
        return box_.run(args, opts);
    }

    // The token file as the manager wrote it, deciphered.
    nlohmann::json storedTokens() {
        auto raw = drovik_test::readAll(box_.host_path(kTokenFile));
        // Uses the same key function as the manager, so this reads exactly what tarnel wrote.
        // parse throws if the plaintext is not JSON, which fails the test.
        return nlohmann::json::parse(*platform::DecryptAES(raw, auth::TokenFileKey()));
    }

    FakeAuthService fake_;
    tarnel_test::sandbox box_;
};

TEST_F(TarnelLogin, LoginStatusAndLogout) {
    // Before any login, the status command still exits 0 and only prints the not-logged-in text
    // and the hint to log in.
    auto st = run({"login_status"});
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(st.out, " 未登录或无法读取本地凭证\n请运行 tarnel login tarnel-cms 登录\n");

    // TZ uses POSIX syntax, where CST-8 means eight hours ahead of UTC; the expiry stored by this
    // login must therefore carry +08:00, as checked below.
    auto in = run({"login", "tarnel-cms"},
                  {{"TARNEL_ACCOUNT", "alice"}, {"TARNEL_PASSWORD", kPassword}, {"TZ", "CST-8"}});
    ASSERT_EQ(in.code, 0) << in.err;
    EXPECT_EQ(in.out, "认证服务登录成功\n本地登录信息已保存。\n");
    auto reqs = fake_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    auto body = nlohmann::json::parse(reqs[0].body);
    EXPECT_EQ(body["account"], "alice");
    EXPECT_EQ(body["password"], *platform::Md5Str(kPassword));
    EXPECT_EQ(body["server_address"], "http://cms.example");
    // The plaintext password must appear nowhere in the body, not only be absent from the password
    // field.
    EXPECT_EQ(reqs[0].body.find(kPassword), std::string::npos);

    // Private and enciphered.
    struct stat sb {};
    ASSERT_EQ(::stat(box_.host_path(kTokenFile).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    // The access token text must not be readable in the raw file, which shows that the file is
    // enciphered rather than plain JSON.
    EXPECT_EQ(drovik_test::readAll(box_.host_path(kTokenFile)).find("access-1"), std::string::npos);
    std::string expires = storedTokens()["auth"]["expires_at"];
    EXPECT_THAT(expires, MatchesRegex(R"(.*\+08:00)"));
    std::string log = drovik_test::readAll(box_.host_path("/opt/quorvi/vmx/tarnel/logs/tarnel.log"));
    EXPECT_THAT(log, HasSubstr("login succeeded"));
    EXPECT_EQ(log.find("access-1"), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);

    // Shown in the zone it was stored with, whatever the reader's zone.
    st = run({"login_status"}, {{"TZ", "UTC"}});
    EXPECT_EQ(st.code, 0);
    std::string when = expires.substr(0, 10) + " " + expires.substr(11, 8);
    EXPECT_THAT(st.out, StartsWith(" 已登录（认证服务）\n Token 过期时间: " + when + "\n"));
    // Two neighbouring minute values are accepted, so a minute boundary crossed between the login
    // and this status run does not fail the test.
    EXPECT_THAT(st.out, ::testing::AnyOf(::testing::EndsWith(" Token 剩余有效期约 29m0s\n"),
                                         ::testing::EndsWith(" Token 剩余有效期约 30m0s\n")));

    auto out = run({"logout"});
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.out, "Logged out successfully\n");
    st = run({"login_status"});
    EXPECT_EQ(st.out, " 未登录或无法读取本地凭证\n请运行 tarnel login tarnel-cms 登录\n");
}

TEST_F(TarnelLogin, RefusedLoginsAndPipedCredentials) {
    // The HTTP status is 200 but the body carries a refusing code, so the refusal must come from
    // the application-level code.
    fake_.ScriptLogin({{200, R"({"code":4001,"message":"bad password"})"}});
    auto bad = run({"login", "tarnel-cms"}, {{"TARNEL_ACCOUNT", "alice"}, {"TARNEL_PASSWORD", "wrong"}});
    EXPECT_EQ(bad.code, 1);
    EXPECT_THAT(bad.err,
                StartsWith("Error: 登录失败: failed to user login, code: 4001, message: bad password\n"
                           "Usage:\n  tarnel login tarnel-cms [flags]\n"));
    // A refused login must not create the token file.
    EXPECT_FALSE(std::filesystem::exists(box_.host_path(kTokenFile)));
    // The peer's line breaks and tabs are shown inside the one "Error:" line, not obeyed.
    fake_.ScriptLogin({{200, R"({"code":4001,"message":"bad\npassword\tagain"})"}});
    bad = run({"login", "tarnel-cms"}, {{"TARNEL_ACCOUNT", "alice"}, {"TARNEL_PASSWORD", "wrong"}});
    EXPECT_EQ(bad.code, 1);
    // Each control character becomes a \xNN escape, for example a newline becomes \x0a and a tab
    // \x09, so the message stays on one line.
    EXPECT_THAT(bad.err, StartsWith("Error: 登录失败: failed to user login, code: 4001, message: "
                                    "bad\\x0apassword\\x09again\nUsage:\n"));

    // Account and password on standard input, one line each; the AIoT login keeps the other entry.
    fake_.ScriptLogin({{200, FakeAuthService::TokenReply("cms-token", "r1")},
                       {200, FakeAuthService::TokenReply("gw-token", "r2")}});
    auto cms = run({"login", "tarnel-cms"}, {}, "bob\n" + std::string(kPassword) + "\n");
    ASSERT_EQ(cms.code, 0) << cms.err;
    // The prompts end without a newline, so they run together on standard output ahead of the
    // success lines.
    EXPECT_EQ(cms.out, "ACCOUNT: Password: 认证服务登录成功\n本地登录信息已保存。\n");
    auto gw = run({"login", "aiot", "--account", "carol"}, {}, std::string(kPassword) + "\n");
    ASSERT_EQ(gw.code, 0) << gw.err;
    EXPECT_EQ(gw.out, "Password: AIoT 登录成功\n本地登录信息已保存。\n");
    auto reqs = fake_.Requests();
    // Two refused logins and two accepted ones: the fake records refused requests too, which is
    // why the accepted ones are at indexes 2 and 3.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(nlohmann::json::parse(reqs[2].body)["account"], "bob");
    EXPECT_EQ(nlohmann::json::parse(reqs[3].body)["account"], "carol");
    // An AIoT login reports the AIoT address, which is fake_.url() without the trailing slash used
    // in the auth address.
    EXPECT_EQ(nlohmann::json::parse(reqs[3].body)["server_address"], fake_.url());
    auto tokens = storedTokens();
    EXPECT_EQ(tokens["auth"]["access_token"], "cms-token");
    EXPECT_EQ(tokens["aiot"]["access_token"], "gw-token");

    // Empty input gives an immediate end of file, so reading the account fails before any request
    // is sent.
    auto none = run({"login", "tarnel-cms"}, {}, "");
    EXPECT_EQ(none.code, 1);
    EXPECT_THAT(none.err, StartsWith("Error: failed to read account: EOF\n"));
}

// Logins of both services at once, released together by the fake, with tokens of different lengths: the
// file must stay readable and keep one entry of each service, round after round.
TEST_F(TarnelLogin, ConcurrentLoginsKeepBothEntries) {
    constexpr int kRounds = 10;
    constexpr int kPerService = 3;
    std::vector<FakeAuthService::Reply> replies;
    // One reply per login: 10 rounds × 2 services × 3 logins = 60. Token lengths vary with i*37 %
    // 900 (for i = 3 that is 111 'x's, for i = 25 it is 925 % 900 = 25), so two writes of
    // different sizes that interleaved would leave the file unreadable.
    for (int i = 0; i < kRounds * 2 * kPerService; ++i)
        replies.push_back(
            {200, FakeAuthService::TokenReply("t" + std::to_string(i) + std::string(i * 37 % 900, 'x'),
                                              "r" + std::to_string(i))});
    fake_.ScriptLogin(replies);
    // 2 * kPerService is every login of one round, so all six replies are released together and
    // the six writers race.
    fake_.HoldLogins(2 * kPerService);
    tarnel_test::run_options opts;
    opts.env = {{"TARNEL_ACCOUNT", "alice"}, {"TARNEL_PASSWORD", kPassword}};
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Starting each round without the file means both entries must come from this round's
        // concurrent logins.
        std::filesystem::remove(box_.host_path(kTokenFile));
        std::vector<std::unique_ptr<drovik_test::child_process>> runs;
        for (int i = 0; i < kPerService; ++i) {
            runs.push_back(box_.start({"login", "tarnel-cms"}, opts));
            runs.push_back(box_.start({"login", "aiot"}, opts));
        }
        for (auto& r : runs) EXPECT_EQ(r->wait_exit(std::chrono::seconds(30)), 0) << r->err();
        auto raw = drovik_test::readAll(box_.host_path(kTokenFile));
        auto plain = platform::DecryptAES(raw, auth::TokenFileKey());
        ASSERT_TRUE(plain.Ok());
        // Parses without exceptions, so an unreadable result fails the assertion below with the
        // plaintext shown.
        auto tokens = nlohmann::json::parse(*plain, nullptr, /*allow_exceptions=*/false);
        ASSERT_TRUE(tokens.is_object()) << "unreadable token file: " << *plain;
        EXPECT_TRUE(tokens.contains("auth")) << *plain;
        EXPECT_TRUE(tokens.contains("aiot")) << *plain;
        struct stat sb {};
        ASSERT_EQ(::stat(box_.host_path(kTokenFile).c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0600u);
    }
    // After all rounds, only these three entries may remain; any extra name would be a temporary
    // file that was written and never renamed or removed.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(box_.host_path("/opt/quorvi/vmx/tarnel")))
        names.push_back(e.path().filename());
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("configs", "logs", "token.json.enc"))
        << "a temporary file was left";
}

// tarnel with its standard input on a pseudo-terminal, asked only for the password.
class OnTerminal {
  public:
    OnTerminal(tarnel_test::sandbox& box) {
        // openpty gives a terminal pair: the child reads the slave as its standard input, and the
        // test types into and reads back from the master.
        EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        tarnel_test::run_options opts;
        // The account comes from the environment, so the only thing read from the terminal is the
        // password.
        opts.env = {{"TARNEL_ACCOUNT", "dave"}, {"TARNEL_PASSWORD", ""}};
        opts.stdin_fd = slave_;
        child_ = box.start({"login", "tarnel-cms"}, opts);
    }
    ~OnTerminal() {
        ::close(master_);
        ::close(slave_);
    }

    // Waits (bounded) until the terminal's echo flag is `on`.
    bool waitForEcho(bool on) {
        // 3000 polls of 10 ms bound the wait at about 30 seconds.
        for (int i = 0; i < 3000; ++i) {
            termios t{};
            // The echo flag lives on the terminal, so the slave's termios shows whether tarnel has
            // turned echo off while reading the password.
            if (::tcgetattr(slave_, &t) == 0 && ((t.c_lflag & ECHO) != 0) == on) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void type(const std::string& text) {
        // Bytes written to the master arrive at the child as if typed at the terminal.
        ASSERT_EQ(::write(master_, text.data(), text.size()), (ssize_t)text.size());
    }
    // What the terminal has shown back so far.
    std::string echoed() {
        std::string out;
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
        char buf[256];
        for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    drovik_test::child_process& child() { return *child_; }

  private:
    // Both stay -1 if openpty fails, and the destructor then closes -1.
    int master_ = -1, slave_ = -1;
    std::unique_ptr<drovik_test::child_process> child_;
};

TEST_F(TarnelLogin, ThePasswordIsNotEchoedAndEchoComesBackOnASignal) {
    {
        OnTerminal term(box_);
        // Typing before echo is off would let the terminal show the password, so the test waits
        // for tarnel to disable echo first.
        ASSERT_TRUE(term.waitForEcho(false));
        term.type(std::string(kPassword) + "\n");
        EXPECT_EQ(term.child().wait_exit(std::chrono::seconds(30)), 0) << term.child().err();
        // The newline after the prompt comes from tarnel's own output, since the typed newline
        // went to the terminal with echo off.
        EXPECT_EQ(term.child().out(), "Password: \n认证服务登录成功\n本地登录信息已保存。\n");
        EXPECT_EQ(term.echoed().find(kPassword), std::string::npos);
        // Echo must be back on once tarnel has exited, so the terminal is left usable.
        EXPECT_TRUE(term.waitForEcho(true));
        auto reqs = fake_.Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["password"], *platform::Md5Str(kPassword));
    }
    // A signal that arrives while the password prompt waits must still restore echo before tarnel
    // exits.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        OnTerminal term(box_);
        ASSERT_TRUE(term.waitForEcho(false));
        term.child().send_signal(sig);
        // The exit status follows the 128 + signal convention, for example 130 for SIGINT and 143
        // for SIGTERM.
        EXPECT_EQ(term.child().wait_exit(std::chrono::seconds(30)), 128 + sig);
        EXPECT_TRUE(term.waitForEcho(true));
    }
}

}  // namespace
}  // namespace login_e2e_test

}  // namespace login_test
