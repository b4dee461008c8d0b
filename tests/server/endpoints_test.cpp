// Tests for the endpoint handlers' checks and replies, driven without a running task loop.
#include <gtest/gtest.h>

#include "common/json_body.h"
#include "common/svr_config.h"
#include "common/svr_response.h"
#include "svr/model_backend.h"
#include "svr/svr_context.h"
#include "svr/svr_handlers.h"

namespace zelmot::drovik::endpoints_test {
namespace {

using nlohmann::ordered_json;

// Collects the member names in the order `items()` yields them; for an ordered_json that is
// insertion order, so the tests can check the key order of replies and not only their content.
std::vector<std::string> keys_of(const ordered_json& obj) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : obj.items()) keys.push_back(k);
    return keys;
}

// The header is added only for a non-empty content type, so passing "" yields a request with no
// Content-Type header at all, the case JsonRequestTest expects to be refused.
httplib::Request json_request(const std::string& body, const std::string& content_type = "application/json") {
    httplib::Request req;
    req.body = body;
    if (!content_type.empty()) req.headers.emplace("Content-Type", content_type);
    return req;
}

// Registries of a device with a chat model, an embedding model and two broken embedding templates.
class EndpointsTest : public ::testing::Test {
  protected:
    // The registries are process-wide, so each test clears and refills them before use. "nt" names
    // a template type that is never registered, "half" has no separator_token, and "blank" has an
    // empty classification_token; each of these breaks a different template check in
    // check_embeddings_request.
    void SetUp() override {
        auto& models = get_model_cfg_registry();
        models.clear();
        models["chat"] = ModelCfg{"chat", "1700000000001", "maker", "/x/chat.json", "qwen"};
        models["emb"] = ModelCfg{"emb", "1700000000002", "maker", "/x/emb.json", "bge"};
        models["emb2"] = ModelCfg{"emb2", "1700000000003", "maker", "/x/emb2.json", "bge"};
        models["nt"] = ModelCfg{"nt", "0", "maker", "/x/nt.json", "missing"};
        models["half"] = ModelCfg{"half", "0", "maker", "/x/half.json", "half"};
        models["blank"] = ModelCfg{"blank", "0", "maker", "/x/blank.json", "blank"};
        auto& templates = get_prompt_template_registry();
        templates.clear();
        // "qwen" carries chat role patterns; "bge" is the only complete embedding template, with
        // both classification and separator tokens.
        templates["qwen"] = {{"system", "S[{}]"}, {"user", "U[{}]"}, {"assistant", "A[{}]"}, {"beg", "B"}};
        templates["bge"] = {{"classification_token", "<c>"}, {"separator_token", "<s>"}};
        templates["half"] = {{"classification_token", "<c>"}};
        templates["blank"] = {{"classification_token", ""}, {"separator_token", "<s>"}};
        // The default loaded id is "emb", so embedding requests for "emb" pass the loaded check,
        // while "emb2" is configured but not loaded.
        get_loaded_model_id() = "emb";
    }
};

// A JSON array of `n` zeros: n + 1 values.
std::string zeros_array(size_t n) {
    // Commas go only between elements, so n = 3 gives "[0,0,0]" and n = 0 gives "[]". With
    // MAX_REQUEST_JSON_VALUES zeros, the array itself brings the count one over the limit.
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) text += i == 0 ? "0" : ",0";
    return text + "]";
}

// Each case passes every check before the one it targets and fails exactly that one, so the
// message pins which check fires first. The order is model kind, content type, parse, value count,
// model known, model loaded, input, template, encoding_format.
TEST_F(EndpointsTest, EmbeddingsChecksInOrder) {
    const std::string ok_body = R"({"model":"emb","input":"hi","encoding_format":"float"})";
    struct Case {
        const char* name;
        int kind;
        std::string loaded;
        std::string content_type;
        std::string body;
        std::string message;
    };
    // A missing "model" and a top-level array body both read the model as empty, giving "model()".
    // The double space after "'input'," and "'encoding_format'," is part of the message text as
    // the checker produces it.
    const std::vector<Case> cases = {
        {"chat model loaded", MODEL_KIND_LLM, "emb", "application/json", ok_body,
         "The model can't support embeddings, please run embeddings-model."},
        {"no json content type", MODEL_KIND_EMBEDDING, "emb", "text/plain", ok_body,
         "no valid json data found."},
        {"invalid json", MODEL_KIND_EMBEDDING, "emb", "application/json",
         "{\"model\":", "no valid json data found."},
        {"too many values", MODEL_KIND_EMBEDDING, "emb", "application/json",
         zeros_array(MAX_REQUEST_JSON_VALUES), "json data has more than 500000 values."},
        {"unknown model", MODEL_KIND_EMBEDDING, "emb", "application/json",
         R"({"model":"zz","input":"hi","encoding_format":"float"})", "request model(zz) is not available."},
        {"missing model", MODEL_KIND_EMBEDDING, "emb", "application/json", R"({"input":"hi"})",
         "request model() is not available."},
        {"json array body", MODEL_KIND_EMBEDDING, "emb", "application/json", "[1]",
         "request model() is not available."},
        {"configured, not loaded", MODEL_KIND_EMBEDDING, "emb", "application/json",
         R"({"model":"emb2","input":"hi","encoding_format":"float"})",
         "request model(emb2) is not loaded. Please restart the service with the desired model via "
         "--default_model_id."},
        {"input array", MODEL_KIND_EMBEDDING, "emb", "application/json",
         R"({"model":"emb","input":["a"],"encoding_format":"float"})",
         "must contain key 'input',  must be json-string"},
        {"input empty", MODEL_KIND_EMBEDDING, "emb", "application/json",
         R"({"model":"emb","input":"","encoding_format":"float"})", "Input content cannot be empty"},
        {"template missing", MODEL_KIND_EMBEDDING, "nt", "application/json",
         R"({"model":"nt","input":"hi","encoding_format":"float"})",
         "prompt_template_type 'missing' not found in prompt_template_list for model = nt"},
        {"template lacks a key", MODEL_KIND_EMBEDDING, "half", "application/json",
         R"({"model":"half","input":"hi","encoding_format":"float"})",
         "Embedding template 'half' must have 'classification_token' and 'separator_token' keys for model = "
         "half"},
        {"template key empty", MODEL_KIND_EMBEDDING, "blank", "application/json",
         R"({"model":"blank","input":"hi","encoding_format":"float"})",
         "Embedding template 'blank' has empty classification_token or separator_token for model = blank"},
        {"no encoding_format", MODEL_KIND_EMBEDDING, "emb", "application/json",
         R"({"model":"emb","input":"hi"})", "must contain key 'encoding_format',  must be json-string"},
        {"base64", MODEL_KIND_EMBEDDING, "emb", "application/json",
         R"({"model":"emb","input":"hi","encoding_format":"base64"})",
         "The format to return the embeddings in, only be 'float'"},
    };
    for (const auto& c : cases) {
        // The loaded id is set per case because the template cases need "nt", "half" or "blank" to
        // be the loaded model before their template is even looked at.
        get_loaded_model_id() = c.loaded;
        const embeddings_check r = check_embeddings_request(c.kind, c.content_type, c.body);
        EXPECT_FALSE(r.ok) << c.name;
        // Every refusal carries the same error shape: a message, type invalid_request_error, and
        // an internal `_http_status` of 400 that the reply writer uses as the status.
        EXPECT_EQ(r.error["error"]["message"], c.message) << c.name;
        EXPECT_EQ(r.error["error"]["type"], "invalid_request_error") << c.name;
        EXPECT_EQ(r.error["_http_status"], 400) << c.name;
    }
}

TEST_F(EndpointsTest, EmbeddingsTaskDataWrapsTheInput) {
    // A Content-Type with a charset parameter is accepted. In task_data, input is wrapped as
    // classification token + text + separator ("hi" becomes "<c>hi<s>"). Index is forced to 0 and
    // id_slot to -1, whatever the request sent (7 and 3 here). "user" passes through unchanged and
    // the request's key order is kept.
    const embeddings_check r = check_embeddings_request(
        MODEL_KIND_EMBEDDING, "application/json; charset=utf-8",
        R"({"model":"emb","input":"hi","encoding_format":"float","index":7,"id_slot":3,"user":"u"})");
    ASSERT_TRUE(r.ok) << r.error.dump();
    EXPECT_EQ(r.model_id, "emb");
    EXPECT_EQ(
        r.task_data.dump(),
        R"({"model":"emb","input":"<c>hi<s>","encoding_format":"float","index":0,"id_slot":-1,"user":"u"})");
}

TEST_F(EndpointsTest, EmbeddingsReply) {
    // Only "embedding" and "tokens_evaluated" of this result show up in the reply; id_slot, stop
    // and the result's own model are not echoed.
    const ordered_json result = {{"embedding", {{0.5, -1.0, 2.0}}},
                                 {"id_slot", 0},
                                 {"stop", true},
                                 {"model", "emb"},
                                 {"tokens_evaluated", 4}};
    const ordered_json reply = build_embeddings_reply({{"model", "emb"}, {"input", "hi"}}, "emb", result);
    // Both usage counts come from tokens_evaluated (4). The single embedding becomes one data
    // entry with index 0, and the model is read from the request.
    EXPECT_EQ(reply.dump(), R"({"model":"emb","object":"list","usage":{"prompt_tokens":4,"total_tokens":4},)"
                            R"("data":[{"embedding":[0.5,-1.0,2.0],"index":0,"object":"embedding"}]})");
    // The checked id stands in when the request's "model" cannot be read.
    EXPECT_EQ(build_embeddings_reply(ordered_json::object(), "emb", result)["model"], "emb");
}

TEST_F(EndpointsTest, ModelListReply) {
    // The three broken entries are removed so the list holds exactly chat, emb and emb2.
    get_model_cfg_registry().erase("nt");
    get_model_cfg_registry().erase("half");
    get_model_cfg_registry().erase("blank");
    const ordered_json reply = build_model_list_reply(MODEL_KIND_EMBEDDING);
    EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"object", "loaded_id", "model_type", "data"}));
    EXPECT_EQ(reply["object"], "list");
    // loaded_id reflects get_loaded_model_id(), which SetUp set to "emb".
    EXPECT_EQ(reply["loaded_id"], "emb");
    ASSERT_EQ(reply["data"].size(), 3u);
    for (const auto& entry : reply["data"]) {
        EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"id", "created", "owned_by", "object"}));
        const ModelCfg& cfg = get_model_cfg_registry().at(entry["id"]);
        EXPECT_EQ(entry["created"], cfg.model_create);  // text, as written in the file
        EXPECT_EQ(entry["owned_by"], "maker");
        EXPECT_EQ(entry["object"], "model");
    }
    // The kind-to-type mapping has a fallback: MODEL_KIND_NONE reports "llm", like a plain LLM.
    const std::vector<std::pair<int, const char*>> kinds = {{MODEL_KIND_LLM, "llm"},
                                                            {MODEL_KIND_VLM, "vlm"},
                                                            {MODEL_KIND_EMBEDDING, "embeddings"},
                                                            {MODEL_KIND_NONE, "llm"}};
    for (const auto& [kind, text] : kinds) EXPECT_EQ(build_model_list_reply(kind)["model_type"], text);
}

TEST(ReplyWriters, JsonOkAndError) {
    httplib::Response ok;
    ok.set_header("Content-Type", "text/plain");
    // send_json_ok replaces an earlier Content-Type rather than adding a second one. The dump
    // keeps insertion order ("b" before "a") and replaces the invalid byte 0xFF with U+FFFD (EF BF
    // BD) instead of failing.
    send_json_ok(ok, ordered_json{{"b", 1}, {"a", "\xff"}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(ok.body, "{\"b\":1,\"a\":\"\xEF\xBF\xBD\"}");

    httplib::Response err;
    // ERROR_KIND_TOO_MANY_REQUESTS maps to status 429. With an empty third argument both "code"
    // and "param" come out null.
    send_json_error(err, build_error_object("slow down", ERROR_KIND_TOO_MANY_REQUESTS, ""));
    EXPECT_EQ(err.status, 429);
    EXPECT_EQ(err.body,
              R"({"error":{"message":"slow down","type":"too_many_requests","code":null,"param":null}})");

    httplib::Response bare;
    // An object with neither an "error" member nor a status falls through to 500.
    send_json_error(bare, ordered_json{{"code", -1}, {"msg", "index out of range"}});
    EXPECT_EQ(bare.status, 500);
}

TEST(ReplyWriters, JsonRequestTest) {
    struct Case {
        const char* content_type;
        const char* body;
        bool ok;
    };
    // The content-type match is case-sensitive and allows parameters. A top-level array is valid,
    // while trailing data after the first value, comments, an empty body and a missing header are
    // all refused.
    const std::vector<Case> cases = {
        {"application/json", "{}", true},
        {"application/json; charset=utf-8", "[1, 2]", true},
        {"text/plain", "{}", false},
        {"APPLICATION/JSON", "{}", false},
        {"", "{}", false},
        {"application/json", "{} {}", false},
        {"application/json", "{/* c */}", false},
        {"application/json", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_json_request(json_request(c.body, c.content_type)).value.has_value(), c.ok)
            << c.content_type << " " << c.body;
    }
}

// Nesting is bounded before anything is built: the bound itself passes, one level more is refused,
// whichever brackets nest and wherever they sit; brackets inside strings do not count.
TEST(ReplyWriters, JsonRequestNestingBound) {
    // Builds `depth` opening tokens followed by `depth` closing ones, e.g. depth 2 with "[" and
    // "]" gives "[[]]".
    const auto nested = [](size_t depth, const std::string& open, const std::string& close) {
        std::string text;
        for (size_t i = 0; i < depth; ++i) text += open;
        for (size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    const size_t bound = MAX_REQUEST_JSON_DEPTH;
    struct Case {
        std::string name;
        std::string body;
        bool ok;
    };
    // One string value holding 100000 '[' characters, an escaped quote and then "[{" before the
    // real closing quote. Its depth is 1 only if the depth count tracks strings and skips escaped
    // quotes.
    const std::string in_string = R"({"s":")" + std::string(100000, '[') + R"(\"[{"})";
    // "objects past the bound" wraps `bound` nested objects in one more, giving depth bound + 1.
    // "siblings at the bound" puts two depth-(bound−1) arrays in one outer array, so each branch
    // reaches exactly `bound`; depth is the maximum, not the sum.
    const std::vector<Case> cases = {
        {"arrays at the bound", nested(bound, "[", "]"), true},
        {"arrays past the bound", nested(bound + 1, "[", "]"), false},
        {"objects past the bound", "{\"a\":" + nested(bound, "{\"a\":", "}") + "1}", false},
        {"deep member of a chat body", R"({"model":"m","messages":[],"x":)" + nested(50000, "[", "]") + "}",
         false},
        {"brackets inside a string", in_string, true},
        {"siblings at the bound", "[" + nested(bound - 1, "[", "]") + "," + nested(bound - 1, "[", "]") + "]",
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_json_request(json_request(c.body)).value.has_value(), c.ok) << c.name;
    }
}

// Handlers against a context whose task loop does not run: refusals must leave no trace.
class HandlerRefusalTest : public EndpointsTest {
  protected:
    // Both members are default-built per test and the context's task loop is never started, so
    // anything posted would stay visible in its queues.
    server_context ctx;
    common_params params;

    void SetUp() override {
        EndpointsTest::SetUp();
        // The loaded model is switched to the chat model so chat requests pass the model checks,
        // unless a case breaks them on purpose.
        get_loaded_model_id() = "chat";
        ctx.model_kind = MODEL_KIND_LLM;
        ctx.is_llm_model = true;
    }

    httplib::Response chat(const std::string& body, const std::string& content_type = "application/json") {
        httplib::Response res;
        // The two writer callbacks are passed in; the refusal paths tested here report through
        // send_json_error.
        handle_chat_completions(ctx, params, send_json_error, send_json_ok, json_request(body, content_type),
                                res);
        return res;
    }
    // `waiting` lets a test account for ids it registered itself. A refusal must neither queue a
    // task nor leave an extra waiting id behind.
    void expect_nothing_posted(size_t waiting = 0) {
        EXPECT_EQ(ctx.task_queue.queued_count(), 0u);
        EXPECT_EQ(ctx.result_queue.waiting_count(), waiting);
    }
};

TEST_F(HandlerRefusalTest, ChatRefusals) {
    const std::string img = R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}})";
    struct Case {
        const char* name;
        std::string body;
        std::string content_type;
        int status;
        std::string message;
    };
    // For "non-string part type" the message is left empty, so only the status and the error shape
    // are checked for that case.
    const std::vector<Case> cases = {
        {"text/plain", R"({"model":"chat","messages":[]})", "text/plain", 400, "no valid json data found."},
        {"trailing text", R"({"model":"chat","messages":[]} x)", "application/json", 400,
         "no valid json data found."},
        {"parser failure", R"({"model":"zz","messages":[]})", "application/json", 400,
         "request model(zz) is not available."},
        {"non-string part type", R"({"model":"chat","messages":[{"role":"user","content":[{"type":1}]}]})",
         "application/json", 400, ""},
        {"image on a text model", R"({"model":"chat","messages":[{"role":"user","content":[)" + img + "]}]}",
         "application/json", 400, "this model chat can't support image input."},
    };
    for (const auto& c : cases) {
        const httplib::Response res = chat(c.body, c.content_type);
        EXPECT_EQ(res.status, c.status) << c.name;
        const ordered_json body = ordered_json::parse(res.body);
        // The body holds only "error", so the internal `_http_status` seen in check results is not
        // sent to the client.
        EXPECT_EQ(keys_of(body), std::vector<std::string>{"error"}) << c.name;
        EXPECT_EQ(body["error"]["type"], "invalid_request_error") << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(body["error"]["message"], c.message) << c.name;
        }
        EXPECT_TRUE(body["error"]["param"].is_null()) << c.name;
        expect_nothing_posted();
    }
}

TEST_F(HandlerRefusalTest, ChatWhileAnEmbeddingModelIsLoaded) {
    get_loaded_model_id() = "emb";
    ctx.model_kind = MODEL_KIND_EMBEDDING;
    ctx.is_llm_model = false;
    const httplib::Response res = chat(R"({"model":"emb","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(res.status, 400);
    const ordered_json body = ordered_json::parse(res.body);
    EXPECT_EQ(body["error"]["type"], "invalid_request_error");
    // Only a fragment of the message is checked, so any text mentioning "embeddings model" passes.
    EXPECT_NE(body["error"]["message"].get<std::string>().find("embeddings model"), std::string::npos);
    expect_nothing_posted();
}

TEST_F(HandlerRefusalTest, VisionModelTakesOneRequestAtATime) {
    // init builds the slot pool, which is needed for a slot to be marked busy. The request carries
    // no image, yet it is still refused: the single-request rule on a vision model applies to
    // every chat request while any slot is decoding.
    ctx.init(params);
    ASSERT_FALSE(ctx.slot_pool.empty());
    ctx.model_kind = MODEL_KIND_VLM;
    ctx.is_llm_model = false;
    ctx.is_vlm_model.store(true);
    ctx.slot_pool[0].slot_phase.store(SLOT_PHASE_DECODING);
    const httplib::Response res =
        chat(R"({"model":"chat","messages":[{"role":"user","content":"no image"}]})");
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(
        ordered_json::parse(res.body)["error"]["message"],
        "VLM model only supports a single concurrent request. Please wait for the current VLM request to "
        "complete.");
    // The slot is put back to idle after the request so the context is left with no slot decoding.
    ctx.slot_pool[0].slot_phase.store(SLOT_PHASE_IDLE);
    expect_nothing_posted();
}

TEST_F(HandlerRefusalTest, PendingLimit) {
    // Two registered ids make the pending count 2, which meets the maximum of 2 in the message, so
    // the next request is refused before anything is posted.
    ctx.result_queue.register_waiting_id(1000);
    ctx.result_queue.register_waiting_id(1001);
    const httplib::Response res = chat(R"({"model":"chat","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(ordered_json::parse(res.body)["error"]["message"],
              "Too many pending requests (current: 2, max: 2). Please try again later.");
    expect_nothing_posted(2);

    // The embeddings route enforces the same pending limit with the same text. The waiting count
    // stays 2 because neither refusal adds or removes ids.
    get_loaded_model_id() = "emb";
    ctx.model_kind = MODEL_KIND_EMBEDDING;
    httplib::Response emb;
    handle_embeddings(ctx, params, json_request(R"({"model":"emb","input":"hi","encoding_format":"float"})"),
                      emb);
    EXPECT_EQ(emb.status, 429);
    EXPECT_EQ(ordered_json::parse(emb.body)["error"]["message"],
              "Too many pending requests (current: 2, max: 2). Please try again later.");
    expect_nothing_posted(2);
}

TEST_F(HandlerRefusalTest, StopRoute) {
    struct Case {
        const char* name;
        std::string body;
        std::string content_type;
        int status;
        std::string message;
    };
    // A missing or non-string chat_id reads as empty and ends in 404, like an unknown id. Only a
    // wrong content type gives 400.
    const std::vector<Case> cases = {
        {"not json", R"({"chat_id":"x"})", "text/plain", 400, "no valid json data found."},
        {"unknown id", R"({"chat_id":"chatcmpl-gone"})", "application/json", 404,
         "the chat_id = chatcmpl-gone not found"},
        {"no id", "{}", "application/json", 404, "the chat_id =  not found"},
        {"id not a string", R"({"chat_id":5})", "application/json", 404, "the chat_id =  not found"},
    };
    for (const auto& c : cases) {
        httplib::Response res;
        handle_chat_completed(ctx, params, json_request(c.body, c.content_type), res);
        EXPECT_EQ(res.status, c.status) << c.name;
        EXPECT_EQ(ordered_json::parse(res.body)["error"]["message"], c.message) << c.name;
    }

    // A running completion: its slot's permit is cleared and the reply is the ok body.
    server_slot slot;
    slot.generation_permit.store(true);
    ASSERT_EQ(cmpl_slot_map_insert("chatcmpl-running", &slot).code, 0);
    httplib::Response res;
    handle_chat_completed(ctx, params, json_request(R"({"chat_id":"chatcmpl-running"})"), res);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"status":"ok","msg":""})");
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json; charset=utf-8");
    // Stopping works by clearing the slot's generation_permit; the reply itself is a fixed ok
    // body.
    EXPECT_FALSE(slot.generation_permit.load());
    cmpl_slot_map_erase("chatcmpl-running");
}

// The stream provider of a chat request, fed with results delivered by hand (no task loop runs).
class StreamProviderTest : public HandlerRefusalTest {
  protected:
    // Starts a streamed request; returns the id of its posted task.
    int32_t start(httplib::Response& res) {
        // A streamed request is posted as one task, registers one waiting id, and gets a content
        // provider in place of a body.
        handle_chat_completions(
            ctx, params, send_json_error, send_json_ok,
            json_request(R"({"model":"chat","stream":true,"messages":[{"role":"user","content":"hi"}]})"),
            res);
        EXPECT_TRUE(res.content_provider_ != nullptr);
        EXPECT_EQ(res.get_header_value("Content-Type"), "text/event-stream");
        EXPECT_EQ(ctx.result_queue.waiting_count(), 1u);
        // draw_task_id hands out the next id and advances the counter. Subtracting one gives the
        // id of the task just posted, which assumes ids are drawn one by one with nothing in
        // between.
        return ctx.task_queue.draw_task_id() - 1;
    }
    void deliver(int32_t id, ordered_json payload, bool is_final, bool is_error = false) {
        // Hands a result to the result queue as the task loop would, so the provider sees it when
        // it runs.
        ctx.result_queue.deliver_result(server_task_result{id, std::move(payload), is_final, is_error});
    }
    // Runs the provider into `out`; the sink accepts `accepted` writes, then refuses.
    static void run(httplib::Response& res, std::string& out, int accepted = 1000) {
        httplib::DataSink sink;
        sink.write = [&](const char* d, size_t n) {
            if (accepted-- <= 0) return false;
            out.append(d, n);
            return true;
        };
        sink.done = [] {};
        sink.is_writable = [] { return true; };
        EXPECT_TRUE(res.content_provider_(0, 0, sink));
    }
    // last_response_to_send mirrors `stop`, so the piece built with stop = true is also the last
    // one the provider sends.
    static ordered_json piece(const std::string& text, int idx, bool stop, bool eos) {
        return ordered_json{{"content", text},          {"stop", stop},
                            {"stopped_eos", eos},       {"tokens_predicted", 2},
                            {"tokens_evaluated", 3},    {"stop_on_error", false},
                            {"sent_response_idx", idx}, {"last_response_to_send", stop},
                            {"oaicompat_token_ctr", 2}, {"model", "chat"}};
    }
};

TEST_F(StreamProviderTest, ChunksThenDone) {
    std::string out;
    {
        httplib::Response res;
        const int32_t id = start(res);
        deliver(id, piece("Hi", 0, false, false), false);
        deliver(id, piece("", 1, true, true), true);
        run(res, out);
    }
    EXPECT_EQ(ctx.result_queue.waiting_count(), 0u);  // the releaser ran with the response
    std::vector<std::string> events;
    // Splits the stream at each blank line. Any tail after the last "\n\n" is ignored, so the
    // count of 4 only includes complete events.
    for (size_t at = 0, end; (end = out.find("\n\n", at)) != std::string::npos; at = end + 2) {
        events.push_back(out.substr(at, end - at));
    }
    ASSERT_EQ(events.size(), 4u) << out;
    EXPECT_EQ(events[3], "data: [DONE]");
    // substr(6) strips the "data: " prefix. The first chunk carries only the assistant role, the
    // second the text delta, and the third the finish_reason "stop" with the same completion id.
    const ordered_json role = ordered_json::parse(events[0].substr(6));
    const ordered_json text = ordered_json::parse(events[1].substr(6));
    const ordered_json closing = ordered_json::parse(events[2].substr(6));
    EXPECT_EQ(role["choices"][0]["delta"].dump(), R"({"role":"assistant"})");
    EXPECT_EQ(text["choices"][0]["delta"].dump(), R"({"content":"Hi"})");
    EXPECT_EQ(closing["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(role["id"], closing["id"]);
}

TEST_F(StreamProviderTest, ErrorResultBecomesAnErrorEvent) {
    std::string out;
    {
        httplib::Response res;
        const int32_t id = start(res);
        // An error result is written as an "error: " event followed by [DONE], with no role chunk
        // before it.
        deliver(id, build_error_object("boom", ERROR_KIND_SERVER, ""), false, true);
        run(res, out);
    }
    EXPECT_EQ(
        out,
        "error: {\"error\":{\"message\":\"boom\",\"type\":\"server_error\",\"code\":null,\"param\":null}}\n\n"
        "data: [DONE]\n\n");
    EXPECT_EQ(ctx.result_queue.waiting_count(), 0u);
}

TEST_F(StreamProviderTest, ClientGoneStopsWritingAndFreesTheIds) {
    std::string out;
    {
        httplib::Response res;
        const int32_t id = start(res);
        deliver(id, piece("Hi", 0, false, false), false);
        // The role chunk is the one accepted write; the refused second write makes the provider
        // stop and release the request's ids.
        run(res, out, 1);                             // the role chunk goes out, then the client is gone
        deliver(id, piece("", 1, true, true), true);  // a late result is dropped
        // The result delivered after the release matches no waiting id and is not kept in the
        // queue.
        EXPECT_EQ(ctx.result_queue.result_count(), 0u);
    }
    EXPECT_EQ(out.find("data: [DONE]"), std::string::npos);
    EXPECT_EQ(ctx.result_queue.waiting_count(), 0u);
}

TEST_F(HandlerRefusalTest, ModelSwitchRefusals) {
    ctx.init(params);
    struct Case {
        const char* path;
        int status;
        std::string message;
    };
    // The cases check in order: an unknown id gives 404, the already loaded model gives 400 (a
    // path without the /v1 prefix is accepted too), and a switch while a slot is decoding gives
    // 409.
    const std::vector<Case> cases = {
        {"/v1/models/switch/zz", 404, "Model(zz) does not exist or the switch is wrong."},
        {"/models/switch/chat", 400, "The 'chat' is loaded previously."},
        {"/v1/models/switch/emb", 409,
         "Cannot switch model while inference is in progress. Please wait for all requests to complete."},
    };
    ASSERT_FALSE(ctx.slot_pool.empty());
    ctx.slot_pool[0].slot_phase.store(SLOT_PHASE_DECODING);
    for (const auto& c : cases) {
        httplib::Request req;
        req.path = c.path;
        httplib::Response res;
        handle_switch_model(ctx, params, req, res);
        EXPECT_EQ(res.status, c.status) << c.path;
        EXPECT_EQ(ordered_json::parse(res.body)["error"]["message"], c.message) << c.path;
    }
    ctx.slot_pool[0].slot_phase.store(SLOT_PHASE_IDLE);
    // None of the refusals changes the loaded model id.
    EXPECT_EQ(get_loaded_model_id(), "chat");
}

}  // namespace
}  // namespace zelmot::drovik::endpoints_test
