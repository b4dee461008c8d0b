// End-to-end tests of `tarnel trovella` against loopback fakes of the model hub, the authentication
// service and a range-capable file server: the list and its exit statuses, the AIoT login obtained through
// `tarnel login aiot`, and a download cut at half that the next run resumes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/fake_auth_service.h"
#include "support/hostile_peer.h"
#include "support/range_file_server.h"
#include "support/tarnel_sandbox.h"
#include "support/temp_dir.h"
#include "support/trovella_hub_fake.h"

namespace trovella_test {

namespace trovella_e2e_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Hub = drovik_test::trovella_hub_fake;

class TarnelTrovella : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tarnel_test::sandbox::usable()) GTEST_SKIP() << "needs root and unshare -m";
        box_.write_config(
            "log:\n    filePath: /opt/quorvi/vmx/tarnel/logs/tarnel.log\n"
            "auth:\n    address: " +
            auth_.url() +
            "\n"
            "aiot:\n    address: " +
            hub_.url() +
            "/\n"
            "system:\n    aiotSocType: QCS8550\n");
    }
    // `tarnel login aiot` with the account in the environment.
    void loginAiot() {
        tarnel_test::run_options opts;
        opts.env = {{"TARNEL_ACCOUNT", "eve"}, {"TARNEL_PASSWORD", "secret"}};
        auto r = box_.run({"login", "aiot"}, opts);
        ASSERT_EQ(r.code, 0) << r.err;
        ASSERT_EQ(r.out, "AIoT 登录成功\n本地登录信息已保存。\n");
    }

    tarnel_test::sandbox box_;
    drovik_test::FakeAuthService auth_;
    Hub hub_;
};

TEST_F(TarnelTrovella, ListPrintsTheHubsMessageAndEndsWithItsExitCode) {
    hub_.set_reply(Hub::kListRoute,
                   R"(log line {"code":200,"exit_code":0,"message":"| yolo | repo |\n"} tail)");
    auto r = box_.run({"trovella", "list", "yolo"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "| yolo | repo |\n");
    EXPECT_EQ(r.err, "");
    auto seen = hub_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].json,
              nlohmann::json::parse(
                  R"({"index":1,"limit":10000,"language":"en","model_name":"yolo","soc_type":"QCS8550"})"));
    EXPECT_FALSE(seen[0].has_authorization);  // no login yet

    struct Case {
        std::string reply;
        int status;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {R"({"exit_code":3,"message":"quota exceeded"})", 200, 3, "quota exceeded"},
        // The hub's controls are shown, not obeyed: a title, a screen clear, a forged line.
        {R"({"exit_code":4,"message":"\u001b]0;owned\u0007\u001b[2Jgone\r\nforged\n"})", 200, 4,
         "\\x1b]0;owned\\x07\\x1b[2Jgone\\x0d\\x0aforged\n"},
        {R"({"exit_code":256,"message":"wraps"})", 200, 1, "wraps"},  // never read as success
        {"upstream down", 500, 1, "HTTP 500 500 Internal Server Error: upstream down\n"},
    };
    for (const Case& c : cases) {
        hub_.set_reply(Hub::kListRoute, c.reply, c.status);
        auto failed = box_.run({"trovella", "list"});
        EXPECT_EQ(failed.code, c.code) << c.reply;
        EXPECT_EQ(failed.err, c.err);
        EXPECT_EQ(failed.out, "");
    }
}

// The list the command asks for, 10,000 rows of 19 fields, is read whole.
TEST_F(TarnelTrovella, AListOfTenThousandRowsIsRead) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (int i = 0; i < 10000; ++i) {
        nlohmann::ordered_json row;
        row["zelmot_repo_name"] = "zelmot/model-" + std::to_string(i);
        for (int f = 1; f < 19; ++f) row["f" + std::to_string(f)] = f % 2 ? nlohmann::ordered_json(f) : "v";
        rows.push_back(std::move(row));
    }
    const auto reply = nlohmann::ordered_json{
        {"code", 200}, {"exit_code", 0}, {"message", "10000 models\n"}, {"data", rows}};
    hub_.set_reply(Hub::kListRoute, reply.dump());
    auto r = box_.run({"trovella", "list"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "10000 models\n");
}

TEST_F(TarnelTrovella, DownloadNeedsTheAiotLoginBeforeAnyRequest) {
    hub_.set_reply(Hub::kDownloadRoute, R"({"message":"not asked"})");
    auto r = box_.run({"trovella", "download", "--zelmot", "repo"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "需要登录: authentication info not found, please login first\n");
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(TarnelTrovella, ACutDownloadResumesInTheNextRunAfterTheAiotLogin) {
    std::string content(1536 * 1024 + 5, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31) % 251);
    drovik_test::range_file_server files(content);
    hub_.set_reply(Hub::kDownloadRoute,
                   R"({"code":200,"exit_code":0,"message":"ready\n","data":"{\"url\":\")" +
                       files.url("/file/pkg/yolo.zip?sig=1") + R"(\"}"})");
    loginAiot();
    EXPECT_EQ(auth_.Requests().at(0).path, "/api/v1/user/login");

    files.fail_next(503, "busy", 2);  // the first run's other attempts
    files.drop_after(static_cast<int64_t>(content.size() / 2));
    auto cut = box_.run({"trovella", "download", "--zelmot", "repo", "-d", "/opt/models"});
    EXPECT_EQ(cut.code, 1);
    EXPECT_EQ(cut.err, "下载文件失败: 下载中断，已保留缓存: unexpected EOF\n");
    EXPECT_THAT(cut.out, StartsWith("Downloading yolo.zip\n"));

    auto resumed = box_.run({"trovella", "get", "--zelmot", "repo", "-d", "/opt/models"});
    ASSERT_EQ(resumed.code, 0) << resumed.err;
    EXPECT_THAT(resumed.out, StartsWith("Downloading yolo.zip\n\r["));
    EXPECT_THAT(resumed.out, HasSubstr("100.0%"));
    EXPECT_THAT(resumed.out, ::testing::EndsWith("\nready\nDownload complete: /opt/models/yolo.zip\n"));
    EXPECT_EQ(files.requests().back().range, "bytes=" + std::to_string(content.size() / 2) + "-");
    EXPECT_TRUE(drovik_test::readAll(box_.host_path("/opt/models/yolo.zip")) == content);
    EXPECT_TRUE(fs::is_empty(box_.host_path("~/.cache/modelscope/cli-downloads/trovella")));
    for (const auto& r : hub_.requests()) EXPECT_THAT(r.authorization, StartsWith("Bearer access-"));

    // With the AIoT login a list carries its token, since aiot.address is the base.
    hub_.set_reply(Hub::kListRoute, R"({"message":""})");
    ASSERT_EQ(box_.run({"trovella", "list"}).code, 0);
    EXPECT_THAT(hub_.requests().back().authorization, StartsWith("Bearer access-"));
}

TEST_F(TarnelTrovella, AFileNameWithControlCharactersNeverCostsTheDownload) {
    const std::string content = "the model's bytes";
    drovik_test::range_file_server files(content);
    // The name holds a NUL (JSON \u0000) and an escape sequence.
    hub_.set_reply(Hub::kDownloadRoute,
                   R"({"code":200,"exit_code":0,"message":"ready\n","data":"{\"url\":\")" +
                       files.url("/file/pkg/yolo.zip") +
                       R"(\",\"filename\":\"yolo\\u0000\\u001b[2J.zip\"}"})");
    loginAiot();
    auto r = box_.run({"trovella", "download", "--zelmot", "repo", "-d", "/opt/models"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("Downloading yolo\\x00\\x1b[2J.zip\n"));
    EXPECT_THAT(r.out, ::testing::EndsWith("Download complete: /opt/models/yolo__[2J.zip\n"));
    EXPECT_EQ(drovik_test::readAll(box_.host_path("/opt/models/yolo__[2J.zip")), content);
    EXPECT_EQ(files.requests().size(), 1u);
}

// The hub's file: a first reply stops after ten bytes and holds the connection (once `more` is set it
// sends five more and holds again); a ranged request gets the rest with the same validators.
void serveHeldFile(drovik_test::hostile_peer::conn& c, const std::string& content,
                   const std::atomic<bool>* more = nullptr) {
    const std::string validators = "ETag: \"v1\"\r\nLast-Modified: Mon, 02 Jan 2026 03:04:05 GMT\r\n";
    std::string range = c.header("Range");
    if (range.rfind("bytes=", 0) == 0) {
        size_t from = std::stoul(range.substr(6));
        c.reply("206 Partial Content", content.substr(from),
                validators + "Content-Range: bytes " + std::to_string(from) + "-" +
                    std::to_string(content.size() - 1) + "/" + std::to_string(content.size()) + "\r\n");
        return;
    }
    c.send("HTTP/1.1 200 OK\r\n" + validators + "Content-Length: " + std::to_string(content.size()) +
           "\r\n\r\n" + content.substr(0, 10));
    for (int i = 0; more != nullptr && i < 1200 && !*more; ++i) c.hold(std::chrono::milliseconds(50));
    if (more != nullptr && *more) c.send(content.substr(10, 5));
    c.hold();
}

// The one cache entry's folder under the sandbox's home, or "" while there is none.
fs::path cacheEntry(const tarnel_test::sandbox& box) {
    fs::path root = box.host_path("~/.cache/modelscope/cli-downloads/trovella");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec)) return e.path();
    return {};
}

TEST_F(TarnelTrovella, AnInterruptedDownloadReleasesItsLockAndTheNextRunResumes) {
    const std::string content = "0123456789 and the rest of the model";
    std::atomic<bool> more{false};
    drovik_test::hostile_peer peer([&](auto& c) { serveHeldFile(c, content, &more); });
    hub_.set_reply(Hub::kDownloadRoute,
                   R"({"code":200,"exit_code":0,"message":"ready\n","data":"{\"url\":\")" +
                       peer.url("/file/pkg/yolo.zip") + R"(\"}"})");
    loginAiot();
    const std::vector<std::string> args = {"trovella", "download", "--zelmot", "repo", "-d", "/opt/models"};
    // SIGPIPE is its standard output's reader gone (`| head -c 40`): the progress line of the next bytes
    // meets the closed pipe.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        more = false;
        tarnel_test::output_pipe head;
        tarnel_test::run_options opts;
        opts.stdout_fd = head.fd();
        auto run = box_.start(args, opts);
        fs::path entry;
        for (int i = 0; i < 600 && (entry.empty() || fs::file_size(entry / "payload.part") < 10); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            entry = cacheEntry(box_);
            if (!entry.empty() && !fs::exists(entry / "payload.part")) entry.clear();
        }
        ASSERT_FALSE(entry.empty()) << "the download never started";
        ASSERT_TRUE(fs::exists(entry / "download.lock"));
        if (sig == SIGPIPE) {
            head.close_reader();
            more = true;
        } else {
            run->send_signal(sig);
        }
        EXPECT_EQ(run->wait_exit(std::chrono::seconds(30)), 128 + sig);  // the signal's own status
        const uintmax_t kept = sig == SIGPIPE ? 15 : 10;
        EXPECT_EQ(fs::file_size(entry / "payload.part"), kept);
        if (sig == SIGKILL) {
            // A process that died holding the lock leaves it, and it blocks the next run.
            EXPECT_TRUE(fs::exists(entry / "download.lock"));
            auto blocked = box_.run(args);
            EXPECT_EQ(blocked.code, 1);
            EXPECT_THAT(blocked.err, HasSubstr("下载任务正在运行或上次异常退出，锁文件仍存在"));
            fs::remove_all(entry);
            continue;
        }
        EXPECT_FALSE(fs::exists(entry / "download.lock"));
        auto resumed = box_.run(args);
        ASSERT_EQ(resumed.code, 0) << resumed.err;
        EXPECT_THAT(resumed.out, ::testing::EndsWith("ready\nDownload complete: /opt/models/yolo.zip\n"));
        EXPECT_THAT(peer.heads().back(), HasSubstr("Range: bytes=" + std::to_string(kept) + "-\r\n"));
        EXPECT_EQ(drovik_test::readAll(box_.host_path("/opt/models/yolo.zip")), content);
        fs::remove(box_.host_path("/opt/models/yolo.zip"));
    }
}

// The hub's download reply for `url`, naming the file `fileName` ("": the address names it).
std::string downloadReply(const std::string& url, const std::string& fileName = "") {
    nlohmann::json data = {{"url", url}};
    if (!fileName.empty()) data["filename"] = fileName;
    return nlohmann::json{{"code", 200}, {"exit_code", 0}, {"message", "ready\n"}, {"data", data.dump()}}
        .dump();
}

// A name of `n` bytes ending in ".bin".
std::string nameOf(size_t n) { return std::string(n - 4, 'n') + ".bin"; }

// Every name a folder takes is downloaded, and its temporary name fits too; a name or a target that can
// never be written fails before any byte is fetched.
TEST_F(TarnelTrovella, ANameOrTargetThatCannotBeWrittenFailsBeforeAnyTransfer) {
    const std::string content = "the model's bytes";
    drovik_test::range_file_server files(content);
    loginAiot();
    struct Case {
        std::string name;
        bool folderThere;  // a folder stands at the target
        std::string err;   // "" when the download succeeds
    };
    const Case cases[] = {
        {nameOf(251), false, ""},
        {nameOf(252), false, ""},
        {nameOf(255), false, ""},
        {[] {  // 85 characters of three bytes
             std::string n;
             for (int i = 0; i < 85; ++i) n += "名";
             return n;
         }(),
         false, ""},
        {nameOf(256), false,
         "下载文件失败: 替换最终文件失败: replace /opt/models/" + nameOf(256) + ": file name too long\n"},
        {"yolo.zip", true, "下载文件失败: 替换最终文件失败: replace /opt/models/yolo.zip: is a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        const size_t before = files.requests().size();
        if (c.folderThere) fs::create_directories(box_.host_path("/opt/models/" + c.name + "/kept"));
        hub_.set_reply(Hub::kDownloadRoute, downloadReply(files.url("/file/x.bin"), c.name));
        auto r = box_.run({"trovella", "download", "--zelmot", "repo", "-d", "/opt/models"});
        if (c.err.empty()) {
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(drovik_test::readAll(box_.host_path("/opt/models/" + c.name)), content);
            EXPECT_EQ(files.requests().size(), before + 1);
        } else {
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(files.requests().size(), before) << "a transfer that could never be kept";
        }
        EXPECT_TRUE(fs::is_empty(box_.host_path("~/.cache/modelscope/cli-downloads/trovella")));
    }
    EXPECT_TRUE(fs::exists(box_.host_path("/opt/models/yolo.zip/kept")));
}

// The file whole in one reply, or (for a range at its end) a 416 naming its length; `before` runs as the
// first request arrives.
void serveWhole(drovik_test::hostile_peer::conn& c, const std::string& content,
                const std::function<void()>& before) {
    std::string range = c.header("Range");
    if (range == "bytes=" + std::to_string(content.size()) + "-") {
        c.reply("416 Range Not Satisfiable", "",
                "Content-Range: bytes */" + std::to_string(content.size()) + "\r\n");
        return;
    }
    if (before) before();
    c.reply("200 OK", content, "ETag: \"v1\"\r\n");
}

// A rename that fails once the file is whole (a folder put at the target meanwhile) fails the run: the
// file is not fetched again, it stays in the cache, and the next run moves it into place without a
// transfer.
TEST_F(TarnelTrovella, AFailedRenameIsNotRetriedByDownloadingAgain) {
    const std::string content(300000, 'z');
    const fs::path target = box_.host_path("/opt/models/yolo.zip");
    std::atomic<int> wholeReplies{0};
    drovik_test::hostile_peer peer([&](auto& c) {
        serveWhole(c, content, [&] {
            if (wholeReplies++ == 0) fs::create_directories(target / "kept");
        });
    });
    hub_.set_reply(Hub::kDownloadRoute, downloadReply(peer.url("/file/pkg/yolo.zip")));
    loginAiot();
    const std::vector<std::string> args = {"trovella", "download", "--zelmot", "repo", "-d", "/opt/models"};
    auto failed = box_.run(args);
    EXPECT_EQ(failed.code, 1);
    EXPECT_THAT(failed.err, StartsWith("下载文件失败: 替换最终文件失败: rename "));
    EXPECT_THAT(failed.err, ::testing::EndsWith(" /opt/models/yolo.zip: is a directory\n"));
    EXPECT_EQ(wholeReplies, 1);
    EXPECT_EQ(fs::file_size(cacheEntry(box_) / "payload.part"), content.size());

    fs::remove_all(target);
    auto done = box_.run(args);
    ASSERT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(wholeReplies, 1);
    EXPECT_THAT(peer.heads().back(), HasSubstr("Range: bytes=" + std::to_string(content.size()) + "-\r\n"));
    EXPECT_EQ(drovik_test::readAll(target), content);
}

// Validators are kept byte for byte, whatever bytes the peer put in them: a cut download resumes.
TEST_F(TarnelTrovella, ValidatorsThatAreNoUtf8StillLetADownloadResume) {
    std::string content(1 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 13) % 251);
    loginAiot();
    struct Case {
        std::string etag, lastModified;
    };
    const Case cases[] = {
        {"\"v\xff\xfe"
         "1\"",
         "Mon, 02 Jan 2026 03:04:05 GMT"},
        {"", "Mon, 02 Jan 2026 03:04:05 \xe9T"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.etag + c.lastModified);
        drovik_test::range_file_server files(content);
        files.set_etag(c.etag);
        files.set_last_modified(c.lastModified);
        hub_.set_reply(Hub::kDownloadRoute, downloadReply(files.url("/file/pkg/yolo.zip")));
        const int64_t half = static_cast<int64_t>(content.size() / 2);
        files.fail_next(503, "busy", 2);  // the first run's other attempts
        files.drop_after(half);
        const std::vector<std::string> args = {"trovella", "download", "--zelmot",
                                               "repo",     "-d",       "/opt/models"};
        ASSERT_EQ(box_.run(args).code, 1);
        auto resumed = box_.run(args);
        ASSERT_EQ(resumed.code, 0) << resumed.err;
        auto seen = files.requests();
        ASSERT_EQ(seen.size(), 4u);  // cut, two refusals, and the rest
        EXPECT_EQ(seen.back().range, "bytes=" + std::to_string(half) + "-");
        EXPECT_TRUE(drovik_test::readAll(box_.host_path("/opt/models/yolo.zip")) == content);
        fs::remove(box_.host_path("/opt/models/yolo.zip"));
    }
}

}  // namespace trovella_e2e_test

}  // namespace trovella_test
