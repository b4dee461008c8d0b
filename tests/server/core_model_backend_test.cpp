// Tests of the model backend: every load and run-wrapper failure message, reached from small
// fixture configurations of the stand-in engine, and the buffer-size arithmetic.
#include "support/core_fixture.h"

namespace core_test::core_model_backend_test {
namespace {

namespace hooks = zelmot::pyrrow::testing;

// Loads one configuration at a time into a fresh server_context and captures what the load logged.
// The global model and template-kind registries are emptied before and after each test, so entries
// written by one test cannot leak into the next.
class CoreModelBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        hooks::clear_records();
        get_model_cfg_registry().clear();
        get_prompt_template_kind_registry().clear();
    }
    void TearDown() override {
        get_model_cfg_registry().clear();
        get_prompt_template_kind_registry().clear();
    }

    // Loads text as a model configuration into a fresh context; returns the load result and the log.
    int load(const std::string& text, std::string& log, common_params params = {}) {
        // Every call overwrites the same m.json, so cfg_path() always names the file of the latest
        // load.
        const std::string path = dir_.write("m.json", text);
        return load_path(path, log, params);
    }
    int load_path(const std::string& path, std::string& log, common_params params = {}) {
        log_reader reader;
        // Assigning a new context destroys the previous one, so a test can load several
        // configurations in a row with no state carried over.
        ctx_ = std::make_unique<server_context>();
        EXPECT_TRUE(ctx_->init(params));
        // Returns 0 on success and -1 on failure, as the tests check; the log holds only lines
        // written since this reader was created.
        const int result = ctx_->load_model_cfg(path);
        log = reader.since_mark();
        return result;
    }
    std::string cfg_path() const { return dir_.path() + "/m.json"; }

    // Declaring this before ctx_ is what lets it outlive the context, because members are
    // destroyed in reverse declaration order.
    log_reader quiet_console_;  // outlives the context, which logs until it goes
    temp_dir dir_;
    std::unique_ptr<server_context> ctx_;
};

// Both arguments are taken by value, so a base configuration shared by several cases is never
// modified.
ordered_json with_standin(ordered_json cfg, ordered_json standin) {
    cfg["standin"] = std::move(standin);
    return cfg;
}

// Every malformed configuration must return -1, log its own message with the file path filled in,
// and leave the model kind at none.
TEST_F(CoreModelBackend, ConfigurationKindMessages) {
    const ordered_json llm = {
        {"backend_type", "genie"}, {"model_type", "llm"}, {"model", ordered_json::object()}};
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // with "{}" for the cfg path
    };
    // The array, no-backend_type and other-backend cases all share one message, so a top-level
    // array fails the same backend check. The last case has no model_type, yet its vlm_model block
    // alone leads the load into vision encoder parsing, whose failure is logged.
    const std::vector<Case> cases = {
        {"not json", "{not json", "[SVR] cfg-file = {} is not a valid json text"},
        {"array", "[1, 2]",
         "[SVR] cfg-file = {} must contain key 'backend_type',  must be json-string, must be equal 'genie'"},
        {"no backend_type", R"({"model": {}})",
         "[SVR] cfg-file = {} must contain key 'backend_type',  must be json-string, must be equal 'genie'"},
        {"other backend", R"({"backend_type": "qnn", "model": {}})",
         "[SVR] cfg-file = {} must contain key 'backend_type',  must be json-string, must be equal 'genie'"},
        {"model_type number", R"({"backend_type": "genie", "model_type": 1})",
         "[SVR] cfg-file = {} contain key 'model_type',  must be json-string"},
        {"vlm without vlm_model", R"({"backend_type": "genie", "model_type": "vlm"})",
         "[SVR] cfg-file = {} model_type is 'vlm', must contain key 'vlm_model' as json-object"},
        {"embedding without block",
         R"({"backend_type": "genie", "model_type": "embedding", "embedding_model": 3})",
         "[SVR] cfg-file = {} model_type is 'embedding', must contain key 'embedding_model' as json-object"},
        {"unknown model_type", R"({"backend_type": "genie", "model_type": "tts"})",
         "[SVR] cfg-file = {} model_type must be 'llm', 'vlm', or 'embedding', got 'tts'"},
        {"no model", R"({"backend_type": "genie"})",
         "[SVR] cfg-file = {} must contain key 'model',  must be json-object"},
        {"vlm by block", R"({"backend_type": "genie", "model": {}, "vlm_model": {}})",
         "[SVR] parse vlm encoder config failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        EXPECT_EQ(load(c.text, log), -1);
        std::string expected = c.message;
        const auto brace = expected.find("{}");
        // Only the first "{}" is replaced; for example "cfg-file = {} is not a valid json text"
        // becomes that text with the full path of m.json in place of the braces.
        if (brace != std::string::npos) expected.replace(brace, 2, cfg_path());
        EXPECT_NE(log.find(expected), std::string::npos) << log;
        EXPECT_EQ(ctx_->model_kind, MODEL_KIND_NONE);
    }
    std::string log;
    // A file that does not exist fails before any parsing, and its message names the path it tried
    // to open.
    EXPECT_EQ(load_path(dir_.path() + "/missing.json", log), -1);
    EXPECT_NE(log.find("[SVR] open model-cfg(" + dir_.path() + "/missing.json) failure"), std::string::npos)
        << log;
}

// For each kind that loads, the flags, the presence of a generator or an extractor, and the return
// to MODEL_KIND_NONE after finalize are checked together.
TEST_F(CoreModelBackend, KindsThatLoad) {
    struct Case {
        const char* name;
        std::string text;
        int32_t kind;
    };
    // The first case shows that a leading // comment is accepted and that a bare dialog block
    // means an LLM. The second shows that a model block without model_type also loads as an LLM.
    const std::vector<Case> cases = {
        {"dialog only, comments allowed", "// llm\n{\"dialog\": {}}", MODEL_KIND_LLM},
        {"model without model_type", R"({"backend_type": "genie", "model": {}})", MODEL_KIND_LLM},
        {"embedding", R"({"backend_type": "genie", "model_type": "embedding", "embedding_model": {},
                          "standin": {"embedding_size": 4, "context_size": 16}})",
         MODEL_KIND_EMBEDDING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        ASSERT_EQ(load(c.text, log), 0) << log;
        EXPECT_EQ(ctx_->model_kind, c.kind);
        EXPECT_EQ(ctx_->is_llm_model, c.kind == MODEL_KIND_LLM);
        EXPECT_FALSE(ctx_->is_vlm_model.load());
        EXPECT_EQ(bool(ctx_->generator), c.kind == MODEL_KIND_LLM);
        EXPECT_EQ(bool(ctx_->extractor), c.kind == MODEL_KIND_EMBEDDING);
        EXPECT_NE(log.find("[SVR] context-size = "), std::string::npos);
        // The 256 bytes match context_size 16 times embedding_size 4 times 4-byte floats, taken
        // from the standin settings of this case.
        if (c.kind == MODEL_KIND_EMBEDDING) {
            EXPECT_NE(log.find("[SVR] alloc ebedding_task_buf cache size 256 (bytes)"), std::string::npos)
                << log;
            EXPECT_EQ(ctx_->embedding_output.size, 256u);
        }
        // Finalize returns 0 and clears the kind, which the next iteration would otherwise not
        // see, because load() replaces the context anyway.
        EXPECT_EQ(ctx_->finalize_model(), 0);
        EXPECT_EQ(ctx_->model_kind, MODEL_KIND_NONE);
    }
}

// The kinds registered here are what a configuration's prompt_template_type is looked up against:
// chat_t is a chat template and emb_t an embedding one.
TEST_F(CoreModelBackend, TemplateKindMustMatchTheModelKind) {
    auto& kinds = get_prompt_template_kind_registry();
    kinds["chat_t"] = "chat";
    kinds["emb_t"] = "embedding";
    const std::string embedding =
        R"({"backend_type": "genie", "model_type": "embedding", "embedding_model": {}})";
    const std::string vlm = R"({"backend_type": "genie", "model_type": "vlm", "vlm_model": {}})";
    struct Case {
        const char* name;
        std::string text;
        std::string template_type;
        std::string message;  // empty: the template check passes
    };
    const std::vector<Case> cases = {
        {"embedding with chat template", embedding, "chat_t",
         "Model type is 'embedding' but prompt_template_type 'chat_t' is a 'chat' template. Embedding models "
         "require "
         "an embedding-style template (with classification_token/separator_token keys)."},
        {"vlm with embedding template", vlm, "emb_t",
         "Model type is 'vlm' but prompt_template_type 'emb_t' is an 'embedding' template. LLM/VLM models "
         "require a "
         "chat-style template (with system/user/assistant/beg keys)."},
        {"undefined template", R"({"dialog": {}})", "nope",
         "prompt_template_type 'nope' referenced by model cfg '{}' is not defined in prompt_template_list."},
        {"empty template type skips the check", R"({"dialog": {}})", "", ""},
        {"llm with chat template", R"({"dialog": {}})", "chat_t", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The registry entry points at cfg_path(), the very file load() writes, so that load finds
        // this entry's template type. An empty type skips the check entirely.
        get_model_cfg_registry()["m"] = ModelCfg{"m", "0", "o", cfg_path(), c.template_type};
        std::string log;
        const int result = load(c.text, log);
        if (c.message.empty()) {
            EXPECT_EQ(result, 0) << log;
            continue;
        }
        // A mismatched or undefined template fails the whole load even though the configuration
        // itself is valid.
        EXPECT_EQ(result, -1);
        std::string expected = c.message;
        const auto brace = expected.find("{}");
        if (brace != std::string::npos) expected.replace(brace, 2, cfg_path());
        EXPECT_NE(log.find("[SVR] " + expected), std::string::npos) << log;
    }
}

// The qnn_ver option maps 248 to 3, 240 to 2 and 236 to 1. Any other value, such as 250, logs a
// warning and falls back to 240 and its type 2.
TEST_F(CoreModelBackend, QnnVersionSelectsTheBackendType) {
    struct Case {
        std::string qnn_ver;
        int backend;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"248", 3, "[SVR] pyrrow/fennic QNN version: 248"},
        {"240", 2, "[SVR] pyrrow/fennic QNN version: 240"},
        {"236", 1, "[SVR] pyrrow/fennic QNN version: 236"},
        {"250", 2,
         "[SVR] Invalid --qnn_ver '250', supported values: 236, 240, 248. Falling back to default: 240"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.qnn_ver);
        common_params params;
        params.cmdline_params.qnn_ver = c.qnn_ver;
        std::string log;
        ASSERT_EQ(load(R"({"dialog": {}})", log, params), 0);
        EXPECT_EQ(hooks::last_backend_type(), c.backend);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        // The recorded context properties carry the same three flag values whatever version was
        // chosen.
        const auto props = hooks::last_context_properties();
        EXPECT_EQ(props.flag0, 1);
        EXPECT_EQ(props.flag1, 0);
        EXPECT_EQ(props.flag2, 1);
    }
}

// Each failure point in loading must fail with its own line and leave no model kind: creating or
// initialising the context, tokenizer, generator or extractor, or parsing the context config. A
// context-size given as the string "1" counts as missing because it must be an integer.
TEST_F(CoreModelBackend, EngineFailuresDuringTheLoad) {
    const ordered_json llm = {{"dialog", ordered_json::object()}};
    const ordered_json emb = {
        {"backend_type", "genie"}, {"model_type", "embedding"}, {"embedding_model", ordered_json::object()}};
    struct Case {
        const char* name;
        ordered_json cfg;
        ordered_json standin;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"context create", llm, {{"fail", {{"create", {"context"}}}}}, "[SVR] create pyrrow ctx failure"},
        {"context init", llm, {{"fail", {{"initialize", {"context"}}}}}, "[SVR] pyrrow ctx init failure"},
        {"tokenizer create",
         llm,
         {{"fail", {{"create", {"tokenizer"}}}}},
         "[SVR] create pyrrow pyrrow_tokenizer failure"},
        {"tokenizer init",
         llm,
         {{"fail", {{"initialize", {"tokenizer"}}}}},
         "[SVR] pyrrow pyrrow_tokenizer init failure"},
        {"generator create",
         llm,
         {{"fail", {{"create", {"generator"}}}}},
         "[SVR] create pyrrow llm_generator failure"},
        {"generator init",
         llm,
         {{"fail", {{"initialize", {"generator"}}}}},
         "[SVR] pyrrow llm_generator init failure"},
        {"extractor create",
         emb,
         {{"fail", {{"create", {"extractor"}}}}},
         "[SVR] create pyrrow ebedding_extractor failure"},
        {"extractor init",
         emb,
         {{"fail", {{"initialize", {"extractor"}}}}},
         "[SVR] pyrrow ebedding_extractor init failure"},
        {"config not json", llm, {{"config_text", "nope"}}, "[SVR] pyrrow context config is invalid."},
        {"config without status",
         llm,
         {{"config_text", R"({"x": 1})"}},
         "[SVR] pyrrow context config must contain key 'status',  it must be object."},
        {"config without context-size",
         llm,
         {{"config_text", R"({"status": {"context-size": "1"}})"}},
         "[SVR] pyrrow context config must contain key 'context-size',  it must be integer."},
        {"embedding model without embedding-size",
         emb,
         {{"embedding_size", 0}},
         "[SVR] pyrrow context config must contain key 'embedding-size',  it must be integer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        // The standin block is merged into the configuration text, so each case's failure switches
        // travel inside the file being loaded.
        EXPECT_EQ(load(with_standin(c.cfg, c.standin).dump(), log), -1);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(ctx_->model_kind, MODEL_KIND_NONE);
    }
    // An LLM needs no embedding-size.
    std::string log;
    EXPECT_EQ(load(with_standin(llm, {{"embedding_size", 0}}).dump(), log), 0) << log;
}

// NPU id 2 reaches the engine as the config pair llm_npu-core = "2". When the engine refuses that
// pair, the load still returns 0 and only logs the failure.
TEST_F(CoreModelBackend, NpuBindingFailureOnlyWarns) {
    common_params params;
    params.cmdline_params.bind_pyrrow_npu_id = 2;
    std::string log;
    ASSERT_EQ(load(R"({"dialog": {}})", log, params), 0);
    // Exactly one call is recorded because clear_records ran in SetUp and only this load has
    // happened.
    ASSERT_EQ(hooks::config_calls().size(), 1u);
    EXPECT_EQ(hooks::config_calls()[0], (std::pair<std::string, std::string>{"llm_npu-core", "2"}));

    ASSERT_EQ(load(R"({"dialog": {}, "standin": {"fail": {"set_config": true}}})", log, params), 0);
    EXPECT_NE(log.find("[SVR] pyrrow bind llm npu core(=2) failure"), std::string::npos) << log;
}

TEST_F(CoreModelBackend, FinalizeFailuresAreReported) {
    std::string log;
    ASSERT_EQ(load(R"({"dialog": {}, "standin": {"fail": {"finalize": ["generator"]}}})", log), 0);
    // Created after the load, so its output excludes the load's own lines.
    log_reader reader;
    EXPECT_EQ(ctx_->finalize_model(), -1);
    EXPECT_NE(reader.since_mark().find("[SVR] pyrrow llm_generator finalize failure."), std::string::npos);

    ASSERT_EQ(load(R"({"backend_type": "genie", "model_type": "embedding", "embedding_model": {},
                       "standin": {"fail": {"finalize": ["extractor"]}}})",
                   log),
              0);
    // mark() moves the starting point, so only the lines of the second finalize are searched.
    reader.mark();
    EXPECT_EQ(ctx_->finalize_model(), -1);
    EXPECT_NE(reader.since_mark().find("[SVR] pyrrow ebedding_extractor finalize failure."),
              std::string::npos);
}

// Each run wrapper must return -1 when the engine fails and log its own line; the list below pairs
// with the calls in order.
TEST_F(CoreModelBackend, RunWrapperFailures) {
    std::string log;
    ASSERT_EQ(load(R"({"dialog": {}, "standin": {"fail": {"encode": true, "decode_text": true,
                       "prefill_no_token": true, "decode_no_token_at": 1}}})",
                   log),
              0);
    server_context& ctx = *ctx_;
    log_reader reader;
    std::vector<int32_t> ids;
    std::string text;
    int32_t token = 0;
    EXPECT_EQ(ctx.tokenize_text("a", ids), -1);
    EXPECT_EQ(ctx.detokenize_tokens({97}, text), -1);
    EXPECT_EQ(ctx.prefill_tokens({97}, token), -1);
    EXPECT_EQ(ctx.decode_token(token), -1);
    // Without a vision encoder, the conversion fails before touching the output buffer.
    EXPECT_EQ(ctx.convert_token_id_to_embeddings({1}, ctx.embedding_output), -1);
    // This fails at encoding the newline row, before any id is looked up.
    EXPECT_EQ(ctx.append_decode_stage_embedding({1}), -1);
    const std::string lines = reader.since_mark();
    for (const char* line :
         {"[SVR] tokenizer encode failure", "[SVR] tokenizer decode failure",
          "[SVR] pyrrow prefill failure, no token id out.", "[SVR] pyrrow decode failure, no token id out.",
          "[SVR] convert_token_id_to_embeddings: vit_encoder is null",
          "[SVR] tokenizer encode newline failure"}) {
        EXPECT_NE(lines.find(line), std::string::npos) << line << "\n" << lines;
    }

    // With 1024 positions and 3 rows in use, 1021 ids (and the newline row) do not fit.
    ctx.context_size = 1024;
    ctx.vlm_cache_rows = 3;
    reader.mark();
    EXPECT_EQ(ctx.append_decode_stage_embedding(std::vector<int32_t>(1021, 1)), -1);
    EXPECT_NE(reader.since_mark().find("[SVR] vlm embedding buffer overflow..."), std::string::npos);
    // On overflow nothing is appended and the row count stays at 3.
    EXPECT_EQ(ctx.vlm_cache_rows, 3u);

    // This reload makes prefill and decode fail outright rather than return no token, which
    // produces the plain failure lines.
    ASSERT_EQ(load(R"({"dialog": {}, "standin": {"fail": {"prefill": true, "decode_at": 1}}})", log), 0);
    // Without a vision encoder the rows of generated tokens cannot be looked up.
    reader.mark();
    EXPECT_EQ(ctx_->append_decode_stage_embedding({1}), -1);
    EXPECT_NE(reader.since_mark().find("[SVR] vit encoder decode-stage-token failure"), std::string::npos);
    reader.mark();
    EXPECT_EQ(ctx_->prefill_tokens({97}, token), -1);
    EXPECT_EQ(ctx_->decode_token(token), -1);
    // The trailing newline separates this plain line from the longer "failure, no token id out."
    // variant.
    EXPECT_NE(reader.since_mark().find("[SVR] pyrrow prefill failure\n"), std::string::npos);
    EXPECT_NE(reader.since_mark().find("[SVR] pyrrow decode failure\n"), std::string::npos);
}

// The result is the product of the two counts times 4 bytes, held in 64 bits. Worked: 1024 × 64 ×
// 4 = 262144. 2^40 × 2^30 × 4 = 2^72 exceeds 64 bits and gives nullopt, and so does a zero count.
TEST(CoreBufferBytes, SizesAreComputedIn64BitsWithOverflowCheck) {
    EXPECT_EQ(float_buffer_bytes(1024, 64), std::optional<uint64_t>(262144));
    // 32-bit arithmetic would wrap here: 65536 x 65536 x 4 = 2^34.
    EXPECT_EQ(float_buffer_bytes(65536, 65536), std::optional<uint64_t>(uint64_t(1) << 34));
    EXPECT_EQ(float_buffer_bytes(uint64_t(1) << 40, uint64_t(1) << 30), std::nullopt);
    EXPECT_EQ(float_buffer_bytes(0, 64), std::nullopt);
    EXPECT_EQ(backend_type_of_qnn_ver("236"), 1);
    // An empty version string also falls back to type 2, the same default an invalid value gets.
    EXPECT_EQ(backend_type_of_qnn_ver(""), 2);
}

}  // namespace
}  // namespace core_test::core_model_backend_test
