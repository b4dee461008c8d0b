// Model configuration records: the "vlm_model" family blocks, left-out keys, path processing, time stamps.
#include "internal/domain/model_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/domain/model.h"
#include "pkg/convert/convert.h"

namespace model_config_test {

using nlohmann::ordered_json;

// Parses the text and converts it to T. A failed conversion records a non-fatal failure and
// returns a default T, so the test goes on.
template <typename T>
T decode(const char* text) {
    auto r = convert::Convert<T>(ordered_json::parse(text));
    EXPECT_TRUE(r.Ok()) << r.Err().Message();
    return r.Ok() ? *r : T{};
}

TEST(ModelConfigRecords, VlmFamilyBlocksReadAndWritten) {
    auto vlm = decode<domain::VlmModelConfig>(R"({"type":"qwen2.5","note":"x","llm_path_list":["a"],
        "qwen2.5":{"img_h":336,"extra":1},"broken":{"img_h":"tall"},"vision_model_path":"v"})");
    // A member joins seriesParams only if it is an object that decodes as series parameters:
    // "note" is a string, and "broken" has a text img_h.
    ASSERT_EQ(vlm.seriesParams.size(), 1u);  // "note" is no object, "broken" does not decode
    EXPECT_EQ(vlm.seriesParams["qwen2.5"].imgH, 336);
    // Written back, the series block has all seven fields, zero where absent, and its unknown
    // "extra" is gone. Members come out in the writer's order, not the input's.
    EXPECT_EQ(ordered_json(vlm).dump(),
              R"({"llm_path_list":["a"],"qwen2.5":{"img_h":336,"img_w":0,"img_c":0,"T":0,"patch_size":0,)"
              R"("temporal_patch_size":0,"merge_size":0},"type":"qwen2.5","vision_model_path":"v"})");

    auto plain = decode<domain::VlmModelConfig>(
        R"({"full_attention_mask_path":"f","type":"qwen3","note":"x","vocab_embed_path":""})");
    EXPECT_TRUE(plain.seriesParams.empty());
    // The empty vocab_embed_path and the unknown "note" are not written.
    EXPECT_EQ(ordered_json(plain).dump(), R"({"type":"qwen3","full_attention_mask_path":"f"})");
}

TEST(ModelConfigRecords, KeysLeftOutOrAlwaysWritten) {
    // With default values, the LLM form writes an empty path array and the GGUF form an empty path
    // string. The VLM form writes nothing, and the embedding form only model_type and
    // config_version.
    EXPECT_EQ(ordered_json(domain::PyrrowConfig{}).dump(), R"({"backend_type":"","model":{"path":[]}})");
    EXPECT_EQ(ordered_json(domain::GGUFPyrrowConfig{}).dump(), R"({"backend_type":"","model":{"path":""}})");
    EXPECT_EQ(ordered_json(domain::VLMPyrrowConfig{}).dump(), "{}");
    EXPECT_EQ(ordered_json(domain::EmbeddingPyrrowConfig{}).dump(),
              R"({"model_type":"","config_version":0})");
    auto emb = decode<domain::EmbeddingPyrrowConfig>(
        R"({"BACKEND_TYPE":"genie","model_type":"embedding","config_version":3,"embedding_model":{"path":["e"]},
            "unknown":1})");
    // The upper-case "BACKEND_TYPE" key is read into backend_type, and "unknown" is dropped.
    EXPECT_EQ(ordered_json(emb).dump(),
              R"({"backend_type":"genie","model_type":"embedding","config_version":3,)"
              R"("embedding_model":{"path":["e"]}})");
    auto bad = convert::Convert<domain::PyrrowConfig>(ordered_json::parse(R"({"model":{"path":"one"}})"));
    // A string where the LLM form expects a path list is refused.
    EXPECT_FALSE(bad.Ok());
}

TEST(ModelConfigRecords, ProcessModelPaths) {
    auto gguf = decode<domain::GGUFPyrrowConfig>(R"({"backend_type":"gguf","model":{"path":"a.gguf"}})");
    // A "gguf" backend becomes "llamacpp" and the path is joined to the folder; an empty mmproj
    // stays empty.
    gguf.ProcessModelPaths("/m");
    EXPECT_EQ(gguf.backendType, "llamacpp");
    EXPECT_EQ(gguf.model.path, "/m/a.gguf");
    EXPECT_EQ(gguf.model.mmproj, "");
    domain::GGUFPyrrowConfig noBackend;
    noBackend.ProcessModelPaths("/m");
    // An empty backend also becomes "llamacpp", but an empty path stays empty.
    EXPECT_EQ(noBackend.backendType, "llamacpp");
    EXPECT_EQ(noBackend.model.path, "");

    auto vlm = decode<domain::VLMPyrrowConfig>(R"({"model":{"path":"/abs/l.bin"},"vlm_model":{"type":"qwen3",
        "vision_model_path":"v.bin","llm_path_list":["../x.bin",""],"qwen3":{"img_h":1}}})");
    vlm.ProcessModelPaths("/m/q");
    // Unlike the GGUF form, the VLM form leaves an empty backend empty.
    EXPECT_EQ(vlm.backendType, "");
    EXPECT_EQ(vlm.prefixPath, "");
    EXPECT_EQ(vlm.model->path, "/m/q/abs/l.bin");  // a leading "/" still lands under the folder
    EXPECT_EQ(vlm.vlmModel->visionModelPath, "/m/q/v.bin");
    // "../x.bin" resolves from /m/q to /m/x.bin, and an empty entry stays empty.
    EXPECT_EQ(vlm.vlmModel->llmPathList, (std::vector<std::string>{"/m/x.bin", ""}));
    EXPECT_EQ(vlm.vlmModel->type, "qwen3");

    domain::PyrrowConfig llm{.backendType = "", .prefixPath = "kv.bin", .model = {.path = {"./a.bin"}}};
    llm.ProcessModelPaths("rel/m");  // a relative folder is made absolute against the working directory
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // "./a.bin" loses its "./" once it is joined to the folder.
    EXPECT_EQ(llm.model.path[0], std::string(cwd) + "/rel/m/a.bin");
    EXPECT_EQ(llm.prefixPath, std::string(cwd) + "/rel/m/kv.bin");
}

TEST(ModelConfigRecords, TimeStamps) {
    auto m = convert::Convert<domain::Model>(ordered_json::parse(
        R"({"create_time":"2025-01-02 03:04:05","update_time":null,"is_encrypted":null,"model_type":2})"));
    ASSERT_TRUE(m.Ok()) << m.Err().Message();
    // A "YYYY-MM-DD HH:MM:SS" text is read as UTC and written back with a "T" and a "Z".
    EXPECT_EQ(ordered_json(m->createTime).dump(), R"("2025-01-02T03:04:05Z")");
    EXPECT_TRUE(m->updateTime.IsZero());
    EXPECT_FALSE(m->isEncrypted.has_value());
    // A null time is the zero time, which is written as year 1.
    EXPECT_EQ(ordered_json(m->updateTime).dump(), R"("0001-01-01T00:00:00Z")");
    for (const char* zero : {R"({"create_time":""})", R"({"create_time":"null"})"}) {
        auto z = convert::Convert<domain::Model>(ordered_json::parse(zero));
        ASSERT_TRUE(z.Ok()) << zero;
        EXPECT_TRUE(z->createTime.IsZero()) << zero;
    }
    // These are refused: the "T" form, February 30, hour 24 and a number.
    for (const char* bad :
         {R"({"create_time":"2025-01-02T03:04:05Z"})", R"({"create_time":"2025-02-30 00:00:00"})",
          R"({"update_time":"2025-01-02 24:00:00"})", R"({"create_time":20250102})"}) {
        EXPECT_FALSE(convert::Convert<domain::Model>(ordered_json::parse(bad)).Ok()) << bad;
    }
    const size_t depth = 100000;  // refused without being written out, which would recurse
    auto deep =
        ordered_json::parse("{\"create_time\":" + std::string(depth, '[') + std::string(depth, ']') + "}");
    EXPECT_FALSE(convert::Convert<domain::Model>(deep).Ok());
}

}  // namespace model_config_test
