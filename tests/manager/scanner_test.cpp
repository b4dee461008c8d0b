// Model directory scanner: shard sequences, ambiguity, VLM families and sizes, strict templates, written
// bytes.
#include "pkg/scanner/scanner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/capture_fd.h"
#include "support/temp_dir.h"

namespace scanner_test {

namespace fs = std::filesystem;
using drovik_test::capture_fd;
using drovik_test::readAll;
using drovik_test::TempDir;
using Names = std::vector<std::string>;

// Three capture groups (model name, shard index and shard total) over names ending in
// .serialized.bin, with an optional .zynem suffix.
const std::string kShard = R"(^(.+)_(\d+)_of_(\d+)\.serialized\.bin(?:\.zynem)?$)";

// Creates the folder and writes a one-byte file holding x for each name; an empty list only
// creates the folder.
void touch(const std::string& folder, const Names& names) {
    fs::create_directories(folder);
    for (const auto& n : names) std::ofstream(folder + "/" + n) << "x";
}

// Matches are ordered by shard index, not by listing order, and names that do not match are
// ignored. Indexes must run 1, 2, 3 with no gap, and every shard must name the same total, but a
// sequence that stops short of the total passes.
TEST(ScannerShards, SequenceTable) {
    struct Case {
        Names files;
        Names want;  // empty when `error` is set
        std::string error;
    };
    // The no-match message quotes the pattern with each backslash doubled, so regex_replace
    // doubles every backslash of kShard to build the expected text: the one before each dot
    // becomes two.
    const Case cases[] = {
        {{"m_3_of_3.serialized.bin.zynem", "m_1_of_3.serialized.bin", "notes.txt", "m_2_of_3.serialized.bin"},
         {"m_1_of_3.serialized.bin", "m_2_of_3.serialized.bin", "m_3_of_3.serialized.bin.zynem"},
         ""},
        {{"m_1_of_3.serialized.bin", "m_2_of_3.serialized.bin"},
         {"m_1_of_3.serialized.bin", "m_2_of_3.serialized.bin"},
         ""},  // the missing third shard goes unnoticed
        {{"m_1_of_3.serialized.bin", "m_3_of_3.serialized.bin"},
         {},
         "non-contiguous shard index: expected shard 2 with index=2, got m_3_of_3.serialized.bin with "
         "index=3"},
        {{"m_1_of_2.serialized.bin", "m_2_of_3.serialized.bin"},
         {},
         "inconsistent shard total: m_2_of_3.serialized.bin has total=3, expected 2"},
        {{"m_99999999999999999999_of_3.serialized.bin"},
         {},
         "parse shard index from file \"m_99999999999999999999_of_3.serialized.bin\": strconv.Atoi: parsing "
         "\"99999999999999999999\": value out of range"},
        {{"readme.md"},
         {},
         "no matching file for shard regexp \"" + std::regex_replace(kShard, std::regex(R"(\\)"), R"(\\)") +
             "\""},
    };
    for (const auto& c : cases) {
        auto got = scanner::ResolvePathList(c.files, kShard);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.Ok()) << c.error;
            EXPECT_EQ(got.Err().Message(), c.error);
            continue;
        }
        ASSERT_TRUE(got.Ok()) << got.Err().Message();
        EXPECT_EQ(got->names, c.want);
        // The first group gives the model name, m in every successful case.
        EXPECT_EQ(got->modelName, "m");
    }
    // Fewer groups: one name, no model name.
    auto one = scanner::ResolvePathList({"a.bin", "b.txt"}, R"(^(a)\.bin$)");
    ASSERT_TRUE(one.Ok());
    EXPECT_EQ(one->names, Names{"a.bin"});
    EXPECT_EQ(one->modelName, "");
    // matchShards needs three groups; with two, the error names the file and how many groups it
    // had.
    EXPECT_EQ(
        scanner::matchShards({"a.bin"}, R"(^(a)\.(bin)$)").Err().Message(),
        R"(shard regexp "^(a)\\.(bin)$" requires 3 capture groups (model name/index/total); file "a.bin" has 2)");
    // An invalid pattern is reported with the pattern and the compiler's complaint.
    EXPECT_EQ(scanner::ResolvePathList({"a"}, "^(a").Err().Message(),
              R"(compile path list regexp "^(a": missing ): ^(a)");
}

TEST(ScannerMatch, HostilePatternOverLongNameFinishes) {
    // A backtracking engine would not come back from this; RE2 answers in linear time.
    Names files{std::string(100000, 'a') + "!"};
    auto got = scanner::matchOne(files, "^(a+)+$");
    // IsNoMatch separates a plain miss from other errors; here the long name simply fails to
    // match.
    EXPECT_TRUE(scanner::IsNoMatch(got.Err())) << got.Err().Message();
}

TEST(ScannerVlm, FamilyDetection) {
    // Dotted and p-separated versions both map to qwen2.5, and case is ignored. qwen2 is no listed
    // family, and a name with text before the family gives no type.
    const std::pair<const char*, const char*> cases[] = {
        {"Qwen2.5-VL-3B", "qwen2.5"}, {"qwen2p5_vl", "qwen2.5"}, {"Qwen3-VL-4B", "qwen3"},
        {"QWEN3", "qwen3"},           {"qwen2-vl", ""},          {"my-qwen3", ""}};
    for (const auto& [name, want] : cases) EXPECT_EQ(scanner::DetectModelType(name), want) << name;
}

// A temporary root holding one model folder whose name drives family detection. root is declared
// first, so it exists when folder is built from it.
struct VlmFolder {
    TempDir root;
    std::string folder;
    explicit VlmFolder(const std::string& name) : folder(root / name) {
        touch(folder, {"veg.serialized.bin", "position_ids_cos.raw", "position_ids_sin.raw", "embedding.raw",
                       "full_attention_mask.raw", "q_1_of_2.serialized.bin", "q_2_of_2.serialized.bin"});
        fs::create_directory(folder + "/sub.serialized.bin");  // a directory is never a match
    }
};

TEST(ScannerVlm, GeneratedFileBytes) {
    VlmFolder m("Qwen2.5-VL-3B");
    auto tmpl = scanner::DefaultVLMTemplate();
    ASSERT_TRUE(tmpl.Ok()) << tmpl.Err().Message();
    // Captures standard error so the scanner's notice can be checked after the call.
    capture_fd err(2);
    // Width and height of 392 become img_h and img_w in the detected family's block in the output
    // below.
    auto got = scanner::GenerateVLMConfigWithOptions(*tmpl, m.folder, m.root / "out/cfg.json", "", 392, 392);
    std::string notices = err.text();
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    // The window mask field is written as an empty string because no file in the folder matches
    // it.
    const std::string f = m.folder + "/";
    EXPECT_EQ(readAll(m.root / "out/cfg.json"),
              "{\n  \"backend_type\": \"genie\",\n  \"model\": {\n    \"path\": \"" + f +
                  "veg.serialized.bin\"\n  },\n  \"vlm_model\": {\n    \"type\": \"qwen2.5\",\n"
                  "    \"vision_model_path\": \"" +
                  f +
                  "veg.serialized.bin\",\n"
                  "    \"pos_embed_cos_path\": \"" +
                  f +
                  "position_ids_cos.raw\",\n"
                  "    \"pos_embed_sin_path\": \"" +
                  f +
                  "position_ids_sin.raw\",\n"
                  "    \"vocab_embed_path\": \"" +
                  f +
                  "embedding.raw\",\n"
                  "    \"window_attention_mask_path\": \"\",\n"
                  "    \"full_attention_mask_path\": \"" +
                  f +
                  "full_attention_mask.raw\",\n"
                  "    \"llm_path_list\": [\n      \"" +
                  f + "q_1_of_2.serialized.bin\",\n      \"" + f +
                  "q_2_of_2.serialized.bin\"\n    ],\n    \"qwen2.5\": {\n      \"img_h\": 392,\n      "
                  "\"img_w\": 392,\n"
                  "      \"img_c\": 3,\n      \"T\": 2,\n      \"patch_size\": 14,\n      "
                  "\"temporal_patch_size\": 2,\n"
                  "      \"merge_size\": 2\n    }\n  }\n}");
    // The notice line starts with a date and time stamp and quotes the pattern with its
    // backslashes doubled.
    EXPECT_TRUE(std::regex_match(
        notices, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d scanner: no file matched field )"
                            R"(vlm_model\.window_attention_mask_path with regexp )"
                            R"("\^window_attention_mask\\\\\.raw\$"; leaving the field empty\n)")))
        << notices;
}

TEST(ScannerVlm, FamiliesSizesAndAmbiguity) {
    auto tmpl = scanner::DefaultVLMTemplate();
    ASSERT_TRUE(tmpl.Ok());
    capture_fd err(2);
    VlmFolder q3("Qwen3-VL-4B");
    // With 0 for both sizes, the qwen3 block reports width 448 and the qwen2.5 block is absent.
    auto got = scanner::GenerateVLMConfigWithOptions(*tmpl, q3.folder, q3.root / "q3.json", "", 0, 0);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got->config.vlmModel.type, "qwen3");
    EXPECT_FALSE(got->config.vlmModel.qwen25.has_value());
    EXPECT_EQ(got->config.vlmModel.qwen3->imgW, 448);

    // An explicit name wins over the folder's; no family keeps both blocks and leaves the type empty.
    got = scanner::GenerateVLMConfigWithOptions(*tmpl, q3.folder, q3.root / "x.json", "llava", 0, 0);
    ASSERT_TRUE(got.Ok());
    EXPECT_EQ(got->config.vlmModel.type, "");
    EXPECT_TRUE(got->config.vlmModel.qwen25 && got->config.vlmModel.qwen3);

    // Sizes are checked before anything is written: one zero with one nonzero is refused, and so
    // are negative values, and no output file appears.
    auto refused = scanner::GenerateVLMConfigWithOptions(*tmpl, q3.folder, q3.root / "r.json", "", 392, 0);
    EXPECT_EQ(refused.Err().Message(), "vision width and height must both be set or both be empty");
    refused = scanner::GenerateVLMConfigWithOptions(*tmpl, q3.folder, q3.root / "r.json", "", -1, -1);
    EXPECT_EQ(refused.Err().Message(), "vision width and height must be positive");
    EXPECT_FALSE(fs::exists(q3.root / "r.json"));

    // With veg removed, two vit files now match the vision pattern. The error lists both in name
    // order, a_ before b_, although b_ was named first.
    touch(q3.folder, {"b_vit.serialized.bin", "a_vit.serialized.bin"});
    fs::remove(q3.folder + "/veg.serialized.bin");
    auto twoVit = scanner::ScanVLMFiles(*tmpl, *scanner::ReadDirFiles(q3.folder), "");
    EXPECT_EQ(twoVit.Err().Message(),
              "vlm_model.vision_model_path: regexp "
              "\"^.*(?:veg|vit|vision).*\\\\.serialized\\\\.bin(?:\\\\.zynem)?$\" "
              "matched multiple files: [a_vit.serialized.bin b_vit.serialized.bin]");
    // The earlier llava run left this notice on the captured standard error.
    EXPECT_NE(
        err.text().find("scanner: cannot infer VLM model type from \"llava\"; leaving vlm_model.type empty"),
        std::string::npos);
}

TEST(ScannerLlmEmbedding, DefaultsAndEscapedOutput) {
    TempDir t;
    touch(t / "m", {"kv-cache.primary.qnn-htp", "a&b_1_of_1.serialized.bin.zynem"});
    auto llm = scanner::DefaultLLMTemplate();
    ASSERT_TRUE(llm.Ok());
    auto got = scanner::GenerateLLMConfig(*llm, t / "m", t / "llm.json");
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(readAll(t / "llm.json"),
              "{\n  \"backend_type\": \"genie\",\n  \"prefix_path\": \"" + t.path() +
                  "/m/kv-cache.primary.qnn-htp\",\n  \"model\": {\n    \"path\": [\n      \"" + t.path() +
                  "/m/a\\u0026b_1_of_1.serialized.bin.zynem\"\n    ]\n  }\n}");
    EXPECT_EQ(llm->model.path[0], kShard);  // the template was not changed by the scan

    // Nothing to match: fields emptied, lists written empty, the prefix left out.
    touch(t / "empty", {});
    capture_fd err(2);
    // An empty folder still succeeds: the prefix is left out and the path list is written empty.
    ASSERT_TRUE(scanner::GenerateLLMConfig(*llm, t / "empty", t / "none.json").Ok());
    // Read only to collect the notices; their text is not checked.
    err.text();
    EXPECT_EQ(readAll(t / "none.json"),
              "{\n  \"backend_type\": \"genie\",\n  \"model\": {\n    \"path\": []\n  }\n}");

    // The embedding output keeps model.path as a list with one empty string and puts the matched
    // file in embedding_model.path, after the model_type and config_version fields.
    auto emb = scanner::DefaultEmbeddingTemplate();
    ASSERT_TRUE(emb.Ok());
    touch(t / "e", {"bge.serialized.bin"});
    ASSERT_TRUE(scanner::GenerateEmbeddingConfig(*emb, t / "e", t / "e.json").Ok());
    EXPECT_EQ(readAll(t / "e.json"),
              "{\n  \"backend_type\": \"genie\",\n  \"model_type\": \"embedding\",\n"
              "  \"config_version\": 3,\n  \"model\": {\n    \"path\": [\n      \"\"\n    ]\n"
              "  },\n  \"embedding_model\": {\n    \"path\": [\n      \"" +
                  t.path() + "/e/bge.serialized.bin\"\n    ]\n  }\n}");
    // A missing folder fails with the read error, which names the path twice.
    EXPECT_EQ(
        scanner::ScanLLMDir(*llm, t / "absent").Err().Message(),
        "read directory " + t.path() + "/absent: open " + t.path() + "/absent: no such file or directory");
}

TEST(ScannerTemplates, StrictDecoding) {
    scanner::VLMFullConfig vlm;
    // A key differing only in case is accepted, as is whitespace after the object; the nested
    // img_h lands in the qwen3 block.
    EXPECT_FALSE(
        scanner::LoadTemplateJSON(R"({"Backend_Type":"genie","vlm_model":{"qwen3":{"img_h":1}}} )", vlm)
            .Failed());
    EXPECT_EQ(vlm.vlmModel.qwen3->imgH, 1);
    // Unknown fields are refused at any depth, and so is a second object or any value after the
    // first. The check below shows that a failed load leaves the target unchanged.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"backend_type":"genie","extra":1})", "parse template JSON: json: unknown field \"extra\""},
        {R"({"vlm_model":{"qwen3":{"img_h":1,"depth":2}}})",
         "parse template JSON: json: unknown field \"depth\""},
        {R"({"model":{"path":"x"}}{"model":{"path":"y"}})", "parse template JSON: expected one JSON object"},
        {R"({"model":{"path":"x"}} 1)", "parse template JSON: expected one JSON object"},
    };
    for (const auto& [text, want] : refused) {
        scanner::VLMFullConfig target;
        target.backendType = "kept";
        EXPECT_EQ(scanner::LoadTemplateJSON(text, target).Message(), want) << text;
        EXPECT_EQ(target.backendType, "kept") << text;
    }
    scanner::LLMFullConfig llm;
    // A string where the template expects a list fails with a message that starts with the parse
    // prefix; empty input fails the same way.
    auto typeErr = scanner::LoadTemplateJSON(R"({"model":{"path":"one"}})", llm);
    EXPECT_EQ(typeErr.Message().rfind("parse template JSON: ", 0), 0u) << typeErr.Message();
    EXPECT_EQ(scanner::LoadTemplateJSON("", llm).Message().rfind("parse template JSON: ", 0), 0u);
}

}  // namespace scanner_test
