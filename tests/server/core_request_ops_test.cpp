// Tests of the request-side operations, the slot launch's option handling, the slot record and the
// result payloads.
#include <future>

#include "support/core_fixture.h"

namespace core_test::core_request_ops_test {
namespace {

namespace hooks = zelmot::pyrrow::testing;

// Message that make_prompt_tasks returns for any prompt shape it refuses. Several rows of the
// table below share it.
const char* const kShape = "\"prompt\" must be a string, an array of token ids or an array of prompts";

class CoreRequestOps : public ::testing::Test {
  protected:
    // Releases any decode hold, clears the hook records and empties the model config registry.
    // Without this, a hold, recorded sampler values or a config left by an earlier test would leak
    // into this one.
    void SetUp() override {
        hooks::hold_decode(false);
        hooks::clear_records();
        get_model_cfg_registry().clear();
    }

    log_reader quiet_console_;
};

// Each row gives a prompt shape and the outcome expected from make_prompt_tasks. An empty id array
// still yields one task, and a list of prompts yields one task per prompt. A list mixing text and
// numbers is refused whole. Rerank accepts only a single text.
TEST_F(CoreRequestOps, MakePromptTasksShapes) {
    server_context ctx;
    struct Case {
        const char* name;
        ordered_json data;
        int32_t cmpl_type;
        size_t tasks;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"text", {{"prompt", "a"}, {"conversation_turns", 1}, {"x", 1}}, CMPL_TYPE_COMPLETION, 1, ""},
        {"token ids", {{"prompt", {1, 2, 3}}, {"conversation_turns", 1}}, CMPL_TYPE_COMPLETION, 1, ""},
        {"empty ids",
         {{"prompt", ordered_json::array()}, {"conversation_turns", 1}},
         CMPL_TYPE_COMPLETION,
         1,
         ""},
        {"two prompts", {{"prompt", {"a", "b"}}, {"conversation_turns", 2}}, CMPL_TYPE_COMPLETION, 2, ""},
        {"text and number",
         {{"prompt", {"a", 5}}, {"conversation_turns", 1}},
         CMPL_TYPE_COMPLETION,
         0,
         kShape},
        {"number", {{"prompt", 5}, {"conversation_turns", 1}}, CMPL_TYPE_COMPLETION, 0, kShape},
        {"no prompt", {{"conversation_turns", 1}}, CMPL_TYPE_COMPLETION, 0, kShape},
        {"not an object", ordered_json::array({1}), CMPL_TYPE_COMPLETION, 0, kShape},
        {"rerank list",
         {{"prompt", {"a"}}, {"conversation_turns", 1}},
         CMPL_TYPE_RERANK,
         0,
         "not support RERANK Completion"},
        {"rerank text", {{"prompt", "a"}, {"conversation_turns", 1}}, CMPL_TYPE_RERANK, 1, ""},
        {"boolean turns", {{"prompt", "a"}, {"conversation_turns", true}}, CMPL_TYPE_COMPLETION, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // draw_task_id consumes an id, so the next call's first task gets the following one. If
        // the draw returns 3, a two-prompt request gets ids 4 and 5.
        const int32_t next = ctx.task_queue.draw_task_id() + 1;
        prompt_tasks_result r = ctx.make_prompt_tasks(c.data, c.cmpl_type, "chatcmpl-x");
        // A refused shape yields no tasks, ok false, status code 1 and the message. Success gives
        // code 0 and an empty message.
        ASSERT_EQ(r.tasks.size(), c.tasks);
        EXPECT_EQ(r.ok, c.failure.empty());
        EXPECT_EQ(r.status.code, c.failure.empty() ? 0 : 1);
        EXPECT_EQ(r.status.message, c.failure);
        for (size_t i = 0; i < r.tasks.size(); ++i) {
            const server_task& t = r.tasks[i];
            EXPECT_EQ(t.id, next + int32_t(i));
            EXPECT_EQ(t.chat_id, "chatcmpl-x");
            EXPECT_EQ(t.cmpl_type, c.cmpl_type);
            // Every task records its position in the prompt list and an id_slot of -1, whatever
            // the row.
            EXPECT_EQ(t.request_data.at("index"), i);
            EXPECT_EQ(t.request_data.at("id_slot"), -1);
            // Only multi-prompt requests are split, and each task must carry exactly the i-th
            // prompt of the list.
            if (c.tasks > 1) {
                EXPECT_EQ(t.request_data.at("prompt"), c.data.at("prompt").at(i));
            }
        }
    }
    // conversation_turns is read as a number: true becomes 1 and 2.7 truncates to 2.
    EXPECT_EQ(ctx.make_prompt_tasks({{"prompt", "a"}, {"conversation_turns", true}}, 0, "c")
                  .tasks.at(0)
                  .conversation_turns,
              1);
    EXPECT_EQ(ctx.make_prompt_tasks({{"prompt", "a"}, {"conversation_turns", 2.7}}, 0, "c")
                  .tasks.at(0)
                  .conversation_turns,
              2);
    // A missing conversation_turns is not reported through the status. nlohmann's number
    // conversion throws type_error on the null value instead.
    try {
        ctx.make_prompt_tasks({{"prompt", "a"}}, CMPL_TYPE_COMPLETION, "c");
        FAIL() << "missing conversation_turns must throw";
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be number, but is null"), std::string::npos);
    }
}

// Results arrive in reverse task order (id 2 before id 1), yet the success callback receives them
// sorted by their payload index.
TEST_F(CoreRequestOps, CollectOrdersByIndexAndRefusesBadIndexes) {
    server_context ctx;
    ctx.result_queue.register_waiting_id(1);
    ctx.result_queue.register_waiting_id(2);
    server_task_result second;
    second.task_id = 2;
    second.payload = {{"index", 1u}, {"content", "b"}};
    server_task_result first;
    first.task_id = 1;
    first.payload = {{"index", 0u}, {"content", "a"}};
    ctx.result_queue.deliver_result(std::move(second));
    ctx.result_queue.deliver_result(std::move(first));
    std::vector<std::string> order;
    ctx.collect_task_results(
        {1, 2},
        [&](std::vector<server_task_result>& rs) {
            for (auto& r : rs) order.push_back(r.payload.at("content"));
        },
        [](const ordered_json& e) { ADD_FAILURE() << e.dump(); });
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));

    // Ids 1 and 2 stay registered after a successful collect. Index 4 is outside 0..0 for a single
    // task, so the error callback gets code -1.
    ctx.result_queue.register_waiting_id(3);
    server_task_result bad;
    bad.task_id = 3;
    bad.payload = {{"index", 4u}};
    ctx.result_queue.deliver_result(std::move(bad));
    ordered_json error;
    ctx.collect_task_results(
        {3}, [](auto&) { ADD_FAILURE(); }, [&](const ordered_json& e) { error = e; });
    EXPECT_EQ(error, (ordered_json{{"code", -1}, {"msg", "index out of range"}}));
    EXPECT_EQ(ctx.result_queue.waiting_count(), 2u);  // the failed request's id was cancelled
}

// send_task_error delivers an error result for id 5. Streaming must pass it only to the error
// callback, as an object with the message and HTTP status 400 for an invalid request. It must then
// unregister the id and queue a cancel.
TEST_F(CoreRequestOps, StreamHandsErrorResultsOnlyToTheErrorCallback) {
    server_context ctx;
    ctx.result_queue.register_waiting_id(5);
    ctx.send_task_error(5, "\"prompt\" must be provided", ERROR_KIND_INVALID_REQUEST);
    int results = 0;
    ordered_json error;
    ctx.stream_task_results(
        {5}, [&](const server_task_result&) { return ++results > 0; },
        [&](const ordered_json& e) { error = e; });
    EXPECT_EQ(results, 0);
    EXPECT_EQ(error.at("error").at("message"), "\"prompt\" must be provided");
    EXPECT_EQ(error.at("_http_status"), 400);
    EXPECT_EQ(ctx.result_queue.waiting_count(), 0u);
    EXPECT_EQ(ctx.task_queue.queued_count(), 1u);  // the cancel task
}

// The map is keyed by chat id. A second insert or a second erase of the same key returns code 1
// with its message, spelled as the code spells it. Stop clears the mapped slot's
// generation_permit.
TEST_F(CoreRequestOps, CompletionMapInsertEraseAndStop) {
    server_slot slot;
    EXPECT_EQ(cmpl_slot_map_insert("chatcmpl-m", &slot).code, 0);
    const slot_map_result again = cmpl_slot_map_insert("chatcmpl-m", &slot);
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.message, "cmpl slt map exsit key = chatcmpl-m");
    slot.generation_permit = true;
    EXPECT_TRUE(cmpl_slot_map_stop("chatcmpl-m"));
    EXPECT_FALSE(slot.generation_permit.load());
    EXPECT_EQ(cmpl_slot_map_erase("chatcmpl-m").code, 0);
    const slot_map_result gone = cmpl_slot_map_erase("chatcmpl-m");
    EXPECT_EQ(gone.code, 1);
    EXPECT_EQ(gone.message, "cmpl slt map not exsit key = chatcmpl-m");
}

// The first request sets 0.5, 5 and a non-numeric top_p, which reaches the generator as 1.0. The
// second request names no sampling values, yet the same three properties are set again with the
// same values. That is why the expected record is the first triple repeated.
TEST_F(CoreRequestOps, SamplingValuesReachTheGeneratorAndStayForLaterTasks) {
    running_core core(llm_cfg());
    core.collect(
        core.post_completion({{"prompt", "a"}, {"temperature", 0.5}, {"top_p", "x"}, {"top_k", 5}}, "c-1"));
    core.collect(core.post_completion({{"prompt", "b"}}, "c-2"));
    using prop = std::pair<std::string, std::string>;
    const std::vector<prop> once = {{"temp", "0.500000"}, {"top-p", "1.000000"}, {"top-k", "5"}};
    std::vector<prop> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(hooks::sampling_properties(), twice);
}

// The hook makes set_property fail for all three names. The completion still ends without
// stop_on_error, and each failure is only logged with its value, top-k as an integer.
TEST_F(CoreRequestOps, SamplerFailuresOnlyWarn) {
    running_core core(llm_cfg({{"fail", {{"set_property", {"temp", "top-p", "top-k"}}}}}));
    log_reader reader;
    const server_task_result r = core.collect(
        core.post_completion({{"prompt", "a"}, {"temperature", 2}, {"top_p", 0.25}, {"top_k", 3}}, "c-s"));
    EXPECT_EQ(r.payload.at("stop_on_error"), false);
    const std::string log = reader.since_mark();
    EXPECT_NE(log.find("llm set_sampler temp failed, value=2.000000"), std::string::npos) << log;
    EXPECT_NE(log.find("llm set_sampler top-p failed, value=0.250000"), std::string::npos);
    EXPECT_NE(log.find("llm set_sampler top-k failed, value=3"), std::string::npos);
}

// Each case posts a hand-built task with one prompt shape to the slot launch. Refused shapes end
// as error results with the refusal message; accepted ones run on.
TEST_F(CoreRequestOps, LaunchPromptChecks) {
    running_core core(llm_cfg({{"reply_text", "ok"}}));
    struct Case {
        const char* name;
        ordered_json prompt;  // discarded: no "prompt" member
        std::string refusal;
    };
    const std::string array_msg = "\"prompt\" must be a string, an array of strings or an array of integers";
    const std::vector<Case> cases = {
        {"empty array", ordered_json::array(), array_msg},
        {"single float", {1.5}, array_msg},
        {"null", nullptr, array_msg},
        {"object", {{"a", 1}}, array_msg},
        {"missing", ordered_json(ordered_json::value_t::discarded), "\"prompt\" must be provided"},
        {"inner array of strings", ordered_json::array({ordered_json::array({"a", "b"})}), ""},
        {"int then string", {7, "x"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_task task;
        // The task is built by hand rather than through make_prompt_tasks, so the launch's own
        // prompt check is what gets exercised.
        task.id = core.ctx.task_queue.draw_task_id();
        task.chat_id = std::string("chatcmpl-") + c.name;
        task.request_data = {{"conversation_turns", 1}};
        if (!c.prompt.is_discarded()) task.request_data["prompt"] = c.prompt;
        const int32_t id = task.id;
        // The id is registered before posting because the result queue drops results for ids
        // nobody waits for.
        core.ctx.result_queue.register_waiting_id(id);
        std::vector<server_task> tasks;
        tasks.push_back(std::move(task));
        core.ctx.task_queue.post_task(std::move(tasks));
        const server_task_result r = core.collect(id);
        if (c.refusal.empty()) {
            // Accepted arrays end in the prompt phase, which only tokenizes texts.
            ASSERT_FALSE(r.is_error) << r.payload.dump();
            // rfind at position 0 tests for a prefix: the stop reason must start with the prompt
            // phase's exception text.
            EXPECT_EQ(r.payload.at("stop_reason").get<std::string>().rfind("process_prompt exception: ", 0),
                      0u);
        } else {
            ASSERT_TRUE(r.is_error);
            EXPECT_EQ(r.payload.at("error").at("message"), c.refusal);
        }
    }
}

TEST_F(CoreRequestOps, StreamedResultsCountUpAndTheFinalResultCarriesTheTotal) {
    // Thirty reply tokens with a 1 ms delay each make the stream hand over several partial results
    // before the final one.
    running_core core(llm_cfg({{"reply_length", 30}, {"token_delay_ms", 1}}));
    const int32_t id =
        core.post_completion({{"prompt", "hi"}, {"stream", true}, {"__oaicompat", 1}}, "chatcmpl-idx");
    std::vector<uint64_t> idx;
    ordered_json final_payload;
    core.ctx.stream_task_results(
        {id},
        [&](const server_task_result& r) {
            if (r.is_final) {
                final_payload = r.payload;
            } else {
                // Partial results number themselves 0, 1, 2 and so on. The final result's index
                // equals the count of partials and carries empty content.
                idx.push_back(r.payload.at("sent_response_idx"));
                EXPECT_EQ(r.payload.at("model"), "qwen2");
                // ordered_json keeps insertion order, so the item before end() is the last key
                // added; "model" must be appended after every other member.
                EXPECT_EQ((--r.payload.end()).key(), "model");
            }
            return true;
        },
        [](const ordered_json& e) { ADD_FAILURE() << e.dump(); });
    ASSERT_FALSE(idx.empty());
    for (size_t i = 0; i < idx.size(); ++i) EXPECT_EQ(idx[i], i);
    EXPECT_EQ(final_payload.at("sent_response_idx"), idx.size());
    EXPECT_EQ(final_payload.at("content"), "");
    EXPECT_EQ(final_payload.at("model"), "qwen2");
}

TEST_F(CoreRequestOps, FirstTokenEndingTheReplyAndPromptDisplay) {
    // A reply length of 0 means the first generated token ends the reply. The result is
    // stopped_eos with empty content.
    running_core core(llm_cfg({{"reply_length", 0}}));
    log_reader reader;
    const server_task_result r =
        core.collect(core.post_completion({{"prompt", "a<|image_pad|><|image_pad|>b"}}, "chatcmpl-eot"));
    EXPECT_EQ(r.payload.at("content"), "");
    EXPECT_EQ(r.payload.at("stopped_eos"), true);
    EXPECT_EQ(r.payload.at("stop_on_error"), false);
    // The prompt counts as "a", pad, pad, "b" for 4 tokens. The log shows the repeated pad
    // collapsed to "*2".
    EXPECT_EQ(r.payload.at("tokens_evaluated"), 4);  // the pads are single ids
    EXPECT_EQ(r.payload.at("model"), "unknown");
    EXPECT_NE(reader.since_mark().find("promot = a<|image_pad|>*2b"), std::string::npos);
}

TEST(CoreSlot, ResetReleaseAndTimings) {
    log_reader quiet;
    server_slot slot;
    int released = 0;
    slot.release_callback = [&](int32_t) { ++released; };
    // Releasing a slot that has nothing running does not call release_callback.
    slot.release();  // idle: nothing happens
    EXPECT_EQ(released, 0);

    slot.vlm_image.reset(new uint8_t[3]);
    slot.generation_permit = true;
    slot.max_completion_tokens = 4;
    // reset frees the image buffer, clears the permit and returns max_completion_tokens to -1.
    slot.reset();
    EXPECT_EQ(slot.vlm_image, nullptr);
    EXPECT_FALSE(slot.generation_permit.load());
    EXPECT_EQ(slot.max_completion_tokens, -1);

    slot.id_task = 9;
    slot.set_phase(SLOT_PHASE_DECODE_DONE);
    slot.push_generated(5);
    slot.t_token_generation = 3;
    // Release from the decode-done phase calls the callback once and returns the slot to idle. It
    // clears the generated tokens and generation time but keeps id_task.
    slot.release();
    EXPECT_EQ(released, 1);
    EXPECT_EQ(slot.phase(), SLOT_PHASE_IDLE);
    EXPECT_EQ(slot.id_task, 9);
    EXPECT_TRUE(slot.generated_tokens.empty());
    EXPECT_EQ(slot.t_token_generation, 0);

    slot.n_prompt_tokens_processed = 10;
    slot.t_prompt_processing = 50;
    // 50 ms over 10 prompt tokens gives 5 ms per token and 1000 / 5 = 200 tokens per second. With
    // no predicted tokens both predicted rates read 0.
    ordered_json t = slot.timings_to_json();
    EXPECT_EQ(t.at("prompt_per_token_ms"), 5.0);
    EXPECT_EQ(t.at("prompt_per_second"), 200.0);
    EXPECT_EQ(t.at("predicted_per_token_ms"), 0.0);
    EXPECT_EQ(t.at("predicted_per_second"), 0.0);
    std::vector<std::string> keys;
    for (const auto& item : t.items()) keys.push_back(item.key());
    // The key order is part of the payload and is checked exactly.
    EXPECT_EQ(keys, (std::vector<std::string>{"prompt_n", "prompt_ms", "prompt_per_token_ms",
                                              "prompt_per_second", "predicted_n", "predicted_ms",
                                              "predicted_per_token_ms", "predicted_per_second"}));
}

// Three slots share a 1024-token context, so each gets 1024 / 3 = 341. A second init with default
// params replaces the pool with a single slot holding the whole 1024.
TEST(CoreContext, InitBuildsIdleSlots) {
    log_reader quiet;
    server_context ctx;
    common_params params;
    params.n_slots = 3;
    ASSERT_TRUE(ctx.init(params));
    ASSERT_EQ(ctx.slot_pool.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ctx.slot_pool[i].id, i);
        EXPECT_EQ(ctx.slot_pool[i].n_ctx_slot, 341);
        EXPECT_EQ(ctx.slot_pool[i].id_task, -1);
        EXPECT_FALSE(ctx.slot_pool[i].is_busy());
    }
    EXPECT_TRUE(ctx.init(common_params{}));
    EXPECT_EQ(ctx.slot_pool.size(), 1u);
    EXPECT_EQ(ctx.slot_pool[0].n_ctx_slot, 1024);
}

}  // namespace
}  // namespace core_test::core_request_ops_test
