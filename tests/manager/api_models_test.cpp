// Tests of the server-model steps: the remote table and its rows, model ids and folders, the guarded
// removal, the model record request, the prompt templates and their matching, and the model's entry in
// api_cfg.json.
#include "internal/application/api_models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/convert/convert.h"
#include "pkg/http_util/http_client.h"
#include "pkg/tabwriter/tabwriter.h"
#include "support/api_service_fixture.h"
#include "support/fake_package_server.h"
#include "support/temp_dir.h"

namespace api_models_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;
using application::APIService;
using nlohmann::ordered_json;

TEST(AlignedColumns, CellsPadToTheirColumnPlusFourAndTheLastCellStaysAsItIs) {
    // Each column pads to its widest cell plus four spaces. "模型" counts as 2 characters, not its 6
    // UTF-8 bytes, so it gets 6 spaces to reach width 8. The first column is 4 + 4 = 8 wide and
    // the second is 3 + 4 = 7, which puts "llm" and "vlm" at 8 characters.
    EXPECT_EQ(tabwriter::Align("Name\tType\tUrl\nqwen\tllm\to/qwen\n模型\tvlm\to/x\n"),
              "Name    Type    Url\n"
              "qwen    llm     o/qwen\n"
              "模型      vlm     o/x\n");
    // A row with fewer cells, and text that ends without a newline.
    EXPECT_EQ(tabwriter::Align("a\tbbbbbb\tc\nlonger\tx"), "a         bbbbbb    c\nlonger    x");
    EXPECT_EQ(tabwriter::Align(""), "");
}

TEST(QueryText, NamesSortedAndValuesFormEncoded) {
    // Keys come out sorted, so drovik_version precedes soc whatever order they were given in.
    EXPECT_EQ(http_util::EncodeQuery({{"soc", "8550"}, {"drovik_version", "3.3.0"}}),
              "drovik_version=3.3.0&soc=8550");
    // Form encoding turns "/" into %2F, a space into "+", and escapes "&" and "=". Letters,
    // digits, ".", "~", "_" and "-" stay as they are.
    EXPECT_EQ(http_util::EncodeQuery({{"model_url", "zelmot/Qwen2.5 x&y=z~_-"}}),
              "model_url=zelmot%2FQwen2.5+x%26y%3Dz~_-");
}

class RemoteTable : public ::testing::Test {
  protected:
    // The package server fake is built first, and its URL becomes the CMS address before any test
    // body runs.
    RemoteTable() { fx_.conf.ragCms.address = cms_.url(); }
    drovik_test::fake_package_server cms_;
    drovik_test::api_service_fixture fx_;
};

TEST_F(RemoteTable, RowsAreAlignedAndModelTypesReadFromTextOrInteger) {
    // model_type maps as follows: integer 2 gives vlm, and text " LLM " is trimmed and lowercased
    // to llm. Any other integer, text or null gives "unknown", while an absent key leaves the cell
    // empty. A missing create_time leaves the last cell empty, and a missing is_encrypted prints
    // false.
    cms_.reply(cms_.kModelList, cms_.ok(R"([
        {"name": "Qwen2.5-VL", "url": "zelmot/Qwen2.5-VL-3B", "create_time": "2025-01-02 03:04:05",
         "is_encrypted": true, "model_type": 2},
        {"name": "qwen", "url": "zelmot/qwen", "model_type": " LLM "},
        {"name": "odd", "url": "o/odd", "model_type": 7},
        {"name": "word", "url": "o/word", "model_type": "chat"},
        {"name": "null", "url": "o/null", "model_type": null},
        {"name": "none", "url": "o/none"}])"));
    auto r = fx_.call([](APIService& api) { api.RemoteList(); });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Current Soc :  8550\n"
              "Name          Type       Encrypted    Url                     CreateTime\n"
              "Qwen2.5-VL    vlm        true         zelmot/Qwen2.5-VL-3B    2025-01-02 03:04:05\n"
              "qwen          llm        false        zelmot/qwen             \n"
              "odd           unknown    false        o/odd                   \n"
              "word          unknown    false        o/word                  \n"
              "null          unknown    false        o/null                  \n"
              "none                     false        o/none                  \n");
    // The list request carries the tool version and the soc as a sorted query.
    EXPECT_THAT(cms_.targets(), ElementsAre("/api/v1/model/list/all?drovik_version=3.3.0&soc=8550"));
}

TEST_F(RemoteTable, ABadModelTypeOrAFailedRequestFailsTheWholeList) {
    // One bad row fails the whole list, whether it has a bool model_type or a non-integer number.
    // A non-200 reply reports its data text ("maintenance"), not its message. Only the soc line
    // reaches stdout before the failure.
    const std::pair<std::string, std::string> cases[] = {
        {cms_.ok(R"([{"name": "a", "model_type": 1}, {"name": "b", "model_type": true}])"),
         "failed to conver api remote list : invalid remote model_type: json: cannot unmarshal bool into a "
         "text "
         "or an integer"},
        {cms_.ok(R"([{"name": "a", "model_type": 1.5}])"),
         "failed to conver api remote list : invalid remote model_type: json: cannot unmarshal float64 into "
         "a "
         "text or an integer"},
        {R"({"code": 500, "message": "down", "data": "maintenance"})",
         "API server returned error status 500: maintenance"},
    };
    for (const auto& [reply, cause] : cases) {
        SCOPED_TRACE(reply);
        cms_.reply(cms_.kModelList, reply);
        auto r = fx_.call([](APIService& api) { api.RemoteList(); });
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "Current Soc :  8550\n");
        EXPECT_EQ(r.err, "✗ Error: failed to get api remote list\n└─ Caused by: " + cause + "\n");
    }
}

TEST_F(RemoteTable, OnlyTheListTakesTheAddressAsConfigured) {
    // With a trailing slash in the address, the list request target starts with "//", because the
    // list path is appended to the address as it is. The model info request still gets a single
    // slash.
    fx_.conf.ragCms.address = cms_.url() + "/";
    cms_.reply(cms_.kModelInfo, R"({"code": 404, "message": "  "})");
    auto r = fx_.call([](APIService& api) {
        ASSERT_TRUE(application::getApiRemoteList().Ok());
        // A 404 whose message is only spaces yields the fixed text rather than a blank message.
        EXPECT_EQ(application::fetchCMSModelInfo("o/m").Err().Message(), "failed to get model info from CMS");
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(cms_.targets(), ElementsAre("//api/v1/model/list/all?drovik_version=3.3.0&soc=8550",
                                            "/api/v1/model/info?drovik_version=3.3.0&model_url=o%2Fm"));
}

TEST(ModelRecordRequest, RefusalsCarryTheServersMessageOrTheVersionText) {
    drovik_test::fake_package_server cms;
    drovik_test::api_service_fixture fx;
    fx.conf.ragCms.address = cms.url();
    // Code 4003 with an empty message gives the version text, while a non-empty message is trimmed
    // and used instead. A bad create_time fails the decode, and a body that is not JSON fails the
    // unmarshal. A well-formed record yields its name and encryption flag.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"code": 4003, "message": ""})",
         "your tarnel version is too low, please install the required version and try again"},
        {R"({"code": 4003, "message": " upgrade to 3.4 "})", "upgrade to 3.4"},
        {R"({"code": 200, "data": {"create_time": "yesterday"}})",
         "response data unmarshal failed: parsing time \"yesterday\": want YYYY-MM-DD hh:mm:ss"},
        {"not json", "failed to download model info: failed to unmarshal response body: "},
        {R"({"code": 200, "data": {"name": "tiny", "is_encrypted": false, "model_type": 1}})", ""},
    };
    for (const auto& [reply, error] : cases) {
        SCOPED_TRACE(reply);
        cms.reply(cms.kModelInfo, reply);
        // C++17 lambdas cannot capture a structured binding, so error is bound through an
        // init-capture.
        auto r = fx.call([&error = error](APIService&) {
            auto model = application::fetchCMSModelInfo("zelmot/tiny");
            if (error.empty()) {
                ASSERT_TRUE(model.Ok()) << model.Err().Message();
                EXPECT_EQ(model->name, "tiny");
                EXPECT_EQ(model->isEncrypted, std::optional<bool>(false));
            } else {
                EXPECT_THAT(model.Err().Message(), ::testing::StartsWith(error));
            }
        });
        EXPECT_EQ(r.code, 0) << r.err;
    }
}

TEST(ModelIds, OnlyOneFolderNameIsAModelId) {
    // Dots inside a name, a name of three dots, and non-ASCII names are all accepted.
    for (const std::string id : {"qwen2.5-0.5B", "a.b", "...", "模型"})
        EXPECT_FALSE(application::checkModelId(id).Failed()) << id;
    for (const std::string& id :
         std::vector<std::string>{"", ".", "..", "a\\b", std::string("a\0b", 3), "a/b"})
        EXPECT_TRUE(application::checkModelId(id).Failed()) << id;
    EXPECT_EQ(application::checkModelId("..").Message(),
              R"(model id ".." names no model folder (it is empty, "." or "..", or holds "/", "\" or NUL))");
    // modelIdOf keeps what follows the last "/": "a/b/" gives an empty id, and a name without "/"
    // comes back whole.
    EXPECT_EQ(application::modelIdOf("zelmot/qwen"), "qwen");
    EXPECT_EQ(application::modelIdOf("a/b/"), "");
    EXPECT_EQ(application::modelIdOf("plain"), "plain");
}

TEST(ModelFolders, ARelativeResFolderLiesUnderTheWorkFolderAsTheServerTakesIt) {
    struct Case {
        std::string work, res, folder;
    };
    // A relative res folder is joined to the work folder, with "./" dropped and ".." resolved, so
    // "/opt/app" with "../shared/" gives "/opt/shared". An absolute res folder ignores the work
    // folder, and a work folder without a trailing slash still joins correctly.
    const Case cases[] = {
        {"/opt/quorvi/app/zyn-openai-api/", "./res/", "/opt/quorvi/app/zyn-openai-api/res/models/m"},
        {"/opt/app", "res", "/opt/app/res/models/m"},
        {"/opt/app", "../shared/", "/opt/shared/models/m"},
        {"/opt/app", "/sdcard/oaiapisvr/res/", "/sdcard/oaiapisvr/res/models/m"},
    };
    for (const Case& c : cases) {
        application::AipCfg cfg;
        cfg.workFolder = c.work;
        cfg.resFolder = c.res;
        EXPECT_EQ(application::resolveModelSavePath("m", cfg), c.folder) << c.res;
    }
}

TEST(GuardedRemoval, OnlyWhatLiesStrictlyInsideGoesAndLinksAreNotFollowed) {
    drovik_test::TempDir dir;
    const std::string models = dir / "models", outside = dir / "outside";
    fs::create_directories(models + "/m1/sub");
    fs::create_directories(outside);
    std::ofstream(models + "/m1/sub/w.bin") << "w";
    std::ofstream(outside + "/keep") << "k";
    // The link inside models points at a folder outside it, which tests that removal does not
    // follow links.
    fs::create_directory_symlink(outside, models + "/link");

    for (const std::string& bad :
         std::vector<std::string>{models, models + "/", models + "/..", outside, dir.path(), "/"}) {
        auto err = application::removeInside(models, bad);
        EXPECT_THAT(err.Message(), HasSubstr("does not lie inside")) << bad;
    }
    // A folder strictly inside is removed with everything below it, down to sub/w.bin.
    EXPECT_FALSE(application::removeInside(models, models + "/m1").Failed());
    EXPECT_FALSE(fs::exists(models + "/m1"));
    // Removing the link deletes only the link, and the file in its target survives.
    EXPECT_FALSE(application::removeInside(models, models + "/link").Failed());
    EXPECT_FALSE(fs::exists(fs::symlink_status(models + "/link")));
    EXPECT_EQ(drovik_test::readAll(outside + "/keep"), "k");
    // A path inside that does not exist is not an error.
    EXPECT_FALSE(application::removeInside(models, models + "/never-there").Failed());
    EXPECT_TRUE(fs::exists(models));
}

// Records a failed decode as a non-fatal expectation and returns null, so the caller's comparison
// fails as well instead of crashing.
ordered_json templates(const char* text) {
    auto list = application::decodeCMSPromptTemplateList(ordered_json::parse(text));
    EXPECT_TRUE(list.Ok()) << list.Err().Message();
    return list.Ok() ? ordered_json(*list) : ordered_json();
}

TEST(PromptTemplates, ValuesGivenAsJsonTextAreDecodedAndOthersKept) {
    // A text value that parses as JSON is replaced by the parsed value. Text that does not parse
    // stays text, and objects are kept as they are.
    EXPECT_EQ(templates(R"([{"qwen": "{\"user\": \"<u>{}\"}", "raw": "not json", "obj": {"a": 1}}])"),
              ordered_json::parse(R"([{"qwen": {"user": "<u>{}"}, "raw": "not json", "obj": {"a": 1}}])"));
    const std::pair<const char*, const char*> bad[] = {
        {R"([{"qwen": null}])", R"(invalid prompt JSON for "qwen": empty prompt value)"},
        {R"({"qwen": {}})", "unmarshal prompt data: the data is not a list of objects"},
        {R"([{"a": {}}, 3])", "unmarshal prompt data: the data is not a list of objects"},
    };
    for (const auto& [data, error] : bad)
        EXPECT_EQ(application::decodeCMSPromptTemplateList(ordered_json::parse(data)).Err().Message(), error);
}

// Texts holding JSON decode within the reply's one value bound: two texts that each fit but not together
// fail the list, and so does JSON past the bounds, which is never kept as a template text.
TEST(PromptTemplates, DecodedTextsShareTheRepliesValueBound) {
    // Turns a JSON text into a JSON string literal, so the reply carries it as text that the
    // decoder must parse.
    auto text = [](const std::string& json) { return ordered_json(json).dump(); };
    std::string half = "[0";
    // half ends up holding kMaxJsonValues / 2 zeros. One such array fits, but two together pass
    // the bound, and the error names "b", the key whose text crossed it.
    for (size_t i = 1; i < convert::kMaxJsonValues / 2; ++i) half += ",0";
    const std::string most = std::to_string(convert::kMaxJsonValues);
    const std::pair<std::string, std::string> cases[] = {
        {"[{\"a\": " + text(half + "]") + "}]", ""},
        {"[{\"a\": " + text(half + "]") + ", \"b\": " + text(half + "]") + "}]",
         "invalid prompt JSON for \"b\": JSON document with more than " + most + " values"},
        {"[{\"a\": " + text(std::string(101, '[') + std::string(101, ']')) + "}]",
         "invalid prompt JSON for \"a\": JSON nested deeper than 100 levels"},
    };
    for (const auto& [data, error] : cases)
        EXPECT_EQ(application::decodeCMSPromptTemplateList(ordered_json::parse(data)).Err().Message(), error)
            << data.substr(0, 30);
}

TEST(PromptTemplates, TheFirstObjectWithANameInsideTheIdDecidesAndTheLongestNameWinsWithinIt) {
    // Names are found inside the id without regard to case, and the first object in list order
    // with any match decides. For "qwen3-4B" the second object decides: only "qwen" is inside the
    // id, so it wins. For "Llama3-8B", "llama3" beats "llama" by length. "mistral" matches nothing
    // and gives an empty type.
    const auto list = templates(R"([
        {"bge": {}},
        {"qwen": {}, "Qwen2.5": {}, "qwen2": {}},
        {"qwen2.5-vl-long": {}},
        {"llama": {}, "llama3": {}}])");
    const std::vector<ordered_json> objects(list.begin(), list.end());
    const std::pair<const char*, const char*> cases[] = {
        {"Qwen2.5-VL-3B-392x392-8550", "Qwen2.5"},  // spelled as the server wrote it
        {"qwen2-7b", "qwen2"},
        {"qwen3-4B", "qwen"},
        {"Llama3-8B", "llama3"},
        {"bge-large", "bge"},
        {"mistral", ""},
    };
    for (const auto& [id, type] : cases)
        EXPECT_EQ(application::matchPromptTemplateType(id, objects), type) << id;
}

TEST(PromptTemplates, EveryNameBecomesAnObjectOfItsOwnWithMembersSorted) {
    // Each name becomes its own one-key object, and the results are ordered by name (bge before
    // qwen2.5). Members are sorted at every depth despite the ordered_json input.
    const auto list =
        templates(R"([{"qwen2.5": {"user": "u", "beg": "b"}, "bge": {"z": {"y": 1, "x": 2}}}])");
    auto split = application::splitPromptTemplates({list.begin(), list.end()});
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].dump(), R"({"bge":{"z":{"x":2,"y":1}}})");
    EXPECT_EQ(split[1].dump(), R"({"qwen2.5":{"beg":"b","user":"u"}})");
}

class ModelEntry : public ::testing::Test {
  protected:
    // Builds a config whose models keep the given order and duplicates. The emplace makes the list
    // present even when ids is empty.
    application::AipCfg cfgWith(std::vector<std::string> ids, std::string defaultId) {
        application::AipCfg cfg;
        cfg.resFolder = "/sdcard/oaiapisvr/res/";
        cfg.modelCfgList.emplace();
        for (const auto& id : ids) cfg.modelCfgList->push_back({id, "1", "o", "./" + id + ".json", "t"});
        cfg.defaultModelId = std::move(defaultId);
        return cfg;
    }
    std::vector<std::string> ids(const application::AipCfg& cfg) {
        std::vector<std::string> out;
        for (const auto& m : cfg.Models()) out.push_back(m.modelId);
        return out;
    }
    drovik_test::TempDir dir_;
    std::string path_ = dir_ / "api_cfg.json";
};

TEST_F(ModelEntry, TheOnlyModelBecomesTheDefaultOtherwiseTheDefaultStays) {
    // Into an empty list the new model becomes the default.
    auto empty = cfgWith({}, "");
    ASSERT_FALSE(application::updateModelConfig(path_, "m", "m.json", "qwen", false, empty).Failed());
    EXPECT_EQ(empty.defaultModelId, "m");
    // Adding "a" beside "b" leaves the default as it was, even when it is empty or names a missing
    // model.
    for (const std::string before : {"", "gone", "b"}) {
        auto cfg = cfgWith({"b"}, before);
        ASSERT_FALSE(application::updateModelConfig(path_, "a", "a.json", "", false, cfg).Failed());
        EXPECT_EQ(cfg.defaultModelId, before);
        EXPECT_THAT(ids(cfg), ElementsAre("a", "b"));
    }
    // Re-adding "m" when it is the only model makes it the default, replacing "old".
    auto again = cfgWith({"m"}, "old");
    ASSERT_FALSE(application::updateModelConfig(path_, "m", "m.json", "qwen", false, again).Failed());
    EXPECT_EQ(again.defaultModelId, "m");
}

TEST_F(ModelEntry, AnEntryIsReplacedInItsSortedPlaceWithTheLinuxOrAndroidPath) {
    // The duplicate "b" collapses to one entry and the list comes out sorted.
    auto cfg = cfgWith({"z", "b", "m", "b"}, "z");
    // With the flag false, cfgPath is relative under ./models/<id>/. The owner is set to zelmot
    // whatever it was before.
    ASSERT_FALSE(application::updateModelConfig(path_, "m", "htp.json", "qwen2.5", false, cfg).Failed());
    EXPECT_THAT(ids(cfg), ElementsAre("b", "m", "z"));
    const auto& m = cfg.Models()[1];
    EXPECT_EQ(m.cfgPath, "./models/m/htp.json");
    EXPECT_EQ(m.modelOwner, "zelmot");
    EXPECT_EQ(m.promptTemplateType, "qwen2.5");
    // modelCreate no longer holds the placeholder "1" it was built with.
    EXPECT_GT(std::stoll(m.modelCreate), 1700000000000LL);
    // The file on disk matches the encoding of the updated config.
    EXPECT_EQ(drovik_test::readAll(path_), application::EncodeApiCfg(cfg));

    // With the flag true, the path is absolute under resFolder.
    ASSERT_FALSE(application::updateModelConfig(path_, "a", "a.json", "", true, cfg).Failed());
    EXPECT_EQ(cfg.Models()[0].cfgPath, "/sdcard/oaiapisvr/res/models/a/a.json");
}

}  // namespace api_models_test
