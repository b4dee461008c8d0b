// Configuration of a pulled model: each rule of the decision tree over small model folders built at run
// time, checked by the chosen file's name and exact bytes; the in-place editors and legacy rules directly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/application/api_model_config.h"
#include "internal/config/config.h"
#include "support/capture_fd.h"
#include "support/temp_dir.h"

namespace model_config_tree_test {

namespace fs = std::filesystem;
using drovik_test::readAll;
using drovik_test::TempDir;
using Files = std::vector<std::pair<std::string, std::string>>;  // path in the model folder, content

// The URL's last segment equals kId, so the expected "qwen-test.json" fits either source of the
// name.
const std::string kId = "qwen-test";
const std::string kUrl = "zelmot/qwen-test";

// An HTP dialog as models bring it: odd spacing, escapes, members the pull never touches.
const std::string kHtp = R"({
  "dialog" : {
    "version" : 1,  "title":"caf\u00e9 \"q\"",
    "tokenizer" : { "path" : "old/tokenizer.json" },
    "engine" : {
      "backend" : { "type" : "QnnHtp", "extensions" : "htp_backend_ext_config.json" },
      "model" : { "binary" : { "ctx-bins" : [ "a/w_1.bin",
                                             "w_2.bin" ] } }
    }
  }
}
)";

// kHtp after the pull's edits, with {F} for the model folder; {KV} is what the KV-cache search adds.
const std::string kHtpEdited = R"({
  "dialog" : {
    "version" : 1,  "title":"caf\u00e9 \"q\"",
    "tokenizer" : { "path" : "{F}/tokenizer.json" },
    "engine" : {
      "backend" : { "type" : "QnnHtp", "extensions" : "{F}/htp_backend_ext_config.json" },
      "model" : { "binary" : { "ctx-bins" : [ "{F}/w_1.bin",
                                             "{F}/w_2.bin" ]{KV} } }
    }
  }
}
)";

// The search resumes after the inserted text, so a replacement that contains `from` is never
// expanded again.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A non-empty kv adds prefix_kvcache right after the ctx-bins array, with the dialog's " : "
// spacing. {F} is replaced last, so a kv written as "{F}/..." is expanded too.
std::string htpEdited(const std::string& folder, const std::string& kv = "") {
    std::string kvText = kv.empty() ? "" : ", \"prefix_kvcache\" : \"" + kv + "\"";
    return replaceAll(replaceAll(kHtpEdited, "{KV}", kvText), "{F}", folder);
}

// The members of the content server's record that the decision reads, in the record's order; a row names
// only those it sets.
struct Record {
    std::string name = "";
    // Left unset, as in the "undecided" rows, the record says nothing about encryption.
    std::optional<bool> isEncrypted = std::nullopt;
    std::string pyrrowConfig = "";
    // In the rows, 1 is an LLM, 2 a VLM and 3 an embedding model; 0 and 4 are refused for
    // encrypted models.
    int64_t modelType = 0;
    int64_t visionWidth = 0;
    int64_t visionHeight = 0;
    std::optional<domain::ScannerTemplate> scannerTemplate = std::nullopt;

    // Copies the row's fields into a domain::Model; its other members keep their defaults.
    domain::Model model() const {
        domain::Model m;
        m.name = name;
        m.isEncrypted = isEncrypted;
        m.pyrrowConfig = pyrrowConfig;
        m.modelType = modelType;
        m.visionWidth = visionWidth;
        m.visionHeight = visionHeight;
        m.scannerTemplate = scannerTemplate;
        return m;
    }
};

struct Row {
    const char* name;
    Files files;
    Record record;
    std::string want;        // chosen base name, or the error text
    // The test treats a row as failing whenever this is empty, whatever want holds.
    std::string bytes = "";  // the chosen file's content ({F} is the model folder); empty when the row fails
    Files after = {};        // other files and their content afterwards; "<absent>" for none
};

// Builds a scanner template whose JSON maps a genie backend to files matching "^weights\.bin$".
// Only the type, schema version and enabled flag vary between calls.
domain::ScannerTemplate llmTemplate(int64_t type, int64_t schema, bool enabled) {
    return {.id = 7,
            .modelType = type,
            .templateJson = R"({"backend_type":"genie","model":{"path":["^weights\\.bin$"]}})",
            .schemaVersion = schema,
            .revision = 2,
            .enabled = enabled};
}

// Carries a "gguf" backend and an unknown "note" inside vlm_model. Both an own file and a record
// text holding it give kVlmBytes.
const std::string kVlmText =
    R"({"backend_type":"gguf","prefix_path":"kv","model":{"path":"l.bin"},"vlm_model":{"type":"qwen3",)"
    R"("vision_model_path":"v.bin","llm_path_list":["l_1.bin"],"qwen3":{"img_h":448,"img_w":448,"img_c":3,"T":2,)"
    R"("patch_size":16,"temporal_patch_size":2,"merge_size":2},"note":"dropped"}})";

// The written form has a four-space indent, backend "llamacpp", every path under the folder and no
// "note". The vlm_model members come in the writer's order.
const std::string kVlmBytes = R"({
    "backend_type": "llamacpp",
    "prefix_path": "{F}/kv",
    "model": {
        "path": "{F}/l.bin"
    },
    "vlm_model": {
        "llm_path_list": [
            "{F}/l_1.bin"
        ],
        "qwen3": {
            "img_h": 448,
            "img_w": 448,
            "img_c": 3,
            "T": 2,
            "patch_size": 16,
            "temporal_patch_size": 2,
            "merge_size": 2
        },
        "type": "qwen3",
        "vision_model_path": "{F}/v.bin"
    }
})";

// The paths come from the configuration text, not from the .zynem files on disk, and
// "./w_2_of_2.bin" loses its "./".
const std::string kLlmBytes = R"({
    "backend_type": "genie",
    "model": {
        "path": [
            "{F}/w_1_of_2.bin",
            "{F}/w_2_of_2.bin"
        ]
    }
})";

// The rows follow the decision's order: a ".gguf" file first, then an own pyrrow_config.json, then
// encryption, then the files alone. Encryption is decided by whether ".zynem" files exist, not by
// isEncrypted. A row marked encrypted with no such file is handled as plain, and the reverse holds
// too.
std::vector<Row> rows() {
    // The file sits two folders deep, so the KV-cache search must descend to find it.
    const std::string kv = "sub/deep/kv-cache.primary.qnn-htp";
    return {
        {"gguf with its own file, whatever is_encrypted says",
         {{"m.gguf", "x"},
          {"pyrrow_config.json", R"({"backend_type":"gguf","model":{"path":"m.gguf","mmproj":"p.gguf"}})"}},
         {.isEncrypted = true},
         "qwen-test.json",
         "{\n    \"backend_type\": \"llamacpp\",\n    \"model\": {\n        \"path\": \"{F}/m.gguf\",\n"
         "        \"mmproj\": \"{F}/p.gguf\"\n    }\n}"},
        {"gguf from the record's text",
         {{"m.gguf", "x"}},
         {.pyrrowConfig = R"({"model":{"path":"/m.gguf"},"extra":1})"},
         "qwen-test.json",
         "{\n    \"backend_type\": \"llamacpp\",\n    \"model\": {\n        \"path\": \"{F}/m.gguf\"\n    "
         "}\n}"},
        {"gguf without any configuration",
         {{"m.gguf", "x"}},
         {.pyrrowConfig = " \n "},
         "failed to get config file in {F}"},
        {"gguf with an invalid own file",
         {{"m.gguf", "x"}, {"pyrrow_config.json", "{"}},
         {},
         "invalid pyrrow_config.json"},
        {"own file of an encrypted VLM",
         {{"w.zynem", "x"}, {"pyrrow_config.json", kVlmText}},
         {.modelType = 1},
         "qwen-test.json",
         kVlmBytes},
        {"own file of an encrypted model, typed by the record",
         {{"w.zynem", "x"},
          {"pyrrow_config.json", R"({"model_type":"embedding","model":{"path":["e.bin"]}})"}},
         {.modelType = 3},
         "qwen-test.json",
         "{\n    \"model_type\": \"embedding\",\n    \"config_version\": 0,\n    \"model\": {\n        "
         "\"path\": [\n"
         "            \"{F}/e.bin\"\n        ]\n    }\n}"},
        {"own HTP dialog edited in place, KV cache found below",
         {{"pyrrow_config.json", kHtp}, {kv, "x"}},
         {.isEncrypted = false, .pyrrowConfig = R"({"dialog":{"x":1}})"},
         "pyrrow_config.json",
         htpEdited("{F}", "{F}/" + kv)},
        {"own file neither encrypted nor HTP: the remaining rules decide",
         {{"pyrrow_config.json", R"({"model":{"path":["w.bin"]}})"},
          {"htp_backend_ext.json", "{}"},
          {"a_htp.json", kHtp}},
         {.isEncrypted = false},
         "a_htp.json",
         htpEdited("{F}"),
         {{"pyrrow_config.json", R"({"model":{"path":["w.bin"]}})"}, {"htp_backend_ext.json", "{}"}}},
        {"plain record with an HTP dialog text",
         {{kv, "x"}},
         {.isEncrypted = false, .pyrrowConfig = kHtp},
         "qwen-test.json",
         htpEdited("{F}", "{F}/" + kv)},
        {"plain record's HTP text removed again when its edit fails",
         {{"a/kv-cache.primary.qnn-htp", "x"}, {"b/kv-cache.primary.qnn-htp", "x"}},
         {.isEncrypted = false, .pyrrowConfig = kHtp},
         "multiple prefix KV cache files found: {F}/a/kv-cache.primary.qnn-htp, "
         "{F}/b/kv-cache.primary.qnn-htp",
         "",
         {{"qwen-test.json", "<absent>"}}},
        {"plain record whose text is no HTP dialog",
         {},
         {.isEncrypted = false, .pyrrowConfig = R"({"model":{}})"},
         "remote pyrrow config does not match htp structure",
         "",
         {{"qwen-test.json", "<absent>"}}},
        {"encrypted by the record but no .zynem file: handled as plain",
         {{"x_htp.json", kHtp}},
         {.isEncrypted = true, .modelType = 1},
         "x_htp.json",
         htpEdited("{F}")},
        {"plain by the record but .zynem files: handled as encrypted",
         {{"w_1_of_2.zynem", "x"}},
         {.isEncrypted = false,
          .pyrrowConfig = R"({"backend_type":"genie","model":{"path":["w_1_of_2.bin","./w_2_of_2.bin"]}})",
          .modelType = 1},
         "qwen-test.json",
         kLlmBytes},
        {"encrypted with model_type 0",
         {{"w.zynem", "x"}},
         {.isEncrypted = true, .pyrrowConfig = "{}"},
         "remote model info error: invalid model_type 0",
         "",
         {{"qwen-test.json", "<absent>"}}},
        {"encrypted with model_type 4",
         {{"w.zynem", "x"}},
         {.isEncrypted = true, .pyrrowConfig = "{}", .modelType = 4},
         "remote model info error: invalid model_type 4",
         "",
         {{"qwen-test.json", "<absent>"}}},
        {"encrypted LLM by the built-in scanner",
         {{"kv-cache.a.qnn-htp", "x"},
          {"q_2_of_2.serialized.bin.zynem", "x"},
          {"q_1_of_2.serialized.bin.zynem", "x"}},
         {.isEncrypted = true, .modelType = 1},
         "qwen-test.json",
         "{\n  \"backend_type\": \"genie\",\n  \"prefix_path\": \"{F}/kv-cache.a.qnn-htp\",\n  \"model\": {\n"
         "    \"path\": [\n      \"{F}/q_1_of_2.serialized.bin.zynem\",\n      "
         "\"{F}/q_2_of_2.serialized.bin.zynem\"\n"
         "    ]\n  }\n}"},
        {"encrypted VLM by the built-in scanner, size from the record",
         {{"vit.serialized.bin.zynem", "x"}, {"q_1_of_1.serialized.bin.zynem", "x"}},
         {.name = "Qwen2.5-VL-3B",
          .isEncrypted = true,
          .modelType = 2,
          .visionWidth = 392,
          .visionHeight = 392},
         "qwen-test.json",
         "{\n  \"backend_type\": \"genie\",\n  \"model\": {\n    \"path\": "
         "\"{F}/vit.serialized.bin.zynem\"\n  },\n"
         "  \"vlm_model\": {\n    \"type\": \"qwen2.5\",\n    \"vision_model_path\": "
         "\"{F}/vit.serialized.bin.zynem\",\n"
         "    \"pos_embed_cos_path\": \"\",\n    \"pos_embed_sin_path\": \"\",\n    \"vocab_embed_path\": "
         "\"\",\n"
         "    \"window_attention_mask_path\": \"\",\n    \"full_attention_mask_path\": \"\",\n"
         "    \"llm_path_list\": [\n      \"{F}/q_1_of_1.serialized.bin.zynem\"\n    ],\n    \"qwen2.5\": {\n"
         "      \"img_h\": 392,\n      \"img_w\": 392,\n      \"img_c\": 3,\n      \"T\": 2,\n      "
         "\"patch_size\": 14,\n"
         "      \"temporal_patch_size\": 2,\n      \"merge_size\": 2\n    }\n  }\n}"},
        {"encrypted embedding by the built-in scanner",
         {{"bge.serialized.bin.zynem", "x"}},
         {.isEncrypted = true, .modelType = 3},
         "qwen-test.json",
         "{\n  \"backend_type\": \"genie\",\n  \"model_type\": \"embedding\",\n  \"config_version\": 3,\n"
         "  \"model\": {\n    \"path\": [\n      \"\"\n    ]\n  },\n  \"embedding_model\": {\n    \"path\": "
         "[\n"
         "      \"{F}/bge.serialized.bin.zynem\"\n    ]\n  }\n}"},
        {"encrypted LLM by the record's scanner template",
         {{"weights.bin", "x"}, {"w.zynem", "x"}},
         {.isEncrypted = true, .modelType = 1, .scannerTemplate = llmTemplate(1, 1, true)},
         "qwen-test.json",
         "{\n  \"backend_type\": \"genie\",\n  \"model\": {\n    \"path\": [\n      \"{F}/weights.bin\"\n    "
         "]\n  }\n}"},
        {"scan without model files removes its output",
         {{"w.zynem", "x"}},
         {.isEncrypted = true, .modelType = 1},
         "scan encrypted model files: scanner did not match any LLM model files",
         "",
         {{"qwen-test.json", "<absent>"}}},
        {"scanner template of another type",
         {{"w.zynem", "x"}},
         {.isEncrypted = true, .modelType = 1, .scannerTemplate = llmTemplate(2, 1, true)},
         "scan encrypted model files: CMS scanner template model_type 2 does not match model_type 1"},
        {"disabled scanner template",
         {{"w.zynem", "x"}},
         {.isEncrypted = true, .modelType = 1, .scannerTemplate = llmTemplate(1, 1, false)},
         "scan encrypted model files: CMS scanner template for model_type 1 is disabled"},
        {"undecided with a usable record text",
         {},
         {.pyrrowConfig = kVlmText, .modelType = 2},
         "qwen-test.json",
         kVlmBytes},
        {"undecided with an unusable text: one .zynem file, legacy form",
         {{"a&b.zynem", "x"}},
         {.pyrrowConfig = "{}"},
         "qwen-test.json",
         "{\n  \"backend_type\": \"genie\",\n  \"model\": {\n    \"path\": \"{F}/a\\u0026b.zynem\"\n  "
         "}\n}\n"},
        {"undecided, several .zynem files",
         {{"b.zynem", "x"}, {"a.zynem", "x"}},
         {},
         "qwen-test.json",
         "{\n  \"backend_type\": \"genie\",\n  \"model\": {\n    \"path\": [\n      \"{F}/a.zynem\",\n"
         "      \"{F}/b.zynem\"\n    ]\n  }\n}\n"},
        {"undecided, an HTP dialog file", {{"y_htp.json", kHtp}}, {}, "y_htp.json", htpEdited("{F}")},
        {"undecided, nothing usable",
         {{"htp_backend.json", "{}"}},
         {},
         "failed to pull other model, *htp*.json file not found"},
        {"two KV-cache files fail the HTP edit",
         {{"z_htp.json", kHtp}, {"a/kv-cache.primary.qnn-htp", "x"}, {"b/kv-cache.primary.qnn-htp", "x"}},
         {},
         "multiple prefix KV cache files found: {F}/a/kv-cache.primary.qnn-htp, "
         "{F}/b/kv-cache.primary.qnn-htp",
         "",
         {{"z_htp.json", kHtp}}},
    };
}

// Creates any folders a relative path needs, as for "sub/deep/...".
void writeFiles(const std::string& folder, const Files& files) {
    for (const auto& [rel, content] : files) {
        fs::path p = fs::path(folder) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
}

TEST(PulledModelConfig, DecisionTreeTable) {
    drovik_test::capture_fd quiet(2);  // the scanner's notices
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh temporary folder, so no row sees another row's files.
        TempDir t;
        // A folder name that means something to a glob must not change which files are seen.
        std::string folder = t / "models/q[1]*?";
        fs::create_directories(folder);
        writeFiles(folder, row.files);
        // The call returns the chosen file's base name; the folder is passed as text, glob
        // characters included.
        auto got = application::resolveModelConfigFile(folder, kId, kUrl, row.record.model());
        if (row.bytes.empty()) {
            // `*got` is streamed only if the result is unexpectedly Ok, to show which file was
            // chosen.
            ASSERT_FALSE(got.Ok()) << *got;
            // Error texts may contain the folder, so {F} is expanded in want too.
            EXPECT_EQ(got.Err().Message(), replaceAll(row.want, "{F}", folder));
        } else {
            ASSERT_TRUE(got.Ok()) << got.Err().Message();
            EXPECT_EQ(*got, row.want);
            // The chosen file must match byte for byte once {F} is expanded.
            EXPECT_EQ(readAll(folder + "/" + row.want), replaceAll(row.bytes, "{F}", folder));
        }
        for (const auto& [rel, content] : row.after) {
            // "<absent>" checks that a file is gone. Any other content is compared exactly, which
            // proves those files were not touched.
            if (content == "<absent>")
                EXPECT_FALSE(fs::exists(folder + "/" + rel)) << rel;
            else
                EXPECT_EQ(readAll(folder + "/" + rel), content) << rel;
        }
    }
}

// The name is the URL's last segment plus ".json". A "." segment, an empty URL and "/" all give
// "unknown_model.json".
TEST(PulledModelConfig, WrittenFileNamedAfterTheUrl) {
    const std::pair<const char*, const char*> cases[] = {{"zelmot/qwen3-4B", "qwen3-4B.json"},
                                                         {"qwen3-4B", "qwen3-4B.json"},
                                                         {"zelmot/.", "unknown_model.json"},
                                                         {"", "unknown_model.json"},
                                                         {"/", "unknown_model.json"}};
    for (const auto& [url, want] : cases) {
        TempDir t;
        // Model type 1 with a path list; the result is the full path of the written file.
        auto got = application::writePyrrowConfig(1, R"({"model":{"path":[]}})", t.path(), url);
        ASSERT_TRUE(got.Ok()) << url << ": " << got.Err().Message();
        EXPECT_EQ(*got, t.path() + "/" + want) << url;
    }
    TempDir t;
    EXPECT_EQ(application::writePyrrowConfig(5, "{}", t.path(), kUrl).Err().Message(),
              "pyrrow config does not support model_type 5");
    // rfind(prefix, 0) == 0 checks that the message starts with the prefix, since the library's
    // parse error text follows it.
    EXPECT_EQ(application::writePyrrowConfig(2, "[", t.path(), kUrl)
                  .Err()
                  .Message()
                  .rfind("unmarshal VLM pyrrow config: [json.exception.parse_error", 0),
              0u);
}

TEST(PulledModelConfig, HtpEditorMembers) {
    TempDir t;
    // No tokenizer and no extensions: both are created, rebased to the folder itself; the LUT path is
    // rebased only because it is there.
    const std::string text =
        "{\"dialog\":{\"engine\":{\"model\":{}},\n \"embedding\":{\"lut-path\":\"x/lut.bin\"}}}";
    writeFiles(t.path(), {{"h.json", text}});
    // Failed() being false means the edit succeeded.
    ASSERT_FALSE(application::modifyHtpJson(t / "h.json", t.path()).Failed());
    const std::string f = t.path();
    // The missing backend and tokenizer members are appended, the tokenizer after embedding with
    // its "\n " layout, and both point at the folder itself. "x/lut.bin" keeps only its file name,
    // now under the folder.
    EXPECT_EQ(readAll(t / "h.json"), "{\"dialog\":{\"engine\":{\"model\":{},\"backend\":{\"extensions\":\"" +
                                         f + "\"}},\n \"embedding\":{\"lut-path\":\"" + f +
                                         "/lut.bin\"},\n \"tokenizer\":{\"path\":\"" + f + "\"}}}");

    // Outside text nested past the bound is refused before a document is built (building one recurses).
    const std::string deep =
        "{\"dialog\":{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"y\":1}}";
    writeFiles(t.path(), {{"deep.json", deep}});
    // The bound is 100 levels, and the file is left unchanged.
    EXPECT_EQ(application::modifyHtpJson(t / "deep.json", t.path()).Message(),
              "failed to unmarshal json, err: JSON nested deeper than 100 levels");
    EXPECT_EQ(readAll(t / "deep.json"), deep);

    writeFiles(t.path(), {{"bad.json", R"({"dialog":{"tokenizer":{"path":5}}})"}});
    auto err = application::modifyHtpJson(t / "bad.json", t.path());
    // A number where the tokenizer path is expected is refused, and the file is kept as it was.
    EXPECT_EQ(err.Message().rfind("failed to unmarshal json, err: ", 0), 0u) << err.Message();
    EXPECT_EQ(readAll(t / "bad.json"), R"({"dialog":{"tokenizer":{"path":5}}})");
    // A missing file gives an error that names the file twice.
    EXPECT_EQ(application::modifyHtpJson(t / "none.json", t.path()).Message(),
              "failed to read file " + t.path() + "/none.json, err: open " + t.path() +
                  "/none.json: no such file or directory");
}

TEST(PulledModelConfig, KvCacheSearchNeverFollowsLinks) {
    TempDir t;
    std::string folder = t / "model";
    writeFiles(t.path(),
               {{"outside/kv-cache.primary.qnn-htp", "x"}, {"model/x/kv-cache.primary.qnn-htp", "x"}});
    // One link leads outside the model folder and another leads back into it, making a loop.
    fs::create_directory_symlink(t / "outside", folder + "/link");
    fs::create_directory_symlink(folder, folder + "/x/loop");
    auto found = application::findPrefixKVCache(folder);
    ASSERT_TRUE(found.Ok()) << found.Err().Message();
    // Only the real file inside the folder is found: the search neither leaves through the link
    // nor follows the loop.
    EXPECT_EQ(*found, std::vector<std::string>{folder + "/x/kv-cache.primary.qnn-htp"});
    // A folder that doesn't exist is an error, not an empty list.
    EXPECT_FALSE(application::findPrefixKVCache(t / "absent").Ok());
}

// Every model folder with a ".gguf" file is decided by the first rule, so the legacy GGUF routine and its
// editor are reached only when called directly.
TEST(PulledModelConfig, LegacyGgufRoutine) {
    // The routine reads the global configuration, so a local one is installed and the old pointer
    // is put back at the end.
    config::Conf conf;
    config::Conf* saved = config::GlobalConf;
    config::GlobalConf = &conf;
    const std::string modelJson =
        "{ \"backend_type\": \"gguf\",\n  \"model\": { \"path\": \"x/m.gguf\", \"mmproj\": \"p.gguf\" } }";
    // With "linux" the file is chosen but left as it was; with "android" it is rewritten.
    for (const char* type : {"linux", "android"}) {
        SCOPED_TRACE(type);
        conf.system.quorviType = type;
        TempDir t;
        // m.json is the only file holding a gguf model; the other names are passed over.
        writeFiles(t.path(), {{"pyrrow_config.json", "{}"},
                              {"configuration.json", "{}"},
                              {"my_configuration.json", "{}"},
                              {"m.json", modelJson},
                              {"z.json", "{}"}});
        auto got = application::DisposeGGUFModel(t.path(), kId);
        ASSERT_TRUE(got.Ok()) << got.Err().Message();
        EXPECT_EQ(*got, "m.json");
        // On "android" the backend becomes "llamacpp", and "x/m.gguf" and "p.gguf" become file
        // names under the folder, with the spacing kept.
        std::string want = std::string(type) == "linux"
                               ? modelJson
                               : "{ \"backend_type\": \"llamacpp\",\n  \"model\": { \"path\": \"" + t.path() +
                                     "/m.gguf\", \"mmproj\": \"" + t.path() + "/p.gguf\" } }";
        EXPECT_EQ(readAll(t / "m.json"), want);
    }
    TempDir empty;
    writeFiles(empty.path(), {{"pyrrow_config.json", "{}"}});
    // A folder holding only pyrrow_config.json gives the "failed to get config file" error.
    EXPECT_EQ(application::DisposeGGUFModel(empty.path(), kId).Err().Message(),
              "failed to get config file in " + empty.path());

    // The editor on its own: a backend other than "gguf" and an empty mmproj are left alone.
    TempDir t;
    writeFiles(t.path(), {{"g.json", R"({"backend_type":"GGUF","model":{"mmproj":""}})"}});
    ASSERT_FALSE(application::modifyGgufJson(t / "g.json", "/m").Failed());
    // "GGUF" in upper case is not rewritten, and the empty mmproj stays; the missing path is
    // added, set to the folder.
    EXPECT_EQ(readAll(t / "g.json"), R"({"backend_type":"GGUF","model":{"mmproj":"","path":"/m"}})");
    writeFiles(t.path(), {{"bad.json", "[1]"}});
    // A JSON array at the root is refused.
    EXPECT_EQ(application::modifyGgufJson(t / "bad.json", "/m")
                  .Message()
                  .rfind("failed to unmarshal json: err: ", 0),
              0u);
    config::GlobalConf = saved;
}

}  // namespace model_config_tree_test
