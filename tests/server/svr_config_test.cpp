// Tests of the configuration-file loader: accepted files, the message table and the registries.
#include "common/svr_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/common_params.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace svr_config_test {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using zelmot::drovik::common_params;

// A private folder with a work folder and a model configuration, and a valid api_cfg.json to mutate.
class ServerConfigFile : public testing::Test {
  protected:
    // Canonicalising the new folder resolves any symbolic links in the temp location, so the
    // expected strings built from root_ and work_ match the resolved paths the loader reports.
    // work_ ends in "/" because an existing directory comes back with one trailing slash.
    void SetUp() override {
        const std::string made = drovik_test::make_temp_dir("config_test.");
        // An empty name means the folder could not be made; a fatal assertion in SetUp stops the
        // test body from running against an unset root_.
        ASSERT_FALSE(made.empty());
        root_ = fs::canonical(made).string();
        work_ = root_ + "/work/";
        // The model configuration must exist so that "models/m1/cfg.json", joined to the res
        // folder, names a real file.
        fs::create_directories(work_ + "res/models/m1");
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before anything reads it.
        std::ofstream(work_ + "res/models/m1/cfg.json") << "{}";
        cfg_path_ = root_ + "/api_cfg.json";
    }
    void TearDown() override { fs::remove_all(root_); }

    // A configuration that loads with return code 0. Every failing case below changes exactly one
    // part of it, so each expected message can be traced to that change.
    json base() const {
        json j = json::parse(R"({
            "prompt_template_list": [
                {"qwen": {"system": "S", "user": "U", "assistant": "A", "beg": "B"}},
                {"bge": {"classification_token": "[CLS]", "separator_token": "[SEP]"}}
            ],
            "model_cfg_list": [
                {"model_id": "m1", "model_create": "1700000000000", "model_owner": "me",
                 "cfg_path": "models/m1/cfg.json", "prompt_template_type": "qwen"}
            ],
            "http_cfg": [{"ip": "0.0.0.0"}, {"port": 9000}],
            "pyrrow_backend": {"genie_log_level": 1},
            "dsp_skel_folder": "dsp",
            "res_folder": "res",
            "log_level": "INFO",
            "log_folder": "logs",
            "default_model_id": "m1"
        })");
        // The work folder is set after parsing because it depends on the per-test temporary
        // directory.
        j["work_folder"] = work_;
        return j;
    }

    // One load's outcome: the loader's return code, the parameters it filled in, and everything it
    // printed to standard output.
    struct loaded {
        int rc;
        common_params params;
        std::string out;
    };
    // Standard output is captured around the call because the loader reports every problem there
    // with the "[EARLY_LOG][SVR] " prefix.
    loaded load_text(const std::string& text) {
        std::ofstream(cfg_path_, std::ios::trunc) << text;
        loaded l{};
        l.params.cmdline_params.config = cfg_path_;
        testing::internal::CaptureStdout();
        l.rc = zelmot::drovik::load_server_cfg(l.params);
        l.out = testing::internal::GetCapturedStdout();
        return l;
    }
    // Serialising with an indent of 2 gives one key per line, which the comment-insertion test
    // relies on to place text before a key.
    loaded load(const json& j) { return load_text(j.dump(2)); }

    std::string root_, work_, cfg_path_;
};

TEST_F(ServerConfigFile, LoadsAValidFileWithComments) {
    const std::string text = "// server configuration\n" + base().dump(2);
    std::string commented = text;
    // The comment text is inserted directly before the "http_cfg" key, inside the root object.
    commented.insert(commented.find("\"http_cfg\""), "/* address */ // line comment\n");
    auto l = load_text(commented);
    ASSERT_EQ(l.rc, 0) << l.out;
    EXPECT_EQ(l.params.work_folder, work_);
    // The existing res folder gets a trailing "/" from canonicalisation. The dsp folder does not
    // exist, so it stays as plain concatenated text.
    EXPECT_EQ(l.params.res_folder, work_ + "res/");
    EXPECT_EQ(l.params.dsp_skel_folder, work_ + "dsp");  // missing folder: joined text kept
    EXPECT_EQ(l.params.log_folder, work_ + "logs");      // created, no trailing "/"
    EXPECT_TRUE(fs::is_directory(work_ + "logs"));
    EXPECT_NE(l.out.find("log-path = " + work_ + "logs is not exsits, try to create it ... ...\n"),
              std::string::npos);
    // The single "ip" value fills both hostname and http_ip, and the single "port" value fills
    // both port and http_port.
    EXPECT_EQ(l.params.hostname, "0.0.0.0");
    EXPECT_EQ(l.params.http_ip, "0.0.0.0");
    EXPECT_EQ(l.params.port, 9000);
    EXPECT_EQ(l.params.http_port, 9000);
    EXPECT_EQ(l.params.config_genie_log_level, 1);
    EXPECT_EQ(l.params.log_level, "INFO");
    EXPECT_EQ(l.params.default_model_id, "m1");

    auto& models = zelmot::drovik::get_model_cfg_registry();
    ASSERT_EQ(models.size(), 1u);
    const auto& m1 = models.at("m1");
    // A model's cfg_path is resolved against the res folder: work_ + "res/" joined with
    // "models/m1/cfg.json".
    EXPECT_EQ(m1.cfg_path, work_ + "res/models/m1/cfg.json");
    EXPECT_EQ(m1.model_create, "1700000000000");
    EXPECT_EQ(m1.prompt_template_type, "qwen");
    EXPECT_EQ(zelmot::drovik::get_model_cfg_path("m1"), m1.cfg_path);
    // An unknown model id gives an empty string, not an exception.
    EXPECT_EQ(zelmot::drovik::get_model_cfg_path("nope"), "");

    // A template whose keys are system/user/assistant/beg is registered as kind "chat"; one with
    // classification_token/separator_token is registered as "embedding".
    auto& kinds = zelmot::drovik::get_prompt_template_kind_registry();
    EXPECT_EQ(kinds.at("qwen"), "chat");
    EXPECT_EQ(kinds.at("bge"), "embedding");
    EXPECT_EQ(zelmot::drovik::get_prompt_template_registry().at("qwen").at("beg"), "B");
}

// Each row changes one thing in the valid base file. The load must then fail with -1 and print
// that row's message.
TEST_F(ServerConfigFile, MessageTable) {
    const std::string p = cfg_path_;
    struct row {
        const char* name;
        std::function<void(json&)> change;
        std::string message;
    };
    const std::string http_msg =
        "In 'http_cfg', json obj key or type is invalid(must have key ip/port, they type are str/num).\n";
    const std::string model_msg =
        "In 'model_cfg', json obj key or type is invalid(must have key "
        "model_id/model_create/model_owner/cfg_path/"
        "prompt_template_type, they type are str/str/str/str/str).\n";
    // Checks run in a fixed order, so an array root fails at the first required key,
    // 'prompt_template_list', rather than at any later one.
    const std::vector<row> rows = {
        {"root is an array", [](json& j) { j = json::array({j}); },
         "cfg-file = " + p + " must contain key 'prompt_template_list' and must be json-array\n"},
        {"no model list", [](json& j) { j.erase("model_cfg_list"); },
         "cfg-file = " + p + " must contain key 'model_cfg_list' and must be json-array\n"},
        {"http_cfg object", [](json& j) { j["http_cfg"] = json::object(); },
         "cfg-file = " + p + " must contain key 'http_cfg' and must be json-array\n"},
        {"backend array", [](json& j) { j["pyrrow_backend"] = json::array(); },
         "cfg-file = " + p + " must contain key 'pyrrow_backend' and must be json-object\n"},
        {"genie level with fraction", [](json& j) { j["pyrrow_backend"]["genie_log_level"] = 1.0; },
         "cfg-file = " + p + " must contain key 'genie_log_level' and must be json-number_integer\n"},
        {"work folder number", [](json& j) { j["work_folder"] = 1; },
         "cfg-file = " + p + " must contain key 'work_folder' and must be json-string\n"},
        {"no dsp folder", [](json& j) { j.erase("dsp_skel_folder"); },
         "cfg-file = " + p + " must contain key 'dsp_skel_folder' and must be json-string\n"},
        {"no res folder", [](json& j) { j.erase("res_folder"); },
         "cfg-file = " + p + " must contain key 'res_folder' and must be json-string\n"},
        {"http entry not object", [](json& j) { j["http_cfg"] = json::array({8000}); }, http_msg},
        {"http entry ip not string", [](json& j) { j["http_cfg"] = json::parse(R"([{"ip": 1}])"); },
         http_msg},
        {"http port as text", [](json& j) { j["http_cfg"] = json::parse(R"([{"port": "80"}])"); }, http_msg},
        // Ports that cannot be bound are refused instead of being cut into another port.
        {"port 0", [](json& j) { j["http_cfg"] = json::parse(R"([{"port": 0}])"); }, http_msg},
        {"port below one", [](json& j) { j["http_cfg"] = json::parse(R"([{"port": 0.9}])"); }, http_msg},
        {"negative port", [](json& j) { j["http_cfg"] = json::parse(R"([{"port": -8888}])"); }, http_msg},
        {"port 65536", [](json& j) { j["http_cfg"] = json::parse(R"([{"port": 65536}])"); }, http_msg},
        {"port past int", [](json& j) { j["http_cfg"] = json::parse(R"([{"port": 4294975184}])"); },
         http_msg},
        {"port 1e300", [](json& j) { j["http_cfg"] = json::parse(R"([{"port": 1e300}])"); }, http_msg},
        {"model without cfg_path", [](json& j) { j["model_cfg_list"][0].erase("cfg_path"); }, model_msg},
        {"model owner number", [](json& j) { j["model_cfg_list"][0]["model_owner"] = 3; }, model_msg},
        {"empty model list", [](json& j) { j["model_cfg_list"] = json::array(); },
         "no one valid model info found\n"},
        {"empty template element", [](json& j) { j["prompt_template_list"].push_back(json::object()); },
         "In 'prompt_template_list', must be array-object type and object can't be empty\n"},
        {"empty template body", [](json& j) { j["prompt_template_list"][0]["qwen"] = json::object(); },
         "In 'prompt_template(key = qwen)', must be array-object type and object can't be empty\n"},
        {"chat template without beg", [](json& j) { j["prompt_template_list"][0]["qwen"].erase("beg"); },
         "In 'prompt_template(key = qwen)', template must have either chat-style keys (system, user, "
         "assistant, "
         "beg) for LLM/VLM models, or embedding-style keys (classification_token, separator_token) for "
         "embedding "
         "models.\n"},
        {"template with all six keys",
         [](json& j) {
             // Adding both embedding keys to a chat template makes it mixed, which is rejected
             // even though the chat keys alone are complete.
             j["prompt_template_list"][0]["qwen"]["classification_token"] = "c";
             j["prompt_template_list"][0]["qwen"]["separator_token"] = "s";
         },
         "In 'prompt_template(key = qwen)', template has mixed keys from both chat-style "
         "(system/user/assistant/beg) "
         "and embedding-style (classification_token/separator_token). A template must be one type only.\n"},
        {"no log level", [](json& j) { j.erase("log_level"); },
         "cfg-file = " + p + " must contain key 'log_level' and must be json-string\n"},
        {"no log folder", [](json& j) { j.erase("log_folder"); },
         "cfg-file = " + p + " must contain key 'log_folder' and must be json-string\n"},
        {"empty work and log folders",
         [](json& j) {
             // Both folders are emptied because an empty log folder with a non-empty work folder
             // is accepted and becomes the work folder (see FoldersAndLevels).
             j["work_folder"] = "";
             j["log_folder"] = "";
         },
         "cfg-file = " + p + ", 'log_folder' can't be empty\n"},
        {"no default model", [](json& j) { j.erase("default_model_id"); },
         "cfg-file = " + p + " must contain key 'default_model_id' and must be json-string\n"},
    };
    // SCOPED_TRACE adds the row name to any failure inside the loop. Each row starts from a fresh
    // base(), so changes do not accumulate.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        json j = base();
        r.change(j);
        auto l = load(j);
        EXPECT_EQ(l.rc, -1);
        // The message is searched for rather than compared whole, so other lines printed before or
        // after it do not matter.
        EXPECT_NE(l.out.find("[EARLY_LOG][SVR] " + r.message), std::string::npos) << l.out;
    }
}

// With no --config path the open fails and the empty content is then reported. Exactly these two
// lines are printed, in this order.
TEST_F(ServerConfigFile, UnreadableOrInvalidFile) {
    common_params params;  // no --config
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelmot::drovik::load_server_cfg(params), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[EARLY_LOG][SVR] fail to open cfg-file = \n[EARLY_LOG][SVR] cfg-file =  is empty\n");

    // The JSON is cut off inside an array. The rfind(..., 0) == 0 test checks that the parse-error
    // line begins the output.
    auto l = load_text("{\"http_cfg\": [}");
    EXPECT_EQ(l.rc, -1);
    EXPECT_EQ(l.out.rfind("[EARLY_LOG][SVR] Parse error info: [json.exception.parse_error", 0), 0u) << l.out;
    EXPECT_NE(l.out.find("[EARLY_LOG][SVR] Invalid config content for cfg-file = " + cfg_path_ + "\n"),
              std::string::npos);
}

TEST_F(ServerConfigFile, HttpEntriesLastOneWins) {
    struct row {
        const char* http_cfg;
        const char* hostname;
        const char* http_ip;
        int port;
    };
    // A fractional port is truncated, not rejected: 8000.7 becomes 8000 and 65535.5 becomes 65535,
    // while 0.9 (below one) fails in the message table. The second row keeps port 8888, so its
    // 9000 is not applied.
    const row rows[] = {
        {R"([{"port": 8000}, {"port": 9000}])", "127.0.0.1", "", 9000},
        {R"([{"ip": "10.0.0.1", "port": 9000}])", "10.0.0.1", "10.0.0.1", 8888},  // "ip" wins inside an entry
        {R"([{"port": 8000.7}])", "127.0.0.1", "", 8000},
        {R"([{"port": 1}, {"port": 65535.5}])", "127.0.0.1", "", 65535},
        {R"([])", "127.0.0.1", "", 8888},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.http_cfg);
        json j = base();
        j["http_cfg"] = json::parse(r.http_cfg);
        auto l = load(j);
        ASSERT_EQ(l.rc, 0) << l.out;
        EXPECT_EQ(l.params.hostname, r.hostname);
        EXPECT_EQ(l.params.http_ip, r.http_ip);
        EXPECT_EQ(l.params.port, r.port);
        EXPECT_EQ(l.params.http_port, r.port);
    }
}

// For duplicates, registration keeps the first entry. The second m1, with owner "second", is
// dropped, and the second "qwen", with embedding keys, does not change its kind from "chat".
TEST_F(ServerConfigFile, FirstEntryOfAnIdOrTemplateNameStays) {
    json j = base();
    json dup = j["model_cfg_list"][0];
    dup["model_owner"] = "second";
    j["model_cfg_list"].push_back(dup);
    // "ignored" is the second key of one list element. It is not registered, and its non-string
    // "system" value causes no error, unlike the numeric "beg" in the throwing test.
    j["prompt_template_list"].push_back(json::parse(
        R"({"qwen": {"classification_token": "x", "separator_token": "y"}, "ignored": {"system": 1}})"));
    auto l = load(j);
    ASSERT_EQ(l.rc, 0) << l.out;
    EXPECT_EQ(zelmot::drovik::get_model_cfg_registry().size(), 1u);
    EXPECT_EQ(zelmot::drovik::get_model_cfg_registry().at("m1").model_owner, "me");
    EXPECT_EQ(zelmot::drovik::get_prompt_template_kind_registry().at("qwen"), "chat");
    EXPECT_EQ(zelmot::drovik::get_prompt_template_registry().count("ignored"), 0u);
    EXPECT_EQ(l.out.find("m1"), std::string::npos);  // the duplicate is dropped silently
}

// A load replaces the registries instead of adding to them, and it clears the loaded model id.
TEST_F(ServerConfigFile, SecondLoadStartsFromEmptyRegistries) {
    ASSERT_EQ(load(base()).rc, 0);
    // get_loaded_model_id() returns an assignable reference, so the test can plant a value for the
    // next load to clear.
    zelmot::drovik::get_loaded_model_id() = "m1";

    json j = base();
    j["model_cfg_list"][0]["model_id"] = "m2";
    // Erasing index 1 removes the "bge" element, so only "qwen" is left.
    j["prompt_template_list"].erase(1);
    auto l = load(j);
    ASSERT_EQ(l.rc, 0) << l.out;
    EXPECT_EQ(zelmot::drovik::get_model_cfg_registry().count("m1"), 0u);
    EXPECT_EQ(zelmot::drovik::get_model_cfg_registry().count("m2"), 1u);
    EXPECT_EQ(zelmot::drovik::get_prompt_template_registry().count("bge"), 0u);
    EXPECT_EQ(zelmot::drovik::get_prompt_template_kind_registry().count("bge"), 0u);
    EXPECT_EQ(zelmot::drovik::get_loaded_model_id(), "");

    // A failed load leaves nothing of the earlier run behind either.
    j = base();
    // An empty model list fails the load, and the registries are still left empty.
    j["model_cfg_list"] = json::array();
    EXPECT_EQ(load(j).rc, -1);
    EXPECT_TRUE(zelmot::drovik::get_model_cfg_registry().empty());
}

TEST_F(ServerConfigFile, FoldersAndLevels) {
    json j = base();
    // Level names are matched case-sensitively here: lowercase "info" ends as "ERROR".
    j["log_level"] = "info";
    // An absolute res folder is used as given, and still gets the trailing "/" because it exists.
    j["res_folder"] = work_ + "res";  // absolute
    // The log folder already exists, so no creation message is printed and the folder gets a
    // trailing "/".
    j["log_folder"] = root_;          // absolute and existing
    auto l = load(j);
    ASSERT_EQ(l.rc, 0) << l.out;
    EXPECT_EQ(l.params.log_level, "ERROR");
    EXPECT_EQ(l.params.res_folder, work_ + "res/");
    EXPECT_EQ(zelmot::drovik::get_model_cfg_registry().at("m1").cfg_path, work_ + "res/models/m1/cfg.json");
    EXPECT_EQ(l.params.log_folder, root_ + "/");
    EXPECT_EQ(l.out.find("is not exsits"), std::string::npos);

    // A work folder that does not exist is kept as written: relative folders join without a separator.
    j = base();
    // realpath fails on the missing folder, which is kept without a slash, so "res" is appended
    // directly to give root_ + "/absentres".
    j["work_folder"] = root_ + "/absent";
    j["log_folder"] = root_;
    l = load(j);
    ASSERT_EQ(l.rc, 0) << l.out;
    EXPECT_EQ(l.params.work_folder, root_ + "/absent");
    EXPECT_EQ(l.params.res_folder, root_ + "/absentres");
    EXPECT_NE(l.out.find("realpath(): path = " + root_ + "/absent, No such file or directory"),
              std::string::npos);

    // With a non-empty work folder an empty log folder is the work folder itself.
    j = base();
    // An empty log folder falls back to the work folder, work_, including its trailing slash.
    j["log_folder"] = "";
    l = load(j);
    ASSERT_EQ(l.rc, 0) << l.out;
    EXPECT_EQ(l.params.log_folder, work_);
}

// "./work" is resolved against the current directory. The directory is restored before the fatal
// assertion, so a failure cannot leave later tests running in root_.
TEST_F(ServerConfigFile, RelativeWorkFolderUsesTheCurrentDirectory) {
    const auto saved = fs::current_path();
    fs::current_path(root_);
    json j = base();
    j["work_folder"] = "./work";
    auto l = load(j);
    fs::current_path(saved);
    ASSERT_EQ(l.rc, 0) << l.out;
    EXPECT_EQ(l.params.work_folder, work_);
}

// These two end start-up through the entry point's exception path rather than a message and -1.
TEST_F(ServerConfigFile, NonStringTemplateTextAndUncreatableLogFolderThrow) {
    // The helper is not used because the exception would skip its stdout capture. Here each
    // capture is ended explicitly after EXPECT_THROW, so the next capture can start.
    common_params params;
    params.cmdline_params.config = cfg_path_;

    json j = base();
    // A non-string template value leaves the loader as nlohmann::json::type_error instead of a -1
    // return.
    j["prompt_template_list"][0]["qwen"]["beg"] = 5;
    std::ofstream(cfg_path_, std::ios::trunc) << j.dump();
    testing::internal::CaptureStdout();
    EXPECT_THROW(zelmot::drovik::load_server_cfg(params), nlohmann::json::type_error);
    testing::internal::GetCapturedStdout();

    j = base();
    // Two missing levels make single-level creation fail with filesystem_error. The last check
    // confirms that not even the parent was created under the work folder.
    j["log_folder"] = "no_parent/logs";  // only one level is created
    std::ofstream(cfg_path_, std::ios::trunc) << j.dump();
    testing::internal::CaptureStdout();
    EXPECT_THROW(zelmot::drovik::load_server_cfg(params), fs::filesystem_error);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(work_ + "no_parent"));
}

TEST_F(ServerConfigFile, ReadFileStopsAtNul) {
    const std::string path = root_ + "/nul.txt";
    // The explicit length 7 keeps the NUL and "def" in the written bytes; without it the string
    // constructor would stop at the NUL.
    std::ofstream(path, std::ios::binary) << std::string("abc\0def", 7);
    // Reading stops at the embedded NUL, so only "abc" is returned.
    EXPECT_EQ(zelmot::drovik::read_file_to_string(path), "abc");
}

// The bundled example must keep loading from its own folder, as scripts/run.sh starts it.
TEST(ExampleConfig, LoadsFromTheExamplesFolder) {
    const auto saved = fs::current_path();
    const std::string examples = fs::canonical(drovik_test::source_dir() + "/examples").string();
    // The example's paths are relative, so the test runs from the examples folder. The directory
    // is restored before any fatal assertion.
    fs::current_path(examples);
    common_params params;
    params.cmdline_params.config = "./api_cfg.json";
    testing::internal::CaptureStdout();
    const int rc = zelmot::drovik::load_server_cfg(params);
    const std::string out = testing::internal::GetCapturedStdout();
    fs::current_path(saved);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(params.work_folder, examples + "/");
    EXPECT_EQ(params.log_folder, examples + "/logs/");
    ASSERT_EQ(zelmot::drovik::get_model_cfg_registry().count(params.default_model_id), 1u);
    const std::string model_cfg =
        zelmot::drovik::get_model_cfg_registry().at(params.default_model_id).cfg_path;
    ASSERT_TRUE(fs::is_regular_file(model_cfg)) << model_cfg;
    // The two trailing true arguments allow exceptions and skip comments, so the model file may
    // contain comments, as the server config may.
    const json model = json::parse(zelmot::drovik::read_file_to_string(model_cfg), nullptr, true, true);
    EXPECT_EQ(model.at("backend_type"), "genie");
    EXPECT_EQ(model.at("standin").at("reply_mode"), "echo");
}

}  // namespace

}  // namespace svr_config_test
