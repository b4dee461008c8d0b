// The model hub service against the loopback hub fake and file server, with a fake token provider: the
// list body, the base address and token choice, logins, reply decoding, download data shapes, file-name
// fallbacks and a download that resumes after a cut.
#include "internal/application/trovella_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "internal/config/config.h"
#include "support/capture_fd.h"
#include "support/range_file_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/trovella_hub_fake.h"

namespace trovella_service_test {

namespace fs = std::filesystem;
using application::TrovellaService;
using drovik_test::trovella_hub_fake;
using Hub = drovik_test::trovella_hub_fake;

// Tokens as the test sets them; counts what was asked.
struct FakeTokens : port::TokenProvider {
    // The default is an error result, so the AIoT token lookup fails until a test assigns a
    // string. The download-without-login case expects this exact text after its own prefix.
    errs::Result<std::string> aiot =
        errs::Error("未登录 AIoT：请先执行 tarnel login aiot（并配置 aiot.address）");
    // The default is also an error. The service asks for this token only when the base address is
    // not aiot.address, as BaseAddressAndTokenChoice shows.
    errs::Result<std::string> auth = errs::Error("authentication info not found, please login first");
    // The counters let tests check how often each token was requested. ListSendsTheDefaults
    // expects aiotAsked to be 2 after two lists, so each List asks once.
    int aiotAsked = 0, authAsked = 0;
    // Each call counts itself and returns whatever result is stored at that moment, so a test that
    // reassigns aiot changes later replies.
    errs::Result<std::string> GetValidAiotToken() override {
        ++aiotAsked;
        return aiot;
    }
    errs::Result<std::string> GetValidToken() override {
        ++authAsked;
        return auth;
    }
};

// The service's protected steps, for the base and token rules.
struct OpenService : TrovellaService {
    using TrovellaService::bearerForTrovellaBase;
    using TrovellaService::trovellaBaseURL;
    using TrovellaService::TrovellaService;
};

// The fixture points the process-wide config at its own conf_ and aims it at the loopback hub
// fake. SetUp saves the old pointer and TearDown restores it, because GlobalConf would otherwise
// dangle once conf_ is destroyed.
class Trovella : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = config::GlobalConf;
        conf_.aiot.address = " " + hub_.url() + "/ ";
        // The spaces are stripped before sending: the list body expects "soc_type":"QCS8550".
        conf_.system.aiotSocType = " QCS8550 ";
        config::GlobalConf = &conf_;
    }
    void TearDown() override { config::GlobalConf = saved_; }

    config::Conf conf_;
    config::Conf* saved_ = nullptr;
    trovella_hub_fake hub_;
    FakeTokens tokens_;
    // Members initialise in declaration order, so tokens_ already exists when service_ stores its
    // address, and it outlives service_.
    TrovellaService service_{&tokens_};
    drovik_test::TempDir tmp_;
    // tmp_ is declared before home_, so the temp directory exists before HOME is pointed at it.
    // This keeps the download cache under tmp_/home, which the resume test inspects.
    drovik_test::ScopedEnv home_{"HOME", (tmp_ / "home").c_str()};
};

TEST_F(Trovella, ListSendsTheDefaultsInNameOrderWithoutALogin) {
    hub_.set_reply(Hub::kListRoute, R"({"code":4003,"exit_code":0,"message":"table\n","data":[1]})");
    // The expected bodies show the field order: name, index, limit, language. Here name "  yolo "
    // becomes "yolo", index 0 becomes 1, limit 0 becomes 10000, and a blank language becomes "en".
    // Keys go out in name order.
    auto r = service_.List({"  yolo ", 0, 0, "  "});
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    // A reply code of 4003 still comes back as Ok, so the caller has to judge the code itself.
    EXPECT_EQ(r->code, 4003);  // returned whatever its code
    EXPECT_EQ(r->message, "table\n");
    // data is kept as raw JSON text rather than decoded.
    EXPECT_EQ(r->data, "[1]");

    auto paged = service_.List({"", 2, 5, " zh "});
    ASSERT_TRUE(paged.Ok());
    auto seen = hub_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body,
              R"({"index":1,"language":"en","limit":10000,"model_name":"yolo","soc_type":"QCS8550"})");
    // An empty name drops model_name from the body entirely, and " zh " is trimmed.
    EXPECT_EQ(seen[1].body, R"({"index":2,"language":"zh","limit":5,"soc_type":"QCS8550"})");
    EXPECT_FALSE(seen[0].has_authorization);  // no valid login: the list still goes out
    EXPECT_EQ(tokens_.aiotAsked, 2);          // the base is aiot.address
}

// The base is aiot.address when it is non-blank, otherwise ragCms.address. The AIoT token is used
// only when the base equals aiot.address; any other base gets the auth token, and a null provider
// sends no header.
TEST_F(Trovella, BaseAddressAndTokenChoice) {
    trovella_hub_fake cms;
    cms.set_reply(Hub::kListRoute, R"({"message":"cms"})");
    hub_.set_reply(Hub::kListRoute, R"({"message":"aiot"})");
    conf_.ragCms.address = cms.url();
    // The header carries "Bearer aiot-tok" without the spaces, while bearerForTrovellaBase returns
    // the raw " aiot-tok ". This shows trimming happens when the header is built.
    tokens_.aiot = std::string(" aiot-tok ");
    tokens_.auth = std::string("auth-tok");

    ASSERT_EQ(service_.List({}).Value().message, "aiot");
    EXPECT_EQ(hub_.requests().back().authorization, "Bearer aiot-tok");

    // A blank aiot.address falls back to ragCms.address, and with it to the auth token.
    conf_.aiot.address = "  ";
    ASSERT_EQ(service_.List({}).Value().message, "cms");
    EXPECT_EQ(cms.requests().back().authorization, "Bearer auth-tok");

    TrovellaService anonymous(nullptr);
    ASSERT_EQ(anonymous.List({}).Value().message, "cms");
    EXPECT_FALSE(cms.requests().back().has_authorization);

    OpenService open(&tokens_);
    conf_.ragCms.address = " http://cms.example/ ";
    EXPECT_EQ(open.trovellaBaseURL().Value(), "http://cms.example");
    conf_.aiot.address = "http://gw.example/";
    EXPECT_EQ(open.trovellaBaseURL().Value(), "http://gw.example");
    EXPECT_EQ(open.bearerForTrovellaBase(" http://gw.example/ ").Value(), " aiot-tok ");
    EXPECT_EQ(open.bearerForTrovellaBase("http://other").Value(), "auth-tok");
    // With both addresses blank the error names both keys and the config path.
    conf_.aiot.address = conf_.ragCms.address = "";
    EXPECT_EQ(
        open.trovellaBaseURL().Err().Message(),
        "Trovella 基地址未配置：请在 /opt/quorvi/vmx/tarnel/configs/system.yaml 中填写 aiot.address（推荐），"
        "或配置 ragCms.address 作为回退");
    // A null config gives its own error. TearDown still restores the saved pointer afterwards.
    config::GlobalConf = nullptr;
    EXPECT_EQ(open.trovellaBaseURL().Err().Message(), "配置未加载");
}

// There are three ways to lack an AIoT token: the provider returns an error, which is wrapped with
// a prefix; the token is blank; or there is no provider. Each must fail before anything reaches
// the hub.
TEST_F(Trovella, DownloadWithoutAnAiotLoginFailsBeforeAnyRequest) {
    hub_.set_reply(Hub::kDownloadRoute, R"({"message":"should not be asked"})");
    TrovellaService anonymous(nullptr);
    FakeTokens blank;
    // A token of only spaces counts as missing and gets the same message as having no provider.
    blank.aiot = std::string("  ");
    TrovellaService blankService(&blank);
    struct Case {
        TrovellaService* service;
        std::string error;
    };
    const Case cases[] = {
        {&service_, "需要登录: 未登录 AIoT：请先执行 tarnel login aiot（并配置 aiot.address）"},
        {&blankService, "需要登录：下载接口请执行 tarnel login aiot"},
        {&anonymous, "需要登录：下载接口请执行 tarnel login aiot"},
    };
    for (const Case& c : cases) {
        auto r = c.service->Download({"repo", tmp_ / "d"});
        ASSERT_FALSE(r.Ok());
        EXPECT_EQ(r.Err().Message(), c.error);
    }
    // An empty request log proves the login check runs before any network call.
    EXPECT_TRUE(hub_.requests().empty());
    // service_ still has no AIoT token here, yet the blank-repo message wins. So the repository
    // name is checked before the login.
    EXPECT_EQ(service_.Download({"  ", "."}).Err().Message(),
              "缺少必填参数 --zelmot：请从 trovella list 输出表格中的 zelmot_repo_name 列复制非空值");
}

TEST_F(Trovella, FailedExchanges) {
    // The trimmed body is 250 'b's, and the error shows only the first 200 followed by "...".
    const std::string longBody = " " + std::string(250, 'b') + " ";
    hub_.set_reply(Hub::kListRoute, longBody, 500);
    EXPECT_EQ(service_.List({}).Err().Message(),
              "HTTP 500 500 Internal Server Error: " + std::string(200, 'b') + "...");
    hub_.set_reply(Hub::kListRoute, "<html>gateway</html>", 200);
    // Each List call sends a fresh request, so the message printed on failure comes from a second
    // exchange.
    EXPECT_TRUE(service_.List({}).Err().Message().starts_with("解析响应失败: [json.exception.parse_error"))
        << service_.List({}).Err().Message();
    EXPECT_TRUE(service_.List({}).Err().Message().ends_with("（正文片段: <html>gateway</html>）"));

    // Nothing listens on loopback port 1, so the transport error is reported with the POST URL
    // under /api/v1/.
    conf_.aiot.address = "http://127.0.0.1:1";
    EXPECT_TRUE(service_.List({}).Err().Message().starts_with("请求失败: Post \"http://127.0.0.1:1/api/v1/"))
        << service_.List({}).Err().Message();
}

// The decoder takes the first JSON object found anywhere in the body, skipping surrounding log
// text. The cases show Exit_Code matches exit_code, unknown fields are ignored, "null" gives
// all-empty fields, and data is kept as raw text ("null" included).
TEST(TrovellaReply, DecodesTheFirstObjectAmongLogText) {
    struct Case {
        std::string body;
        int64_t exitCode;
        std::string message;
        std::string data;
    };
    const Case cases[] = {
        {R"({"code":200,"exit_code":3,"message":"m","data":{"a":1},"extra":true})", 3, "m", R"({"a":1})"},
        {"INFO start\n{\"Exit_Code\":2,\"message\":\"x\"}\nINFO done {\"message\":\"later\"}", 2, "x", ""},
        {"log {\"message\":\"a } in { text\",\"data\":\"\\\"}{\\\"\"} tail }", 0, "a } in { text",
         R"("\"}{\"")"},
        {"null", 0, "", ""},
        {R"({"data":null})", 0, "", "null"},
    };
    for (const Case& c : cases) {
        auto r = application::unmarshalTrovellaResponse(c.body);
        ASSERT_TRUE(r.Ok()) << c.body << ": " << r.Err().Message();
        EXPECT_EQ(r->exitCode, c.exitCode) << c.body;
        EXPECT_EQ(r->message, c.message) << c.body;
        EXPECT_EQ(r->data, c.data) << c.body;
    }
    // These are rejected: no object at all, an unclosed object, exit_code given as a string, and
    // code given as a string. A wrong type is an error, not a zero.
    for (const char* bad :
         {"no json here", "log {\"message\": \"unclosed", R"({"exit_code":"3"})", "log {\"code\": \"x\"}"})
        EXPECT_FALSE(application::unmarshalTrovellaResponse(bad).Ok()) << bad;
    // Nesting 500 levels deep is refused, with a message mentioning depth, instead of being
    // parsed.
    std::string deep = std::string(500, '[') + std::string(500, ']');
    EXPECT_NE(
        application::unmarshalTrovellaResponse("{\"data\":" + deep + "}").Err().Message().find("deeper"),
        std::string::npos);

    using application::extractFirstJSONObject;
    // The first balanced object is returned as a substring, and the escaped quote inside its
    // string value does not end that string. Unbalanced input or no object gives nullopt.
    EXPECT_EQ(extractFirstJSONObject(" x {\"a\":\"}\\\"{\"} {\"b\":1}"), "{\"a\":\"}\\\"{\"}");
    EXPECT_EQ(extractFirstJSONObject("{\"a\":{\"b\":{}}} tail"), "{\"a\":{\"b\":{}}}");
    EXPECT_EQ(extractFirstJSONObject("{\"a\":\"}"), std::nullopt);
    EXPECT_EQ(extractFirstJSONObject("no object"), std::nullopt);
}

// An empty, null or "" data value gives an empty url and file name. Blank or non-string url keys
// are skipped in favour of the next spelling, and url values are trimmed. A string holding JSON is
// decoded again, and an array uses its first element. A nested file object is searched only when
// the top level has no url.
TEST(TrovellaReply, DownloadDataShapes) {
    struct Case {
        std::string data;
        std::string url;
        std::string file;
    };
    const Case cases[] = {
        {"", "", ""},
        {"null", "", ""},
        {R"({"download_url":" http://a/x.zip ","filename":"x.zip"})", "http://a/x.zip", "x.zip"},
        {R"({"download_url":"  ","downloadUrl":7,"downloadURL":"http://b","url":"http://c"})", "http://b",
         ""},
        {R"("{\"url\":\"http://s\",\"file_name\":\"s.zip\"}")", "http://s", "s.zip"},
        {R"("[{\"url\":\"http://l\"}]")", "http://l", ""},
        {R"([{"url":"http://first"},{"url":"http://second"}])", "http://first", ""},
        {R"({"id":1,"meta":{"x":1},"file":{"downloadUrl":"http://deep","fileName":"d.zip"}})", "http://deep",
         "d.zip"},
        {R"({"url":"http://top","file":{"download_url":"http://deep"}})", "http://top", ""},
        {R"("")", "", ""},
    };
    for (const Case& c : cases) {
        auto r = application::parseTrovellaDownloadData(c.data);
        ASSERT_TRUE(r.Ok()) << c.data << ": " << r.Err().Message();
        EXPECT_EQ(r->url, c.url) << c.data;
        EXPECT_EQ(r->fileName, c.file) << c.data;
    }
    // An empty array, a number, a plain non-JSON string, and an array of non-objects are all
    // rejected.
    for (const char* bad : {"[]", "42", R"("text")", "[1]"})
        EXPECT_FALSE(application::parseTrovellaDownloadData(bad).Ok()) << bad;
}

TEST_F(Trovella, DownloadResumesAfterACutAndNamesTheFile) {
    std::string content(300 * 1024, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
    drovik_test::range_file_server files(content);
    tokens_.aiot = std::string("aiot-tok");
    hub_.set_reply(Hub::kDownloadRoute,
                   R"({"code":200,"exit_code":0,"message":"ok\n","data":{"download_url":")" +
                       files.url("/file/dir/model.zip?sig=1") + R"("}})");
    // Two 502 replies come before any content, yet the first download ends with an EOF rather than
    // a 502. So those failures were retried.
    files.fail_next(502, "bad gateway", 2);
    // The connection is cut after 300*1024/2 = 153600 bytes, leaving a half-written cache.
    files.drop_after(content.size() / 2);
    std::string dir = tmp_ / "models";

    drovik_test::capture_fd firstOut(1);
    // " repo " is trimmed: every body the hub sees is {"zelmot_repo_name":"repo"}.
    auto first = service_.Download({" repo ", dir});
    std::string printed = firstOut.text();
    ASSERT_FALSE(first.Ok());
    EXPECT_EQ(first.Err().Message(), "下载文件失败: 下载中断，已保留缓存: unexpected EOF");
    // The file name comes from the URL path, "model.zip", with the query string ignored.
    EXPECT_TRUE(printed.starts_with("Downloading model.zip\n")) << printed;

    drovik_test::capture_fd secondOut(1);
    auto second = service_.Download({"repo", dir});
    printed = secondOut.text();
    ASSERT_TRUE(second.Ok()) << second.Err().Message();
    EXPECT_EQ(second->savedPath, dir + "/model.zip");
    EXPECT_EQ(second->response.message, "ok\n");
    EXPECT_TRUE(drovik_test::readAll(second->savedPath) == content);
    // The progress line starts with a carriage return and reaches 100.0%, and the output ends with
    // a newline.
    EXPECT_TRUE(printed.starts_with("Downloading model.zip\n\r[")) << printed;
    EXPECT_NE(printed.find("100.0%"), std::string::npos) << printed;
    EXPECT_TRUE(printed.ends_with("\n"));
    // The resumed request asks for bytes from 153600 onward, the size kept in the cache.
    EXPECT_EQ(files.requests().back().range, "bytes=" + std::to_string(content.size() / 2) + "-");
    EXPECT_EQ(files.requests().back().authorization, "");  // the hub's token stays with the hub
    for (const auto& r : hub_.requests()) {
        EXPECT_EQ(r.body, R"({"zelmot_repo_name":"repo"})");
        EXPECT_EQ(r.authorization, "Bearer aiot-tok");
    }
    // The cache directory must exist and be empty after success, so no partial file is left
    // behind.
    EXPECT_TRUE(fs::is_empty(tmp_ / "home/.cache/modelscope/cli-downloads/trovella"));
}

// A nonzero exit_code comes back as Ok with the reply and no saved path, even though data holds a
// url, and nothing is printed. Missing or unusable data yields errors. A bad or non-http url fails
// only after the Downloading line; when the url has no file name, the file is named
// trovella_download.bin.
TEST_F(Trovella, DownloadRepliesWithoutAFile) {
    tokens_.aiot = std::string("aiot-tok");
    struct Case {
        std::string reply;
        std::optional<std::string> error;  // none: the reply comes back with no file
        std::string printed;
    };
    // longData is 510 characters, so the error shows its first 400 followed by "...".
    const std::string longData = "{\"note\":\"" + std::string(500, 'n') + "\"}";
    const Case cases[] = {
        {R"({"exit_code":5,"message":"quota","data":{"url":"http://x/y.zip"}})", std::nullopt, ""},
        {R"({"data":{"name":"m"}})",
         "响应中缺少下载地址（已尝试 download_url、downloadUrl、url 等）；data={\"name\":\"m\"}", ""},
        {"{\"data\":" + longData + "}",
         "响应中缺少下载地址（已尝试 download_url、downloadUrl、url 等）；data=" + longData.substr(0, 400) +
             "...",
         ""},
        {R"({"data":[]})", "解析 data 为对象失败: json: cannot unmarshal array of type object", ""},
        {R"({"data":{"url":"/?token=1"}})",
         "下载文件失败: 下载地址无效: parse \"/?token=1\": ", "Downloading trovella_download.bin\n"},
        {R"({"data":{"url":"ftp://h/m.zip"}})", "下载文件失败: 下载地址仅支持 http 或 https: ftp://h/m.zip",
         "Downloading m.zip\n"},
    };
    for (const Case& c : cases) {
        hub_.set_reply(Hub::kDownloadRoute, c.reply);
        drovik_test::capture_fd out(1);
        auto r = service_.Download({"repo", tmp_ / "d"});
        EXPECT_EQ(out.text(), c.printed) << c.reply;
        if (!c.error) {
            ASSERT_TRUE(r.Ok()) << r.Err().Message();
            EXPECT_EQ(r->response.exitCode, 5);
            EXPECT_EQ(r->savedPath, "");
            continue;
        }
        ASSERT_FALSE(r.Ok()) << c.reply;
        // The messages are matched by prefix because parser and URL errors continue past the
        // quoted start.
        EXPECT_TRUE(r.Err().Message().starts_with(*c.error)) << r.Err().Message();
    }
}

}  // namespace trovella_service_test
