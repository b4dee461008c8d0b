// The server-model commands end to end: the built tarnel in a sandbox pulls, lists, removes and downloads
// models against a loopback content server, with ModelScope downloads run by the carried script under
// python3 and a stub client, and refreshes the ModelScope token into system.yaml.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "internal/application/api_cfg.h"
#include "pkg/convert/convert.h"
#include "support/fake_package_server.h"
#include "support/lock_wait.h"
#include "support/paths.h"
#include "support/process_gone.h"
#include "support/rarevi_fixture.h"
#include "support/stub_modelscope.h"
#include "support/tarnel_sandbox.h"
#include "support/temp_dir.h"

namespace model_commands_test {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;
using drovik_test::fake_package_server;
using nlohmann::json;

const std::string kPkgDir = "/opt/quorvi/app/zyn-openai-api/";
const std::string kCfg = kPkgDir + "api_cfg.json";
const std::string kModels = kPkgDir + "res/models/";
const std::string kLog = "/opt/quorvi/vmx/tarnel/logs/tarnel.log";
const std::string kConfig = "/opt/quorvi/vmx/tarnel/configs/system.yaml";
// A model url is "<owner>/<id>"; the id names the model's folder and its api_cfg.json entry.
const std::string kUrl = "zelmot/Qwen2.5-0.5B-8550", kId = "Qwen2.5-0.5B-8550";
const std::string kOtherUrl = "zelmot/bge-small", kOtherId = "bge-small";

// An HTP dialog as the content server gives it in a model record.
const std::string kDialog =
    R"({"dialog": {"tokenizer": {"path": "tokenizer.json"}, "engine": {"backend": {"extensions": "ext.json"},)"
    R"( "model": {"binary": {"ctx-bins": ["model.bin"]}}}}})";

// ids is a comma-separated list of JSON strings made into an array, so `"m1", "m2"` gives two
// entries and an empty string gives none. Each entry's cfg_path is ./models/<id>/cfg.json.
// default_model_id is always "m1", even when no such entry exists.
std::string apiCfg(const std::string& resFolder, const std::string& ids = R"("m1")") {
    json models = json::array();
    for (const auto& id : json::parse("[" + ids + "]"))
        models.push_back({{"model_id", id},
                          {"model_create", "1"},
                          {"model_owner", "drovik"},
                          {"cfg_path", "./models/" + id.get<std::string>() + "/cfg.json"},
                          {"prompt_template_type", "qwen2.5"}});
    json cfg = {{"prompt_template_list", json::parse(R"([{"qwen2.5": {"user": "u"}}])")},
                {"model_cfg_list", models},
                {"http_cfg", json::parse(R"([{"ip": "0.0.0.0"}, {"port": 8888}])")},
                {"work_folder", kPkgDir},
                {"dsp_skel_folder", "./lib/skel/"},
                {"res_folder", resFolder},
                {"log_level", "INFO"},
                {"log_folder", "./logs/"},
                {"default_model_id", "m1"},
                {"pyrrow_backend", {{"genie_log_level", 1}}}};
    // Tests compare the file byte for byte with an earlier copy, so what matters is that it is
    // unchanged, not this exact format.
    return cfg.dump(2) + "\n";
}

class ModelCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tarnel_test::sandbox::usable()) GTEST_SKIP() << "needs root and unshare";
        // Debian's python3 is needed because the downloads run the carried script against the stub
        // client installed next.
        if (!tarnel_test::stub_modelscope_usable()) GTEST_SKIP() << "needs Debian's python3";
        tarnel_test::install_stub_modelscope(box_);
        // ragCms points at the fake content server. The socType "8550" is what appears as soc=8550
        // in the list query and in the "Current Soc" line.
        box_.write_config("log:\n    filePath: " + kLog + "\nragCms:\n    address: " + cms_.url() +
                          "\nsystem:\n    quorviType: linux\n    socType: \"8550\"\n");
        box_.write_file(kCfg, apiCfg("./res/"));
        // m1's own file lets tests check that a pull or removal of another model leaves it in
        // place.
        box_.write_file(kModels + "m1/cfg.json", "{}");
        // The third listed url has ".." as its id, so a url can pass the listing check and still
        // be refused as naming no folder.
        cms_.reply(fake_package_server::kModelList,
                   fake_package_server::ok(R"([{"name": "Qwen2.5", "url": ")" + kUrl + R"(", "model_type": 1},
                       {"name": "bge", "url": ")" +
                                           kOtherUrl + R"(", "model_type": 3},
                       {"name": "bad", "url": "zelmot/..", "model_type": 1}])"));
        cms_.reply(fake_package_server::kModelInfo,
                   fake_package_server::ok(
                       json{{"is_encrypted", false}, {"model_type", 1}, {"pyrrow_config", kDialog}}.dump()));
        // One object mixes a template given as JSON text ("qwen") with one given as an object
        // ("qwen2.5"); a pull decodes both.
        cms_.reply(fake_package_server::kTemplates, fake_package_server::ok(R"([
            {"qwen": "{\"user\": \"<q>\", \"beg\": \"b\"}", "qwen2.5": {"user": "<q25>", "beg": "b"}},
            {"bge": {"separator_token": "[SEP]", "classification_token": "[CLS]"}}])"));
    }

    tarnel_test::run_result run(const std::vector<std::string>& args, const std::string& mode = "",
                                const std::string& input = "") {
        tarnel_test::input_pipe in(input);
        tarnel_test::run_options opts;
        // The mode tells the stub how to behave, for example "fail"; an empty mode lets it
        // succeed.
        opts.env = tarnel_test::stub_modelscope_env(mode);
        opts.stdin_fd = in.fd();
        opts.deadline = std::chrono::seconds(120);
        auto r = box_.run(args, opts);
        // Keeps everything each run printed, so the token test can check that no secret reached
        // any output.
        seen_ += r.out + r.err;
        return r;
    }

    std::string file(const std::string& fixed) { return drovik_test::readAll(box_.host_path(fixed)); }
    // symlink_status makes a link count as existing even when it is dangling, so planted links are
    // seen.
    bool exists(const std::string& fixed) { return fs::exists(fs::symlink_status(box_.host_path(fixed))); }
    json cfg() { return json::parse(file(kCfg)); }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        const json c = cfg();
        for (const auto& m : c["model_cfg_list"]) out.push_back(m["model_id"]);
        return out;
    }

    fake_package_server cms_;
    tarnel_test::sandbox box_;
    std::string seen_;
};

TEST_F(ModelCommands, PullWritesTheModelsConfigurationAndItsEntry) {
    auto r = run({"pull", "api", kUrl});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("Pulling api model...\nCurrent Soc :  8550\n"));
    EXPECT_THAT(r.out, HasSubstr("Downloading " + kUrl + "\nModel " + kUrl + " downloaded successfully!\n"));
    EXPECT_THAT(r.out, EndsWith("\n Pull API " + kUrl + " successfully!\n"));
    // Exactly three requests, in order: the list filtered by version and SoC, the record with the
    // url's slash percent-encoded as %2F, then the templates.
    EXPECT_THAT(cms_.targets(),
                ElementsAre("/api/v1/model/list/all?drovik_version=3.3.0&soc=8550",
                            "/api/v1/model/info?drovik_version=3.3.0&model_url=zelmot%2FQwen2.5-0.5B-8550",
                            "/api/v1/prompt/template/list"));

    // The stub writes the requested url into model.bin, which ties the file to this particular
    // pull.
    EXPECT_EQ(file(kModels + kId + "/model.bin"), kUrl);
    auto written = json::parse(file(kModels + kId + "/" + kId + ".json"));
    // Relative paths in the dialog are made absolute under the model folder, so "tokenizer.json"
    // becomes kModels + kId + "/tokenizer.json".
    EXPECT_EQ(written["dialog"]["tokenizer"]["path"], kModels + kId + "/tokenizer.json");
    EXPECT_EQ(written["dialog"]["engine"]["model"]["binary"]["ctx-bins"][0], kModels + kId + "/model.bin");

    json c = cfg();
    // The pulled entry goes first in the list; the existing m1 follows, and the default stays as
    // it was.
    EXPECT_THAT(ids(), ElementsAre(kId, "m1"));
    const json& entry = c["model_cfg_list"][0];
    EXPECT_EQ(entry["cfg_path"], "./models/" + kId + "/" + kId + ".json");
    EXPECT_EQ(entry["prompt_template_type"], "qwen2.5");
    // The owner is taken from the url's first part, not kept from the record.
    EXPECT_EQ(entry["model_owner"], "zelmot");
    EXPECT_EQ(c["default_model_id"], "m1");
    // One object per template name (the server registers only an object's first), members sorted.
    EXPECT_EQ(c["prompt_template_list"], json::parse(R"([{"qwen": {"beg": "b", "user": "<q>"}},
        {"qwen2.5": {"beg": "b", "user": "<q25>"}},
        {"bge": {"classification_token": "[CLS]", "separator_token": "[SEP]"}}])"));

    // A second pull replaces its own entry in place.
    r = run({"pull", "api", kUrl});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(ids(), ElementsAre(kId, "m1"));
    EXPECT_EQ(cfg()["model_cfg_list"][1], c["model_cfg_list"][1]);
}

TEST_F(ModelCommands, ARelativeResFolderIsTakenUnderTheWorkFolder) {
    box_.write_file(kCfg, apiCfg("res/", ""));  // no models: the pulled one becomes the default
    auto r = run({"pull", "api", kOtherUrl});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(exists(kModels + kOtherId + "/model.bin"));
    EXPECT_THAT(ids(), ElementsAre(kOtherId));
    EXPECT_EQ(cfg()["default_model_id"], kOtherId);
    // With "res/" instead of "./res/", the files still land under the work folder's res/models.
    EXPECT_EQ(cfg()["model_cfg_list"][0]["prompt_template_type"], "bge");
}

TEST_F(ModelCommands, AFailedDownloadRemovesOnlyWhatThisPullMade) {
    ASSERT_EQ(run({"pull", "api", kUrl}).code, 0);
    const std::string before = file(kCfg);
    const std::string suggestion =
        "✗ Error: failed to download model\n└─ Caused by: Python script failed with error: exit status 1\n\n"
        "! Suggestions:\n  1. if the failure is related to ModelScope auth, run: tarnel token modelscope\n";

    // Pulled before: the server still lists it, so its files stay.
    auto r = run({"pull", "api", kUrl}, "fail");
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, EndsWith(suggestion));
    EXPECT_EQ(file(kCfg), before);
    EXPECT_EQ(file(kModels + kId + "/model.bin"), kUrl);
    EXPECT_TRUE(exists(kModels + kId + "/" + kId + ".json"));

    // New: the folder the download began goes again.
    r = run({"pull", "api", kOtherUrl}, "fail");
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, EndsWith(suggestion));
    EXPECT_FALSE(exists(kModels + kOtherId));
    EXPECT_TRUE(exists(kModels + "m1/cfg.json"));
    EXPECT_EQ(file(kCfg), before);
}

TEST_F(ModelCommands, RefusedPullsLeaveApiCfgAsItWas) {
    struct Case {
        const char* name;
        std::string url;
        std::string infoReply, templatesReply;  // "" keeps the fixture's
        std::string err;
        bool downloads;
    };
    const std::string notListed =
        " is not correct, please use 'tarnel remote-list api' find correct modelUrl\n";
    // For cases marked downloads, the failure comes after the download has run, so stderr also
    // holds download output and only its end is compared; the other cases must print exactly the
    // error.
    const Case cases[] = {
        {"trailing slash", kUrl + "/", "", "",
         "✗ Error: validateApiPullArgs\n└─ Caused by: the api model url " + kUrl + "/" + notListed, false},
        {"other letter case", "zelmot/qwen2.5-0.5B-8550", "", "",
         "✗ Error: validateApiPullArgs\n└─ Caused by: the api model url zelmot/qwen2.5-0.5B-8550" + notListed,
         false},
        {"no folder name", "zelmot/..", "", "",
         "✗ Error: invalid model url\n└─ Caused by: model id \"..\" names no model folder (it is empty, "
         "\".\" or "
         "\"..\", or holds \"/\", \"\\\" or NUL)\n",
         false},
        {"version too low", kUrl, R"({"code": 4003, "message": ""})", "",
         "✗ Error: your tarnel version is too low, please install the required version and try again\n",
         false},
        {"the server's own words", kUrl, R"({"code": 4003, "message": "please upgrade"})", "",
         "✗ Error: please upgrade\n", false},
        {"templates refused", kUrl, "", R"({"code": 500, "message": "db down"})",
         "✗ Error: failed to get prompt\n└─ Caused by: CMS returned status 500: db down\n", true},
        {"templates without data", kUrl, "", R"({"code": 200, "message": "ok"})",
         "✗ Error: failed to decode prompt\n└─ Caused by: the prompt template reply holds no data\n", true},
    };
    const std::string before = file(kCfg);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Running SetUp again restores the fixture's replies, config and api_cfg.json, so each
        // case starts clean before its own overrides.
        SetUp();
        if (!c.infoReply.empty()) cms_.reply(fake_package_server::kModelInfo, c.infoReply);
        if (!c.templatesReply.empty()) cms_.reply(fake_package_server::kTemplates, c.templatesReply);
        auto r = run({"pull", "api", c.url});
        EXPECT_EQ(r.code, 1);
        if (c.downloads) {
            EXPECT_THAT(r.err, EndsWith(c.err));
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(file(kCfg), before);
        // The model folder exists exactly for the cases that got as far as the download.
        EXPECT_EQ(exists(kModels + kId), c.downloads);
        EXPECT_TRUE(exists(kModels + "m1/cfg.json"));
        // Cleared so the next case finds no folder left by this one.
        fs::remove_all(box_.host_path(kModels + kId));
    }
}

// A model id names a folder, and the pull writes its configuration "<id>.json" in it: every id whose
// configuration a folder can name is pulled (its temporary file's name fits too); a longer one, or a
// folder standing where the configuration goes, is refused before anything is downloaded.
TEST_F(ModelCommands, AConfigurationThatCouldNotBeWrittenIsRefusedBeforeTheDownload) {
    struct Case {
        std::string id;
        std::string
            planted;  // what stands at <id>/<id>.json: "folder", "dangling" (a link into a missing folder)
        std::string err;  // "" when the pull succeeds
    };
    // The configuration's name is the id plus ".json", so its length is n + 5: 251 gives 256, over
    // the 255 limit, while 250 gives exactly 255 and is accepted.
    auto tooLong = [](size_t n) {
        return "✗ Error: invalid model url\n└─ Caused by: model id \"" + std::string(n, 'q') +
               "\" is too long: its configuration file would need a name of " + std::to_string(n + 5) +
               " bytes, and the models folder takes at most 255\n";
    };
    const Case cases[] = {
        {std::string(243, 'q'), "", ""},
        {std::string(250, 'q'), "", ""},
        {std::string(251, 'q'), "", tooLong(251)},
        {std::string(255, 'q'), "", tooLong(255)},
        {kId, "folder",
         "✗ Error: failed to resolve model config file\n└─ Caused by: replace " + kModels + kId + "/" + kId +
             ".json: is a directory\n"},
        {kOtherId, "dangling",
         "✗ Error: failed to resolve model config file\n└─ Caused by: open " + kModels + kOtherId +
             "/../gone/cfg.json: no such file or directory\n"},
    };
    json listed = json::array();
    // Every id is listed, so each one passes the listing check and reaches the name-length and
    // path checks.
    for (const Case& c : cases) listed.push_back({{"name", "m"}, {"url", "zelmot/" + c.id}});
    cms_.reply(fake_package_server::kModelList, fake_package_server::ok(listed.dump()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.size());
        const std::string url = "zelmot/" + c.id, before = file(kCfg);
        const auto planted = box_.host_path(kModels + c.id + "/" + c.id + ".json");
        // A non-empty folder at the configuration's path cannot be replaced by a plain file.
        if (c.planted == "folder") fs::create_directories(planted / "kept");
        if (c.planted == "dangling") {
            fs::create_directories(planted.parent_path());
            // A relative link resolves from its own folder, to <models>/<id>/../gone/cfg.json,
            // which does not exist.
            fs::create_symlink("../gone/cfg.json", planted);
        }
        // With the stub's record removed, its absence after a refusal proves that no download ran.
        fs::remove(box_.host_path(tarnel_test::kStubCalls));
        auto r = run({"pull", "api", url});
        if (c.err.empty()) {
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(file(kModels + c.id + "/model.bin"), url);
            EXPECT_TRUE(exists(kModels + c.id + "/" + c.id + ".json"));
            EXPECT_THAT(ids(), ::testing::Contains(c.id));
        } else {
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_FALSE(exists(tarnel_test::kStubCalls)) << "downloaded in vain";
            // A refused id leaves a folder only where the test planted one itself.
            EXPECT_EQ(exists(kModels + c.id), !c.planted.empty());
            EXPECT_EQ(file(kCfg), before);
        }
    }
}

// `count` template objects of `members` members each ("k0": "u", ...), as the content server lists them.
std::string templateObjects(int count, int members) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        out += i > 0 ? ",{" : "{";
        for (int k = 0; k < members; ++k) out += (k > 0 ? ",\"k" : "\"k") + std::to_string(k) + "\":\"u\"";
        out += "}";
    }
    return out + "]";
}

// What a pull writes, the next command reads: templates that would make api_cfg.json unreadable (or
// larger than its bound) fail the pull and leave the file as it was; the values decoded from one reply's
// texts count against one bound.
TEST_F(ModelCommands, ApiCfgIsWrittenOnlyWhenItCanBeReadBack) {
    const std::string most = std::to_string(convert::kMaxJsonValues);
    const std::string refused = "refused to write " + kCfg + ": ";
    // Texts holding JSON: 99 nested arrays; 7 of 190,000 empty objects; 96 nested arrays of 60,000 numbers.
    const std::string deep = json(std::string(99, '[') + std::string(99, ']')).dump();
    std::string empties, ones;
    for (int i = 0; i < 190000; ++i) empties += i > 0 ? ",{}" : "[{}";
    for (int i = 0; i < 60000; ++i) ones += i > 0 ? ",1" : "1";
    std::string manyTexts = "[{";
    for (int i = 0; i < 7; ++i)
        manyTexts += (i > 0 ? ",\"t" : "\"t") + std::to_string(i) + "\":" + json(empties + "]").dump();
    const std::string wide = json(std::string(96, '[') + ones + std::string(96, ']')).dump();
    struct Case {
        const char* name;
        std::string templates;
        std::string err;  // "" when the pull writes the templates
    };
    // 15 × 9,000 = 135,000 members pass and 20 × 9,000 = 180,000 fail. Since writing doubles the
    // count, the value bound lies between 270,000 and 360,000.
    const Case cases[] = {
        {"15 objects of 9,000 members", templateObjects(15, 9000), ""},
        // One object per member once written: twice the values the reply held.
        {"20 objects of 9,000 members", templateObjects(20, 9000),
         "✗ Error: failed to write config file\n└─ Caused by: " + refused + "JSON document with more than " +
             most + " values\n"},
        {"a text of 99 nested arrays", R"([{"qwen2.5": )" + deep + "}]",
         "✗ Error: failed to write config file\n└─ Caused by: " + refused +
             "JSON nested deeper than 100 levels\n"},
        {"7 texts of 190,000 empty objects", manyTexts + "}]",
         "✗ Error: failed to decode prompt\n└─ Caused by: invalid prompt JSON for \"t1\": JSON document with "
         "more than " +
             most + " values\n"},
        {"a text of 60,000 numbers 96 arrays deep", R"([{"qwen2.5": )" + wide + "}]",
         "✗ Error: failed to write config file\n└─ Caused by: " + refused + "more than " +
             std::to_string(application::kMaxApiCfgBytes) + " bytes of JSON\n"},
    };
    const std::string before = file(kCfg);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same file, since a passing case rewrites it.
        box_.write_file(kCfg, before);
        // Keeps every reply under 4 MiB, so a refusal comes from the written-file bounds and not
        // from the reply's size.
        ASSERT_LT(fake_package_server::ok(c.templates).size(), 4u << 20);
        cms_.reply(fake_package_server::kTemplates, fake_package_server::ok(c.templates));
        auto r = run({"pull", "api", kUrl});
        if (c.err.empty()) {
            EXPECT_EQ(r.code, 0) << r.err;
        } else {
            EXPECT_EQ(r.code, 1);
            EXPECT_THAT(r.err, EndsWith(c.err));
            EXPECT_TRUE(file(kCfg) == before) << "api_cfg.json changed";
        }
        // A refused pull must leave a file that still lists m1, and an accepted one a file that
        // lists both models.
        auto listed = run({"list", "api"});
        EXPECT_EQ(listed.code, 0) << listed.err;
        EXPECT_EQ(listed.out, c.err.empty() ? kId + "\nm1\n" : "m1\n");
    }
}

TEST_F(ModelCommands, ListAndRemove) {
    EXPECT_EQ(run({"list", "api"}).out, "m1\n");
    box_.write_file(kCfg, apiCfg("./res/", R"("m1", "m2")"));
    box_.write_file(kModels + "m2/w.bin", "w");
    const std::string prompt = "Are you sure you want to perform the operation?(yes/no): ";

    // One unknown name fails the whole command, and only the unknown name is reported.
    auto r = run({"rm", "api", "m1", "ghost"}, "", "yes\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: enter model name incorrectly, wrong name contains [ghost]\n");
    r = run({"rm", "api", "m1"}, "", "no\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, prompt);
    EXPECT_TRUE(exists(kModels + "m1/cfg.json"));

    // The answer is accepted with surrounding spaces and in upper case.
    r = run({"rm", "api", "m1"}, "", " YES \n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, prompt);
    EXPECT_FALSE(exists(kModels + "m1"));
    EXPECT_TRUE(exists(kModels + "m2/w.bin"));
    EXPECT_THAT(ids(), ElementsAre("m2"));
    // Removing the default model's entry leaves default_model_id as it was.
    EXPECT_EQ(cfg()["default_model_id"], "m1");
    EXPECT_EQ(run({"list", "api"}).out, "m2\n");

    // Run as nobody, the removal is refused and the files stay.
    r = box_.run({"rm", "api", "m2"}, /*as_nobody=*/true);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("✗ Error: permission denied\n"));
    EXPECT_TRUE(exists(kModels + "m2/w.bin"));

    fs::remove(box_.host_path(kCfg));
    r = run({"list", "api"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "✗ Error: failed to find the Linux API configuration file.\n");
}

TEST_F(ModelCommands, RemovalNeverLeavesTheModelsFolder) {
    // "rm api .." names no model.
    auto r = run({"rm", "api", ".."}, "", "yes\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: enter model name incorrectly, wrong name contains [..]\n");
    EXPECT_TRUE(exists(kModels + "m1/cfg.json"));
    // An empty name is unknown too, not a bad id.
    r = run({"rm", "api", ""}, "", "yes\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: enter model name incorrectly, wrong name contains []\n");

    // An id edited into the file by hand is refused before anything is removed.
    box_.write_file(kCfg, apiCfg("./res/", R"("m1", "..")"));
    const std::string before = file(kCfg);
    r = run({"rm", "api", "m1", ".."}, "", "yes\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("Error: model id \"..\" names no model folder"));
    EXPECT_TRUE(exists(kModels + "m1/cfg.json"));
    EXPECT_EQ(file(kCfg), before);
}

TEST_F(ModelCommands, DownloadRemovesOnlyTheFolderItMade) {
    // The model lands in <dir>/<id>, and the printed save path names that folder.
    auto r = run({"download", "api", kUrl, "--dir", "/opt/dl"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, EndsWith("Model " + kUrl + " downloaded successfully!\nModel Save Path /opt/dl/" +
                                kId + "\n"));
    EXPECT_EQ(file("/opt/dl/" + kId + "/model.bin"), kUrl);

    const std::string failed =
        "✗ Error: Failed to download model\n└─ Caused by: Python script failed with error: exit status 1\n";
    // A failed re-download must keep the files an earlier download left there.
    r = run({"download", "api", kUrl, "-d", "/opt/dl"}, "fail");
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, EndsWith(failed));
    EXPECT_EQ(file("/opt/dl/" + kId + "/model.bin"), kUrl);
    r = run({"download", "api", kOtherUrl, "-d", "/opt/dl"}, "fail");
    EXPECT_THAT(r.err, EndsWith(failed));
    EXPECT_FALSE(exists("/opt/dl/" + kOtherId));

    r = run({"download", "api", kUrl, "--dir", ""});
    EXPECT_EQ(r.err,
              "✗ Error: download directory cannot be empty\n\n! Suggestions:\n  1. please specify a "
              "directory using "
              "--dir or -d\n");
    // The id is checked before the target directory is created, so /opt/dl2 never appears.
    r = run({"download", "api", "zelmot/..", "--dir", "/opt/dl2"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(
        r.err, StartsWith("✗ Error: invalid model url\n└─ Caused by: model id \"..\" names no model folder"));
    EXPECT_FALSE(exists("/opt/dl2"));
}

TEST_F(ModelCommands, TheTokenIsStoredEncipheredAndNeverShown) {
    const std::string plain = "ms-secret-token";
    std::string sealed = drovik_test::encipherRarevi(plain);
    sealed.pop_back();
    const std::string config = file(kConfig);

    const std::pair<std::string, std::string> refused[] = {
        {fake_package_server::ok(R"({"token": "  "})"), "empty token in CMS response"},
        {R"({"code": 401, "data": "expired"})", "CMS returned status 401: expired"},
    };
    for (const auto& [reply, cause] : refused) {
        cms_.reply(fake_package_server::kToken, reply);
        auto r = run({"token", "modelscope"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "✗ Error: failed to refresh ModelScope token\n└─ Caused by: " + cause +
                             "\n\n! Suggestions:\n  1. check Rag CMS endpoint "
                             "/api/v1/model/modelscope/token, ragCms address "
                             "in config, and network\n");
        EXPECT_EQ(file(kConfig), config);
    }

    // The spaces around the token are trimmed before it is stored, and "ms" works as a short name
    // for modelscope.
    cms_.reply(fake_package_server::kToken,
               fake_package_server::ok(json{{"token", " " + sealed + " "}}.dump()));
    auto r = run({"token", "ms"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "ModelScope token ciphertext has been written to system.yaml (system.modelScopeAccessTokenEnc).\n");
    EXPECT_THAT(file(kConfig), HasSubstr("modelScopeAccessTokenEnc: " + sealed));
    EXPECT_THAT(file(kConfig), HasSubstr("address: " + cms_.url()));

    // The next download deciphers it for the ModelScope client.
    ASSERT_EQ(run({"pull", "api", kUrl}).code, 0);
    // The stub records the token it was handed, which shows that tarnel deciphered the stored
    // value for the client.
    EXPECT_THAT(file(tarnel_test::kStubCalls), HasSubstr(R"("token": ")" + plain + R"(")"));
    // Neither the plain nor the enciphered token may show up in any output of this test's runs or
    // in the log.
    for (const std::string& secret : {plain, sealed}) {
        EXPECT_THAT(seen_, Not(HasSubstr(secret)));
        EXPECT_THAT(file(kLog), Not(HasSubstr(secret)));
    }
}

// The token file the user names is read whatever its kind, a pipe (`<(echo tok)`, /dev/stdin) or a FIFO
// included, within its bound: an endless one is skipped.
TEST_F(ModelCommands, ATokenFileIsReadWhateverItsKind) {
    const fs::path fifo = box_.host_path("/opt/token.fifo");
    // A FIFO opened for reading blocks until a writer opens it, which is why every case starts a
    // writer.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path, input, token;  // token "" when none reaches the download
    };
    const Case cases[] = {
        {"/dev/stdin", " piped-token \n", "piped-token"},
        {"/opt/token.fifo", "", "fifo-token"},
        {"/dev/zero", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The shell's redirect blocks until a reader opens the FIFO, so the token is delivered
        // only when tarnel reads that file.
        drovik_test::child_process writer({"/bin/sh", "-c", "printf 'fifo-token\\n' > " + fifo.string()});
        fs::remove(box_.host_path(tarnel_test::kStubCalls));
        tarnel_test::input_pipe in(c.input);
        tarnel_test::run_options opts;
        opts.env = tarnel_test::stub_modelscope_env();
        // The token file's path comes from this variable, and the file is read whatever kind it
        // is.
        opts.env["MODELSCOPE_ACCESS_TOKEN_FILE"] = c.path;
        opts.stdin_fd = in.fd();
        opts.deadline = std::chrono::seconds(120);
        auto r = box_.run({"pull", "api", kUrl}, opts);
        ASSERT_EQ(r.code, 0) << r.err;
        const json call = json::parse(file(tarnel_test::kStubCalls));
        // /dev/zero never ends, so the read stops at its 65,536-byte bound, the token is skipped
        // and the download still runs with a null token.
        if (c.token.empty()) {
            EXPECT_TRUE(call["token"].is_null()) << call.dump();
            EXPECT_THAT(file(kLog), HasSubstr("read /dev/zero: larger than 65536 bytes"));
        } else {
            EXPECT_EQ(call["token"], c.token);
        }
    }
}

TEST_F(ModelCommands, TwoPullsAtOnceKeepBothEntries) {
    // Both downloads wait for each other, so each pull has read api_cfg.json before either writes it.
    fs::create_directories(box_.host_path("/opt/meet"));
    tarnel_test::run_options opts;
    opts.env = tarnel_test::stub_modelscope_env();
    // The stub waits in this folder until both downloads arrive, so neither pull writes
    // api_cfg.json before both have read it.
    opts.env["STUB_MODELSCOPE_MEET"] = "/opt/meet";
    auto first = box_.start({"pull", "api", kUrl}, opts);
    auto second = box_.start({"pull", "api", kOtherUrl}, opts);
    ASSERT_EQ(first->wait_exit(std::chrono::seconds(120)), 0) << first->err();
    ASSERT_EQ(second->wait_exit(std::chrono::seconds(120)), 0) << second->err();
    // Neither pull's write may drop the other's entry.
    EXPECT_THAT(ids(), ElementsAre(kId, kOtherId, "m1"));
}

// The pids the stub recorded for its download in `mode` ("hang" or "orphan"), once it has; {0, 0} at the
// deadline.
std::pair<pid_t, pid_t> recordedDownload(const tarnel_test::sandbox& box, const std::string& mode = "hang") {
    // 1,200 polls of 50 ms bound the wait at 60 seconds.
    for (int i = 0; i < 1200; ++i) {
        std::ifstream calls(box.host_path(tarnel_test::kStubCalls));
        for (std::string line; std::getline(calls, line);) {
            // The stub may be midway through writing a line; parsing without exceptions turns such
            // a line into a non-object that is skipped.
            json call = json::parse(line, nullptr, false);
            if (call.is_object() && call.value("call", "") == mode) return {call["pid"], call["helper"]};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {0, 0};
}

// True once the stub has recorded `count` held downloads; false at the deadline.
bool heldDownloads(const tarnel_test::sandbox& box, size_t count) {
    for (int i = 0; i < 1200; ++i) {
        std::ifstream calls(box.host_path(tarnel_test::kStubCalls));
        size_t held = 0;
        for (std::string line; std::getline(calls, line);)
            held += line.find(R"("call": "held")") != std::string::npos;
        if (held >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_F(ModelCommands, PullsOfOneModelTakeTurns) {
    // Each pull of the model starts while the one before it is held in its download, just before it
    // writes the model or fails. Each waits its turn: none removes what another reported pulled, a pull
    // that found the folder left by a failed one makes its own, and a failed download's part never lands
    // in the folder of the one that succeeds.
    struct Case {
        const char* name;
        std::vector<std::string> modes;  // of the pulls in the order they start: "" succeeds, "fail" fails
        bool partGone;                   // the last pull succeeds after failed ones
    };
    const Case cases[] = {
        {"the first fails, the second succeeds", {"fail", ""}, true},
        {"the first succeeds, the second fails", {"", "fail"}, false},
        {"two fail, the third succeeds", {"fail", "fail", ""}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(box_.host_path(kModels + kId));
        fs::remove(box_.host_path(tarnel_test::kStubCalls));
        std::vector<std::unique_ptr<drovik_test::child_process>> pulls;
        // Creating the release file is what lets the stub finish the held download.
        auto release = [&](size_t i) { box_.write_file("/opt/release" + std::to_string(i), ""); };
        for (size_t i = 0; i < c.modes.size(); ++i) {
            // A release file left from an earlier case would let this pull through at once.
            fs::remove(box_.host_path("/opt/release" + std::to_string(i)));
            tarnel_test::run_options opts;
            opts.env = tarnel_test::stub_modelscope_env(c.modes[i]);
            opts.env["STUB_MODELSCOPE_HOLD"] = "/opt/release" + std::to_string(i);
            pulls.push_back(box_.start({"pull", "api", kUrl}, opts));
            if (i > 0) {
                // A later pull must be found waiting for the lock while the one before it is still
                // held; running() rules out that it just ended.
                ASSERT_TRUE(drovik_test::ended_or_waiting_for_lock(*pulls[i], std::chrono::seconds(60)));
                EXPECT_TRUE(pulls[i]->running()) << "pull " << i << " did not wait: " << pulls[i]->err();
                // Only once the newer pull is waiting is the older one released, so the newer one
                // takes the lock after it.
                release(i - 1);
            }
            // i + 1 held downloads means this pull has got through the lock and into its own
            // download.
            ASSERT_TRUE(heldDownloads(box_, i + 1)) << pulls[i]->out() << pulls[i]->err();
        }
        // The last pull is released only after every earlier one has been let go.
        release(c.modes.size() - 1);

        for (size_t i = 0; i < pulls.size(); ++i) {
            const bool fails = c.modes[i] == "fail";
            EXPECT_EQ(pulls[i]->wait_exit(std::chrono::seconds(120)), fails ? 1 : 0) << pulls[i]->err();
            if (!fails) {
                EXPECT_THAT(pulls[i]->out(), EndsWith("\n Pull API " + kUrl + " successfully!\n"));
            }
        }
        EXPECT_EQ(file(kModels + kId + "/model.bin"), kUrl);
        EXPECT_TRUE(exists(kModels + kId + "/" + kId + ".json"));
        EXPECT_THAT(ids(), ElementsAre(kId, "m1"));
        // After failed pulls, part.bin must not show up in the successful one's folder.
        if (c.partGone) {
            EXPECT_FALSE(exists(kModels + kId + "/part.bin")) << "the downloads shared a folder";
        }
    }
}

TEST_F(ModelCommands, AnInterruptedPullEndsItsDownloadAndTheNextPullDownloadsAgain) {
    // SIGHUP is the terminal going away, SIGPIPE the reader of its output gone (`| head`): the same as an
    // interruption. Every way ends the download's whole tree, the helper its child started included.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        fs::remove(box_.host_path(tarnel_test::kStubCalls));
        tarnel_test::output_pipe head;
        tarnel_test::run_options opts;
        opts.env = tarnel_test::stub_modelscope_env("hang");
        // For SIGPIPE, standard output goes to a pipe whose reader the test closes, instead of a
        // signal being sent.
        if (sig == SIGPIPE) opts.stdout_fd = head.fd();
        auto pull = box_.start({"pull", "api", kOtherUrl}, opts);
        // Waiting for the stub to record its pids shows the download has begun before the pull is
        // interrupted.
        auto [child, helper] = recordedDownload(box_);
        ASSERT_GT(child, 0) << pull->out() << pull->err();
        if (sig == SIGPIPE)
            head.close_reader();  // the child's next line meets it
        else
            pull->send_signal(sig);
        // The exit status is 128 + signal, for example 137 for SIGKILL.
        EXPECT_EQ(pull->wait_exit(std::chrono::seconds(30)), 128 + sig);
        // Both the download's child and the helper it started must be gone, not only the tarnel
        // process.
        EXPECT_TRUE(drovik_test::process_gone(child, std::chrono::seconds(10)));
        EXPECT_TRUE(drovik_test::process_gone(helper, std::chrono::seconds(10)));
        ::kill(helper, SIGKILL);
        // An interrupted download must leave no model.bin, so the later pull has to download
        // again.
        EXPECT_FALSE(exists(kModels + kOtherId + "/model.bin"));
    }
    auto r = run({"pull", "api", kOtherUrl});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(file(kModels + kOtherId + "/model.bin"), kOtherUrl);
    EXPECT_THAT(ids(), ElementsAre(kOtherId, "m1"));
}

TEST_F(ModelCommands, APullEndsWhenItsDownloadEndsThoughAHelperKeepsItsOutput) {
    // The helper would hold the output pipes for ten minutes; the deadline only bounds a hang.
    tarnel_test::run_options opts;
    opts.env = tarnel_test::stub_modelscope_env("orphan");
    opts.deadline = std::chrono::seconds(120);
    // run returns only after tarnel exits; the 120-second deadline is far below the helper's ten
    // minutes.
    auto r = box_.run({"pull", "api", kOtherUrl}, opts);
    auto [child, helper] = recordedDownload(box_, "orphan");
    ASSERT_GT(helper, 0);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Pull API " + kOtherUrl + " successfully!"));
    EXPECT_EQ(file(kModels + kOtherId + "/model.bin"), kOtherUrl);
    // What the download left running ends with it.
    EXPECT_TRUE(drovik_test::process_gone(helper, std::chrono::seconds(10)));
    ::kill(helper, SIGKILL);
}

TEST_F(ModelCommands, ABindMountedApiCfgIsRewrittenInPlace) {
    // The namespace is kept between runs, so the bind mount made next stays in place for the
    // following commands.
    ASSERT_TRUE(box_.keep_namespace());
    box_.write_file(kCfg, apiCfg("./res/", R"("m1", "m2")"));
    box_.write_file(kModels + "m2/w.bin", "w");
    box_.write_file("/opt/mounted.json", file(kCfg));
    // On Linux a mount point cannot be replaced by rename, so tarnel must write through the
    // mounted file itself.
    auto m = box_.shell("mount --bind /opt/mounted.json " + kCfg);
    ASSERT_EQ(m.code, 0) << m.err;

    auto r = run({"rm", "api", "m2"}, "", "yes\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(exists(kModels + "m2"));
    r = run({"pull", "api", kUrl});
    EXPECT_EQ(r.code, 0) << r.err;
    // Its exit status is not checked; only its effect on default_model_id is.
    run({"start", "api", "--model", kId});
    // Reads the mount's source file, so the checks see what was written through the mount.
    const json c = json::parse(file("/opt/mounted.json"));
    EXPECT_EQ(c["model_cfg_list"].size(), 2u);
    EXPECT_EQ(c["model_cfg_list"][0]["model_id"], kId);
    EXPECT_EQ(c["model_cfg_list"][1]["model_id"], "m1");
    EXPECT_EQ(c["default_model_id"], kId);
}

TEST_F(ModelCommands, AFullDiskLeavesTheModelsConfigurationAsItWas) {
    // The model folder is a small file system with one free page, which the download takes; the record's
    // configuration needs three more.
    ASSERT_TRUE(box_.keep_namespace());
    json dialog = json::parse(kDialog);
    // A 12,000-byte note makes the configuration need three more 4,096-byte pages (12,000 / 4,096
    // ≈ 2.9, rounded up), while only one page stays free.
    dialog["note"] = std::string(12000, 'n');
    json info = {{"is_encrypted", false}, {"model_type", 1}, {"pyrrow_config", dialog.dump()}};
    cms_.reply(fake_package_server::kModelInfo, fake_package_server::ok(info.dump()));
    const std::string folder = kModels + kId, config = folder + "/" + kId + ".json";
    const std::string old = R"({"dialog": {"tokenizer": {"path": "old"}}})";
    // The dd fills the 64 KiB tmpfs until it reports no space (hence "|| true"), then truncate
    // gives one 4,096-byte page back, which the model download takes.
    auto m =
        box_.shell("set -e\nD=" + folder + "\nmkdir -p \"$D\"\nmount -t tmpfs -o size=64k tmpfs \"$D\"\n" +
                   "printf '%s' '" + old + "' > \"$D/" + kId + ".json\"\n" +
                   "dd if=/dev/zero of=\"$D/fill\" bs=4096 2>/dev/null || true\n"
                   "truncate -s -4096 \"$D/fill\"\n");
    ASSERT_EQ(m.code, 0) << m.err;
    const std::string before = file(kCfg);

    auto r = run({"pull", "api", kUrl});
    EXPECT_NE(r.code, 0);
    EXPECT_THAT(r.out + r.err, HasSubstr("no space left on device"));
    EXPECT_EQ(box_.shell("cat " + config).out, old);
    // Exactly these three names: the new configuration must not leave a partial or temporary file
    // behind.
    EXPECT_EQ(box_.shell("LC_ALL=C ls -A " + folder).out, kId + ".json\nfill\nmodel.bin\n")
        << "temporary file left";
    EXPECT_EQ(file(kCfg), before);

    // With the filler gone there is room, and the next pull writes the full configuration.
    ASSERT_EQ(box_.shell("rm " + folder + "/fill").code, 0);
    r = run({"pull", "api", kUrl});
    ASSERT_EQ(r.code, 0) << r.err;
    auto written = json::parse(box_.shell("cat " + config).out);
    EXPECT_EQ(written["note"], std::string(12000, 'n'));
    EXPECT_EQ(written["dialog"]["tokenizer"]["path"], folder + "/tokenizer.json");
    EXPECT_THAT(ids(), ElementsAre(kId, "m1"));
}

TEST_F(ModelCommands, DownloadRefusesAFolderPlantedByAnotherUser) {
    // A shared folder where user 65534 planted a link to a root-only folder and a folder of its own.
    fs::create_directories(box_.host_path("/opt/shared"));
    // Mode 01777 is world-writable with the sticky bit, like /tmp, so any user could have planted
    // entries there.
    fs::permissions(box_.host_path("/opt/shared"), fs::perms(01777));
    fs::create_directories(box_.host_path("/opt/secret"));
    fs::permissions(box_.host_path("/opt/secret"), fs::perms(0700));
    fs::create_symlink("/opt/secret", box_.host_path("/opt/shared/" + kId));
    // lchown changes the owner of the link itself, not of /opt/secret.
    ASSERT_EQ(::lchown(box_.host_path("/opt/shared/" + kId).c_str(), 65534, 65534), 0);
    fs::create_directories(box_.host_path("/opt/shared/" + kOtherId));
    ASSERT_EQ(::chown(box_.host_path("/opt/shared/" + kOtherId).c_str(), 65534, 65534), 0);

    auto r = run({"download", "api", kUrl, "-d", "/opt/shared"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("model folder /opt/shared/" + kId + " is a symbolic link"));
    // The root-only folder the link points to must be left empty.
    EXPECT_TRUE(fs::is_empty(box_.host_path("/opt/secret")));
    r = run({"download", "api", kOtherUrl, "-d", "/opt/shared"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("model folder /opt/shared/" + kOtherId + " belongs to another user"));
    EXPECT_TRUE(fs::is_empty(box_.host_path("/opt/shared/" + kOtherId)));
    // Both refusals happen before any download runs.
    EXPECT_FALSE(exists(tarnel_test::kStubCalls));
}

TEST_F(ModelCommands, PeersTextIsShownWithItsControlsEscaped) {
    cms_.reply(fake_package_server::kModelList, fake_package_server::ok(R"([
        {"name": "通义千问", "url": "zelmot/qwen", "model_type": 1, "create_time": "2025"},
        {"name": "\u001b]0;owned\u0007\u001b[2J\u001b[31mred", "url": "zelmot/x", "model_type": 1},
        {"name": "ok\r\nforged\trow", "url": "zelmot/y", "model_type": 1}])"));
    auto r = run({"remote-list", "api"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("通义千问 "));
    EXPECT_THAT(r.out, HasSubstr("\\x1b]0;owned\\x07\\x1b[2J\\x1b[31mred "));
    EXPECT_THAT(r.out, HasSubstr("ok\\x0d\\x0aforged\\x09row "));
    // Escaped line breaks add no rows, so the output has exactly five newlines.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5);  // the SoC line, the header, three rows
    EXPECT_EQ(r.out.find_first_of("\x1b\x07\r\t"), std::string::npos);
}

TEST_F(ModelCommands, AScriptEchoingItsArgumentsNeverPutsTheKeyInTheLog) {
    // The script prints its arguments to both streams and fails, so the key would reach the log if
    // tarnel did not remove it.
    box_.write_file(kPkgDir + "zyn-openai-api.sh",
                    "#!/bin/sh\necho \"args: $*\"\necho \"failed: $*\" >&2\nexit 1\n", 0755);
    const std::string key = "sk-e2e-secret-4242";
    auto r = run({"start", "api", "--api_key", key});
    EXPECT_EQ(r.code, 1);
    const std::string log = file(kLog);
    EXPECT_THAT(log, HasSubstr("args: start"));
    EXPECT_THAT(log, HasSubstr("failed: start"));
    EXPECT_THAT(log, Not(HasSubstr(key)));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(key)));
}

TEST_F(ModelCommands, ARecordOfAQuarterMillionBinariesIsPulled) {
    // Within every bound of a reply, and each binary's path rebased into the model folder: a pull that
    // went over the whole configuration once per binary would not end for hours.
    constexpr size_t kBins = 250000;
    json bins = json::array();
    // Names repeat b0 to b9, so the last index, 249,999, gives b9.
    for (size_t i = 0; i < kBins; ++i) bins.push_back("b" + std::to_string(i % 10));
    json dialog = json::parse(kDialog);
    dialog["dialog"]["engine"]["model"]["binary"]["ctx-bins"] = bins;
    cms_.reply(
        fake_package_server::kModelInfo,
        fake_package_server::ok(
            json{{"is_encrypted", false}, {"model_type", 1}, {"pyrrow_config", dialog.dump()}}.dump()));
    auto r = run({"pull", "api", kUrl});
    ASSERT_EQ(r.code, 0) << r.err;
    const json written = json::parse(file(kModels + kId + "/" + kId + ".json"));
    const json& got = written["dialog"]["engine"]["model"]["binary"]["ctx-bins"];
    ASSERT_EQ(got.size(), kBins);
    EXPECT_EQ(got[0], kModels + kId + "/b0");
    EXPECT_EQ(got[kBins - 1], kModels + kId + "/b9");
    EXPECT_EQ(written["dialog"]["tokenizer"]["path"], kModels + kId + "/tokenizer.json");
    EXPECT_THAT(ids(), ElementsAre(kId, "m1"));
}

}  // namespace model_commands_test
