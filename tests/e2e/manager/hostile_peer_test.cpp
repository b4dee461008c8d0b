// End to end: the built tarnel against loopback peers that misbehave: replies that inflate without end,
// refused downloads with endless bodies, peers that accept and never answer or stop mid-body, tokens that
// would add request headers, declared lengths that do not fit or are not met, and terse status lines.
#include "support/hostile_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/adapter/auth/auth_manager.h"
#include "support/child_process.h"
#include "support/fake_auth_service.h"
#include "support/process_gone.h"
#include "support/self_signed_tls.h"
#include "support/tarnel_sandbox.h"
#include "support/temp_dir.h"

namespace hostile_peer_test {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Peer = drovik_test::hostile_peer;
namespace fs = std::filesystem;

// The content server's package list, the hub's model list and the hub's download route. kBound is
// the error text for a body past 4194304 bytes (4 << 20), the same bound the JSON tests below stay
// under with ASSERT_LT(reply.size(), 4u << 20).
const std::string kPkgList = "/api/v1/file/pkg/list";
const std::string kHubList = "/api/v1/model/cli/list";
const std::string kHubDownload = "/api/v1/performance-reference/mms/cli/download";
const std::string kBound = "response body exceeds 4194304 bytes";

// Wraps `data` in the content server's reply shape: code 200, message "success" and the data
// field.
std::string envelope(const nlohmann::json& data) {
    return nlohmann::json{{"code", 200}, {"message", "success"}, {"data", data}}.dump();
}

// Every route of the content server, the hub and the authentication service lands on one peer (or on the
// fake authentication service); each test scripts the peer's answers.
class HostilePeers : public ::testing::Test {
  protected:
    // Both ragCms and aiot point at the one peer, and auth points at the fake service. The API
    // health port is a free loopback port that nothing listens on unless a test writes another
    // config.
    void SetUp() override {
        if (!tarnel_test::sandbox::usable()) GTEST_SKIP() << "needs root and unshare";
        // The port is quoted so the YAML holds it as a string.
        box_.write_config(
            "log:\n    filePath: /opt/quorvi/vmx/tarnel/logs/tarnel.log\nragCms:\n    address: " +
            peer_.url() + "\naiot:\n    address: " + peer_.url() + "\nauth:\n    address: " + auth_.url() +
            "\napi:\n    host: 127.0.0.1\n    linuxServerPort: \"" + std::to_string(healthPort_) +
            "\"\nsystem:\n    quorviType: linux\n");
        box_.write_file("/opt/quorvi/app/zyn-rag/zyn-rag.sh", "#!/bin/sh\n", 0755);
    }

    // The peer's answer to a request for `path` (any query); other paths get a 404.
    void on(const std::string& path, Peer::handler h) {
        // routes_ is read by the peer's handler on its own side while the test thread adds routes,
        // so both go through mu_. A later on() for the same path replaces the earlier handler.
        std::lock_guard<std::mutex> lock(mu_);
        routes_[path] = std::move(h);
    }
    // The package list names the package "open" at `path` of the peer.
    void listPackage(const std::string& path) {
        // The single entry's url is on this same peer, so the install's archive download comes
        // back here and the test scripts it with another on().
        on(kPkgList, [this, path](Peer::conn& c) {
            c.reply("200 OK", envelope({{{"name", "open"}, {"url", peer_.url(path)}}}));
        });
    }

    // TMPDIR points at tmp_, so a test can check with fs::is_empty(tmp_.path()) that a run left no
    // temporary folder behind.
    tarnel_test::run_options withTmp(std::chrono::seconds deadline = std::chrono::seconds(60)) {
        tarnel_test::run_options opts;
        opts.env = {{"TMPDIR", tmp_.path()}};
        opts.deadline = deadline;
        return opts;
    }

    // Asserts success, so a test that calls this stops at the first failed login.
    void loginAiot() {
        tarnel_test::run_options opts;
        opts.env = {{"TARNEL_ACCOUNT", "eve"}, {"TARNEL_PASSWORD", "secret"}};
        auto r = box_.run({"login", "aiot"}, opts);
        ASSERT_EQ(r.code, 0) << r.err;
    }

    // The hub's download reply points at `url`.
    void hubServes(const std::string& url) {
        // exit_code 0 and the message "ready\n" are what the download command prints before its
        // own line, as the stall test checks with EndsWith("ready\nDownload complete: ...").
        on(kHubDownload, [url](Peer::conn& c) {
            c.reply("200 OK",
                    nlohmann::json{
                        {"code", 200}, {"exit_code", 0}, {"message", "ready\n"}, {"data", {{"url", url}}}}
                        .dump());
        });
    }

    // Members are built in declaration order and destroyed in reverse. peer_ comes last, so mu_
    // and routes_ exist before its handler can run and outlive it on teardown.
    tarnel_test::sandbox box_;
    drovik_test::TempDir tmp_;
    drovik_test::FakeAuthService auth_;
    // Nothing listens here, so a status check against this port finds no server.
    int healthPort_ = drovik_test::free_loopback_port();
    std::mutex mu_;
    std::map<std::string, Peer::handler> routes_;
    // Looks up the handler under the lock and copies it out, then calls it after the lock is
    // released. A handler that holds its connection therefore never blocks other lookups or the
    // test's on().
    Peer peer_{[this](Peer::conn& c) {
        Peer::handler h;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The query is cut off before the lookup: "/api/v1/rag/list/all?page=1" finds
            // "/api/v1/rag/list/all". With no '?', find gives npos and substr keeps the whole
            // target.
            auto it = routes_.find(c.target().substr(0, c.target().find('?')));
            if (it != routes_.end()) h = it->second;
        }
        if (h) {
            h(c);
        } else {
            c.reply("404 Not Found", "no route");
        }
    }};
};

// The same bodies go to three list routes and, below, to the login: the gzip bomb inflates to 64
// << 20 = 67108864 bytes, and the plain reply of 5 << 20 = 5242880 bytes is already past the
// 4194304-byte bound. So the cap must apply to the decoded text, not only to the bytes on the
// wire.
TEST_F(HostilePeers, JsonRepliesAreBoundedAfterTheirDecoding) {
    // 64 MiB of JSON text, sent as about 64 KiB of gzip; and 5 MiB sent as it is.
    static const std::string bomb = Peer::gzipBomb(R"({"code":200,"message":")", 64 << 20, 'a', R"("})");
    const std::string plain = R"({"code":200,"message":")" + std::string(5 << 20, 'a') + R"("})";
    for (bool gzip : {true, false}) {
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        auto answer = [&](Peer::conn& c) {
            c.reply("200 OK", gzip ? bomb : plain, gzip ? "Content-Encoding: gzip\r\n" : "");
        };
        for (const std::string& route :
             {std::string("/api/v1/model/list/all"), kHubList, std::string("/api/v1/rag/list/all")})
            on(route, answer);
        struct Case {
            std::vector<std::string> args;
            std::string err;
        };
        // The hub command words its error differently from the content server's and ends it with a
        // newline.
        const Case cases[] = {
            {{"remote-list", "api"}, "failed to read response body: " + kBound},
            {{"trovella", "list"}, "读取响应失败: " + kBound + "\n"},
            {{"remote-list", "rag"}, "failed to read response body: " + kBound},
        };
        for (const Case& c : cases) {
            auto r = box_.run(c.args);
            EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.args[1] << ": " << r.err;
            EXPECT_THAT(r.err, HasSubstr(c.err));
        }
    }
    // The login reply is bounded the same way.
    drovik_test::FakeAuthService::Reply big{200, plain};
    auth_.ScriptLogin({big});
    tarnel_test::run_options opts;
    opts.env = {{"TARNEL_ACCOUNT", "eve"}, {"TARNEL_PASSWORD", "secret"}};
    auto login = box_.run({"login", "tarnel-cms"}, opts);
    EXPECT_EQ(login.code, 1);
    EXPECT_THAT(login.err, HasSubstr("failed to read login response: " + kBound));
}

// Before: each new member of an object was looked up among all the earlier ones, so a reply of 300,000
// members within the size bound held the manager for minutes.
TEST_F(HostilePeers, JsonObjectsOfTooManyMembersAreRefused) {
    // 300,000 members of the form "k000123":1 take 11 bytes for the first and 12 for each later
    // one, 3,599,999 bytes in all. That stays under the size bound, so only the member limit of
    // 10000 can refuse it.
    std::string members;
    char member[32];
    for (int i = 0; i < 300000; ++i) {
        // %06d gives each key a fixed width and a distinct number, so the size above is exact and
        // no key repeats.
        snprintf(member, sizeof(member), "%s\"k%06d\":1", i > 0 ? "," : "", i);
        members += member;
    }
    const std::string reply = R"({"code":200,"data":{)" + members + "}}";
    ASSERT_LT(reply.size(), 4u << 20);
    on("/api/v1/model/list/all", [&](Peer::conn& c) { c.reply("200 OK", reply); });
    auto r = box_.run({"remote-list", "api"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("JSON object with more than 10000 members"));
}

// One million "{}" joined by commas make 2,999,999 bytes, under the size bound but far past the
// 300000-value limit. The 20 s deadline makes a slow parse fail the test.
TEST_F(HostilePeers, JsonDocumentsOfTooManyValuesAreRefused) {
    // 3 MB of empty objects would take hundreds of MB once parsed.
    std::string items;
    for (int i = 0; i < 1000000; ++i) items += i > 0 ? ",{}" : "{}";
    const std::string reply = R"({"code":200,"data":[)" + items + "]}";
    ASSERT_LT(reply.size(), 4u << 20);
    on("/api/v1/model/list/all", [&](Peer::conn& c) { c.reply("200 OK", reply); });
    tarnel_test::run_options opts;
    opts.deadline = std::chrono::seconds(20);
    auto r = box_.run({"remote-list", "api"}, opts);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("JSON document with more than 300000 values"));
}

// The first run has no route for the archive, so the peer's 404 is the failure being checked.
TEST_F(HostilePeers, ARefusedDownloadReadsOnlyTheStartOfItsBody) {
    // The save path is shown after a failed download too.
    listPackage("/files/zyn-openai-api.tar.gz");
    auto missing = box_.run({"install", "api"}, withTmp());
    EXPECT_EQ(missing.code, 1);
    // The save path is printed on stdout under TMPDIR with the "tarnel-" prefix.
    EXPECT_THAT(missing.out, HasSubstr("\nsave path: " + tmp_.path() + "/tarnel-"));
    EXPECT_THAT(missing.err, HasSubstr("server return status code: 404"));

    // Error bodies without end: the install and the archive download stop at their start.
    on("/files/zyn-openai-api.tar.gz",
       [](Peer::conn& c) { Peer::endlessChunks(c, "500 Internal Server Error", std::string(4096, 'e')); });
    auto install = box_.run({"install", "api"}, withTmp());
    EXPECT_EQ(install.code, 1) << install.err;
    EXPECT_THAT(install.err, HasSubstr("server return status code: 500"));
    // stdout still ends with the archive's save path, and tmp_ is empty afterwards.
    EXPECT_THAT(install.out, EndsWith("/zyn-openai-api.tar.gz\n"));
    EXPECT_TRUE(fs::is_empty(tmp_.path()));

    on("/api/v1/rag/tesla", [](Peer::conn& c) {
        c.reply("200 OK",
                envelope({{"name", "tesla"}, {"embedding_model", "zelmot/bge"}, {"create_time", "t"}}));
    });
    // The knowledge base's details answer normally, so the pull reaches the download, which gets
    // an endless 404 body.
    on("/api/v1/rag/download",
       [](Peer::conn& c) { Peer::endlessChunks(c, "404 Not Found", std::string(4096, 'n')); });
    auto pull = box_.run({"pull", "rag", "tesla"}, withTmp());
    EXPECT_EQ(pull.code, 1) << pull.err;
    EXPECT_THAT(pull.err,
                HasSubstr("RAG server returned error status 404: download failed, status code: 404"));
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

// Three commands stall at once and each gives up after 60 s without a byte. A deadline of 200 s
// leaves room for that stall plus the hub's resumed download.
TEST_F(HostilePeers, StalledPeersEndAtTheStallLimit) {
    // Real limits: each stalled transfer ends after 60 s without a byte; the three run side by side.
    listPackage("/files/zyn-openai-api.tar.gz");
    on("/files/zyn-openai-api.tar.gz", [](Peer::conn& c) { c.hold(); });  // accepts, never answers
    on("/api/v1/rag/tesla", [](Peer::conn& c) {
        c.reply("200 OK",
                envelope({{"name", "tesla"}, {"embedding_model", "zelmot/bge"}, {"create_time", "t"}}));
    });
    on("/api/v1/rag/download", [](Peer::conn& c) {
        // Content-Length promises 1000 bytes but only 100 arrive before the peer holds.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'z'));
        c.hold();  // stops mid-body
    });
    const std::string content(200000, 'm');
    // Shared and atomic because the handler is copied into routes_ and may run on the peer's side.
    // Its first call is the stalled transfer; any later call is the resume.
    auto fileRequests = std::make_shared<std::atomic<int>>(0);
    on("/file/model.zip", [content, fileRequests](Peer::conn& c) {
        if ((*fileRequests)++ == 0) {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
                   content.substr(0, 50000));
            c.hold();
            return;
        }
        // The resume asks for bytes 50000 onward, and the 206 reply sends the remaining 150000 of
        // the 200000 bytes.
        EXPECT_EQ(c.header("Range"), "bytes=50000-");
        c.reply("206 Partial Content", content.substr(50000), "Content-Range: bytes 50000-199999/200000\r\n");
    });
    hubServes(peer_.url("/file/model.zip"));
    loginAiot();

    auto opts = withTmp(std::chrono::seconds(200));
    auto install = box_.start({"install", "api"}, opts);
    auto pull = box_.start({"pull", "rag", "tesla"}, opts);
    auto hub = box_.start({"trovella", "download", "--zelmot", "repo", "-d", "/opt/models"}, opts);
    const std::string stalled = "Operation too slow. Less than 1 bytes/sec transferred the last 60 seconds";

    EXPECT_EQ(install->wait_exit(opts.deadline), 1);
    EXPECT_THAT(install->err(), HasSubstr(stalled));
    EXPECT_THAT(install->err(), HasSubstr("failed to download API file"));
    EXPECT_EQ(pull->wait_exit(opts.deadline), 1);
    EXPECT_THAT(pull->err(), HasSubstr("RAG server returned error status 0: failed to copy file: "));
    EXPECT_THAT(pull->err(), HasSubstr(stalled));
    // Only the hub download succeeds, because it resumes after the stall instead of failing.
    ASSERT_EQ(hub->wait_exit(opts.deadline), 0) << hub->err();
    EXPECT_THAT(hub->out(), EndsWith("ready\nDownload complete: /opt/models/model.zip\n"));
    EXPECT_EQ(drovik_test::readAll(box_.host_path("/opt/models/model.zip")), content);
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

// The peer declares 1 MiB and sends 64 KiB, then waits up to 1200 × 50 ms = 60 s for `more`, so
// the partial file stays in tmp_ while the test sends its signal.
TEST_F(HostilePeers, ASignalEndingAnInstallRemovesItsTemporaryFolder) {
    listPackage("/files/zyn-openai-api.tar.gz");
    // Once `more` is set the peer sends another piece, whose progress line meets a closed output.
    auto more = std::make_shared<std::atomic<bool>>(false);
    on("/files/zyn-openai-api.tar.gz", [more](Peer::conn& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(65536, 'p'));
        for (int i = 0; i < 1200 && !*more; ++i) c.hold(std::chrono::milliseconds(50));
        if (*more) c.send(std::string(4096, 'q'));
        c.hold();
    });
    // SIGPIPE is the reader of its output gone (`| head -c 40`).
    for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        *more = false;
        tarnel_test::output_pipe head;
        auto opts = withTmp();
        opts.stdout_fd = head.fd();
        auto install = box_.start({"install", "api"}, opts);
        // Wait (bounded) until the partial package is in its folder.
        bool partial = false;
        // Polls up to 6000 × 10 ms = 60 s for a non-empty regular file under tmp_. The error_code
        // overloads keep a folder removed mid-walk from throwing.
        for (int i = 0; i < 6000 && !partial; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::error_code ec;
            for (fs::recursive_directory_iterator it(tmp_.path(), ec), end; !ec && it != end;
                 it.increment(ec))
                partial = partial || (it->is_regular_file(ec) && it->file_size(ec) > 0);
        }
        ASSERT_TRUE(partial);
        // For SIGPIPE the test closes the reader of tarnel's stdout and lets the peer send more.
        // The next progress line then writes into the closed pipe.
        if (sig == SIGPIPE) {
            head.close_reader();
            *more = true;
        } else {
            install->send_signal(sig);
        }
        // The expected code is 128 plus the signal number, so SIGTERM (15) gives 143.
        EXPECT_EQ(install->wait_exit(std::chrono::seconds(30)), 128 + sig);
        EXPECT_TRUE(fs::is_empty(tmp_.path()));
    }
}

// A signal that ends an install while the package tool runs ends the tool too, and removes the package.
TEST_F(HostilePeers, ASignalEndingAnInstallEndsItsPackageTool) {
    listPackage("/files/zyn-openai-api.tar.gz");
    on("/files/zyn-openai-api.tar.gz", [](Peer::conn& c) { c.reply("200 OK", std::string(1000, 'p')); });
    // The stub writes its pid to a new file and renames it into place, so the test never reads a
    // half-written pid. exec keeps that pid for the sleep that follows.
    box_.write_file("/usr/local/bin/zyn-pkg",
                    "#!/bin/sh\necho $$ > /opt/pkg.pid.new\n"
                    "mv /opt/pkg.pid.new /opt/pkg.pid\nexec sleep 60\n",
                    0755);
    const fs::path pidFile = box_.host_path("/opt/pkg.pid");
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        fs::remove(pidFile);
        auto install = box_.start({"install", "api"}, withTmp());
        // Waits up to 1200 × 50 ms = 60 s for the tool to start.
        for (int i = 0; i < 1200 && !fs::exists(pidFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(pidFile)) << install->err();
        pid_t tool = 0;
        std::ifstream(pidFile) >> tool;
        ASSERT_GT(tool, 0);
        install->send_signal(sig);
        EXPECT_EQ(install->wait_exit(std::chrono::seconds(30)), 128 + sig);
        // If the tool outlives the install, it is killed here so it does not run past the test.
        const bool gone = drovik_test::process_gone(tool, std::chrono::seconds(10));
        EXPECT_TRUE(gone);
        if (!gone) ::kill(tool, SIGKILL);
        EXPECT_TRUE(fs::is_empty(tmp_.path()));
    }
}

// The escapes sit in the JSON text, so the parsed access_token holds a real CR LF. The login must
// refuse it, as the expected error says.
TEST_F(HostilePeers, ATokenThatWouldAddHeadersIsRefusedAndNeverSent) {
    auth_.ScriptLogin({{200, drovik_test::FakeAuthService::TokenReply("a\\r\\nX-Injected: 1", "r")}});
    tarnel_test::run_options opts;
    opts.env = {{"TARNEL_ACCOUNT", "eve"}, {"TARNEL_PASSWORD", "secret"}};
    auto login = box_.run({"login", "aiot"}, opts);
    EXPECT_EQ(login.code, 1);
    EXPECT_THAT(login.err, HasSubstr("failed to unmarshal token info: access_token holds CR, LF or NUL"));

    // A token stored before such tokens were refused still never goes out.
    box_.write_file("/opt/quorvi/vmx/tarnel/.keep", "");
    // Writes the bad token straight through AuthManager at the host path, so the login's check is
    // not on its path.
    auth::AuthManager store(30, box_.host_path("/opt/quorvi/vmx/tarnel/token.json.enc"));
    domain::TokenInfo token{"a\r\nX-Injected: 1", "r",
                            std::chrono::system_clock::now() + std::chrono::hours(1)};
    ASSERT_FALSE(store.UpsertAiotToken(token).Failed());
    on(kHubList, [](Peer::conn& c) { c.reply("200 OK", R"({"message":"listed\n"})"); });
    auto list = box_.run({"trovella", "list"});
    EXPECT_EQ(list.code, 1);
    EXPECT_THAT(list.err, HasSubstr("invalid header field value for \"Authorization\""));
    // No request head the peer received may carry the injected header.
    for (const auto& head : peer_.heads()) EXPECT_THAT(head, ::testing::Not(HasSubstr("X-Injected")));
}

// An access token goes out as "Authorization: Bearer <token>\r\n", and a line of more than 8 KiB is more
// than servers take (ours answers 431): a longer token is refused at the login and the stored one kept.
TEST_F(HostilePeers, ATokenTooLongForAHeaderLineIsRefusedAndTheStoredOneKept) {
    // The fixed part "Authorization: Bearer \r\n" takes 24 bytes, so most = 8168. The cases are
    // 8168 (fits), 8169 (one too many) and 3 MiB.
    const size_t most = 8192 - std::string("Authorization: Bearer \r\n").size();
    on(kHubList, [](Peer::conn& c) { c.reply("200 OK", R"({"message":"listed\n"})"); });
    auth::AuthManager store(30, box_.host_path("/opt/quorvi/vmx/tarnel/token.json.enc"));
    struct Case {
        size_t size;
        bool stored;
    };
    for (const Case& c : {Case{most, true}, Case{most + 1, false}, Case{3 << 20, false}}) {
        SCOPED_TRACE(c.size);
        const std::string token(c.size, 't');
        // loginAiot takes the first scripted reply, "before", and the login under test takes the
        // second. A refused token must leave "before" stored.
        auth_.ScriptLogin({{200, drovik_test::FakeAuthService::TokenReply("before", "r")},
                           {200, drovik_test::FakeAuthService::TokenReply(token, "r")}});
        loginAiot();
        tarnel_test::run_options opts;
        opts.env = {{"TARNEL_ACCOUNT", "eve"}, {"TARNEL_PASSWORD", "secret"}};
        auto login = box_.run({"login", "aiot"}, opts);
        auto stored = store.LoadStoredTokens();
        ASSERT_TRUE(stored.Ok() && stored->aiot);
        // The list then shows in the last request head which token actually goes out.
        auto list = box_.run({"trovella", "list"});
        EXPECT_EQ(list.code, 0) << list.err;
        if (c.stored) {
            EXPECT_EQ(login.code, 0) << login.err;
            EXPECT_EQ(stored->aiot->accessToken, token);
            EXPECT_THAT(peer_.heads().back(), HasSubstr("\r\nAuthorization: Bearer " + token + "\r\n"));
        } else {
            EXPECT_EQ(login.code, 1);
            EXPECT_THAT(
                login.err,
                StartsWith("Error: 登录失败: failed to unmarshal token info: access_token of " +
                           std::to_string(c.size) + " bytes does not fit in a header line of 8192 bytes\n"));
            EXPECT_EQ(stored->aiot->accessToken, "before");
            EXPECT_THAT(peer_.heads().back(), HasSubstr("\r\nAuthorization: Bearer before\r\n"));
        }
    }
}

TEST_F(HostilePeers, ADownloadWhoseDeclaredLengthDoesNotFitOrIsNotMetFails) {
    loginAiot();
    struct Case {
        std::string length;
        std::string err;
    };
    // Twenty nines overflow a 64-bit length. The second case declares 1000 bytes, sends 100 and
    // then closes, so the body ends early.
    const Case cases[] = {
        {"99999999999999999999", "bad Content-Length \"99999999999999999999\"\n"},
        {"1000", "下载文件失败: 下载中断，已保留缓存: unexpected EOF\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.length);
        const std::string path = "/file/" + k.length + ".zip";
        on(path, [&k](Peer::conn& c) {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: " + k.length + "\r\n\r\n" + std::string(100, 'x'));
        });
        hubServes(peer_.url(path));
        auto r = box_.run({"trovella", "download", "--zelmot", "repo", "-d", "/opt/models"});
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.err, StartsWith("下载文件失败: "));
        EXPECT_THAT(r.err, EndsWith(k.err));
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Download complete")));
        // Neither failure may leave a file at the target path.
        EXPECT_FALSE(fs::exists(box_.host_path("/opt/models/" + k.length + ".zip")));
    }
    // An address without a host is refused before any request.
    hubServes("http:///file/x.zip");
    size_t before = peer_.targets().size();
    auto r = box_.run({"trovella", "download", "--zelmot", "repo"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "下载文件失败: 下载地址必须包含 scheme 和 host: http:///file/x.zip\n");
    EXPECT_EQ(peer_.targets().size(), before + 1);  // the hub's reply only
}

// The health peer declares 100 bytes and sends 2. It holds in the first run and closes in the
// second; both must report Running.
TEST_F(HostilePeers, AHealthAnswerWhoseBodyIsCutOrStallsMeansRunning) {
    box_.write_file("/opt/quorvi/app/zyn-openai-api/api_cfg.json", "{}");
    std::atomic<bool> stall{true};
    Peer health([&stall](Peer::conn& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nok");
        if (stall) c.hold();  // else the body is cut here
    });
    // Replaces the fixture's config so the API port is this peer's.
    box_.write_config("api:\n    host: 127.0.0.1\n    linuxServerPort: \"" + std::to_string(health.port()) +
                      "\"\nsystem:\n    quorviType: linux\n");
    for (bool stalls : {true, false}) {
        stall = stalls;
        auto r = box_.run({"status", "api"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.out, StartsWith("Api server status: Running\n")) << (stalls ? "stalled" : "cut");
    }
}

TEST_F(HostilePeers, PeerTextShownInOneLineNeverStartsAnotherLine) {
    // Text that, printed as is, would forge a success line of its own. Line breaks from the peer
    // must show as \x0a.
    const std::string forged = "\nDownload complete: /opt/forged\n";
    struct Case {
        std::string route;
        std::string reply;  // a whole HTTP reply
        std::vector<std::string> args;
        int code;
        std::string err;  // what standard error ends with
    };
    auto ok = [](const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // quoted is the JSON string of "no" plus the forged text, with its line breaks escaped for the
    // JSON.
    const std::string quoted = nlohmann::json("no" + forged).dump();
    const Case cases[] = {
        // The hub's message for its own exit status: its line break at the end stays.
        {kHubList,
         ok(R"({"exit_code":3,"message":)" + quoted + "}"),
         {"trovella", "list"},
         3,
         "no\\x0aDownload complete: /opt/forged\n"},
        {kHubList,
         "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 33\r\n\r\ndown" + forged.substr(0, 29),
         {"trovella", "list"},
         1,
         "HTTP 502 502 Bad Gateway: down\\x0aDownload complete: /opt/forg\n"},
        {"/api/v1/rag/list/all",
         ok(R"({"code":500,"message":)" + quoted + "}"),
         {"remote-list", "rag"},
         1,
         "message: no\\x0aDownload complete: /opt/forged\\x0a\n"},
        {"/api/v1/rag/tesla",
         ok(R"({"code":500,"message":)" + quoted + "}"),
         {"pull", "rag", "tesla"},
         1,
         "Caused by: RAG server returned error status 500: no\\x0aDownload complete: /opt/forged\\x0a\n\n"
         "! Suggestions:\n  1. please tarnel login tarnel-cms first\n  2. please tarnel pull rag tesla\n"},
    };
    for (const Case& c : cases) {
        // Each reply is sent as raw bytes, status line included.
        on(c.route, [reply = c.reply](Peer::conn& conn) { conn.send(reply); });
        auto r = box_.run(c.args, withTmp());
        EXPECT_EQ(r.code, c.code) << c.route;
        EXPECT_THAT(r.err, EndsWith(c.err)) << c.route;
        // Across both streams the forged text never appears whole.
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(forged))) << c.route;
    }
}

// The TLS server's list route redirects to `next`, which each run sets first. The lambda reads
// `next` by reference at request time.
TEST_F(HostilePeers, ARedirectThatLeavesHttpsIsRefused) {
    drovik_test::TempDir certs;
    auto tls = drovik_test::self_signed_server(certs);
    ASSERT_TRUE(tls);
    std::string next;  // where the TLS server sends the list request
    tls->Get("/api/v1/model/list/all",
             [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(next); });
    tls->Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(envelope({{{"name", "m"}, {"url", "o/m"}, {"model_type", 1}}}), "application/json");
    });
    drovik_test::LoopbackHttp secure(std::move(tls));
    on("/moved", [](Peer::conn& c) { c.reply("200 OK", envelope(nlohmann::json::array())); });
    // tarnel trusts the test's certificate in the sandbox alone.
    ASSERT_TRUE(box_.keep_namespace());
    // Mounting the test certificate over the CA bundle inside the kept namespace makes tarnel
    // trust it there alone.
    auto m = box_.shell("mount --bind " + (certs / "cert.pem") + " /etc/ssl/certs/ca-certificates.crt");
    ASSERT_EQ(m.code, 0) << m.err;
    box_.write_config("ragCms:\n    address: " + secure.url("https") +
                      "\nsystem:\n    quorviType: linux\n    socType: \"8550\"\n");

    // A redirect from https to https is followed, and the moved list's "o/m" is printed.
    next = secure.url("https") + "/moved";
    auto r = box_.run({"remote-list", "api"}, withTmp());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("o/m"));

    // A redirect to the plain http peer is refused, and the peer never receives /moved.
    next = peer_.url("/moved");
    r = box_.run({"remote-list", "api"}, withTmp());
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(peer_.targets(), Not(::testing::Contains(::testing::StartsWith("/moved"))));
}

TEST_F(HostilePeers, SmallerDepartures) {
    // A knowledge-base name with a blank is escaped in the route.
    auto pull = box_.run({"pull", "rag", "a b"}, withTmp());
    EXPECT_EQ(pull.code, 1);
    EXPECT_THAT(peer_.targets(), ::testing::Contains("/api/v1/rag/a%20b"));
    // A status line without its reason phrase gets the standard one.
    on(kHubList, [](Peer::conn& c) {
        // The status line "HTTP/1.1 500" has no reason phrase, and the expected error shows
        // "Internal Server Error" filled in.
        c.send("HTTP/1.1 500\r\nContent-Length: 13\r\nConnection: close\r\n\r\nupstream down");
    });
    auto list = box_.run({"trovella", "list"});
    EXPECT_EQ(list.code, 1);
    EXPECT_EQ(list.err, "HTTP 500 500 Internal Server Error: upstream down\n");
}

}  // namespace hostile_peer_test
