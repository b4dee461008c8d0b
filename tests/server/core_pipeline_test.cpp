// End-to-end tests of the inference core: the real task loop over a real server_context and the
// stand-in engine, driven through the request-side operations as the endpoints drive them.
#include <atomic>
#include <future>

#include "support/core_fixture.h"

namespace core_test::core_pipeline_test {
namespace {

namespace hooks = zelmot::pyrrow::testing;

// The engine's default reply. The counts below assume one token per character: two tokens give "H"
// plus one counted token, and three give "Hel".
const std::string kReply = "Hello from the stand-in engine.";

// Releasing any decode hold in both SetUp and TearDown keeps a test that failed mid-hold from
// blocking the next one.
class CorePipeline : public ::testing::Test {
  protected:
    void SetUp() override {
        hooks::hold_decode(false);
        hooks::clear_records();
        get_model_cfg_registry().clear();
    }
    void TearDown() override { hooks::hold_decode(false); }

    log_reader quiet_console_;
};

// The core thread writes this map concurrently, so it is read only under its mutex.
bool in_slot_map(const std::string& chat_id) {
    std::lock_guard<std::mutex> lock(get_cmpl_slot_map_mutex());
    return get_cmpl_slot_map().count(chat_id) != 0;
}

// Streams one completion and returns the pieces concatenated; final gets the last result.
std::string stream_text(running_core& core, const std::string& chat_id, server_task_result& final_result,
                        ordered_json extra = ordered_json::object()) {
    ordered_json data = {{"prompt", "hi"}, {"stream", true}};
    // update lets extra override or add request fields, for example max_completion_tokens.
    data.update(extra);
    const int32_t id = core.post_completion(data, chat_id);
    std::string text;
    // Results arrive in order until the final one. Every non-final result carries one piece in
    // content, and returning true asks for the next.
    core.ctx.stream_task_results(
        {id},
        [&](const server_task_result& r) {
            if (r.is_final) {
                final_result = r;
            } else {
                text += r.payload.at("content").get<std::string>();
            }
            return true;
        },
        [&](const ordered_json& error) { ADD_FAILURE() << error.dump(); });
    // Dropping the task from the waiting set afterwards leaves the result queue holding nothing
    // for this id.
    core.ctx.result_queue.unregister_waiting_tasks({id});
    return text;
}

TEST_F(CorePipeline, WholeReplyEqualsEngineText) {
    running_core core(llm_cfg());
    const int32_t id =
        core.post_completion({{"prompt", "hello"}, {"__oaicompat", true}, {"model", "m1"}}, "chatcmpl-a");
    const server_task_result r = core.collect(id);
    ASSERT_FALSE(r.is_error) << r.payload.dump();
    EXPECT_TRUE(r.is_final);
    EXPECT_EQ(r.payload.at("content"), kReply);
    EXPECT_EQ(r.payload.at("model"), "m1");
    // The decode that returned the end token counts too.
    EXPECT_EQ(r.payload.at("tokens_predicted"), int(kReply.size()) + 1);
    // The prompt "hello" is 5 characters, so 5 prompt tokens are evaluated.
    EXPECT_EQ(r.payload.at("tokens_evaluated"), 5);
    EXPECT_EQ(r.payload.at("stopped_eos"), true);
    EXPECT_EQ(r.payload.at("stop_on_error"), false);
    EXPECT_EQ(r.payload.at("sent_response_idx"), 0u);
    EXPECT_EQ(r.payload.at("timings").at("predicted_n"), int(kReply.size()) + 1);
    // ordered_json keeps insertion order, so these checks pin the payload's first and last keys.
    EXPECT_EQ(r.payload.items().begin().key(), "content");
    EXPECT_EQ((--r.payload.end()).key(), "oaicompat_token_ctr");

    // Once the loop is idle, the chat id's map entry and every queued result must be gone.
    core.wait_idle();
    EXPECT_FALSE(in_slot_map("chatcmpl-a"));
    EXPECT_EQ(core.ctx.result_queue.result_count(), 0u);
}

// 200 quick turns expose any ordering in which the final result goes out before the slot is
// released.
TEST_F(CorePipeline, TheSlotIsFreeOnceTheFinalResultArrives) {
    // A client that sends its next turn the moment it has its answer must find the slot idle
    // (a vision model refuses requests while a slot is busy).
    running_core core(llm_cfg());
    for (int run = 0; run < 200; ++run) {
        const std::string chat_id = "chatcmpl-free-" + std::to_string(run);
        const server_task_result r = core.collect(core.post_completion({{"prompt", "hi"}}, chat_id));
        ASSERT_TRUE(r.is_final) << r.payload.dump();
        // Checked right after collect returns, with no waiting, because a client's next turn may
        // come just as fast.
        ASSERT_FALSE(core.ctx.slot_pool[0].is_busy()) << "run " << run;
        ASSERT_FALSE(in_slot_map(chat_id)) << "run " << run;
    }
}

// 48 characters plus the decode that returned the end token give the 49 predicted tokens checked
// in each of the 1000 streamed runs.
TEST_F(CorePipeline, StreamedPiecesConcatenateToTheWholeReplyOverManyRuns) {
    running_core core(llm_cfg({{"reply_length", 48}}));
    std::string whole;
    {
        const int32_t id = core.post_completion({{"prompt", "hi"}}, "chatcmpl-whole");
        whole = core.collect(id).payload.at("content").get<std::string>();
        ASSERT_EQ(whole.size(), 48u);
    }
    for (int run = 0; run < 1000; ++run) {
        server_task_result final_result;
        const std::string text = stream_text(core, "chatcmpl-s" + std::to_string(run), final_result);
        ASSERT_EQ(text, whole) << "run " << run;
        ASSERT_TRUE(final_result.is_final);
        // The final result carries no text, because every character already went out in the
        // pieces.
        ASSERT_EQ(final_result.payload.at("content"), "");
        ASSERT_EQ(final_result.payload.at("tokens_predicted"), 49);
    }
    EXPECT_EQ(core.ctx.result_queue.result_count(), 0u);
}

// Holding the decode guarantees generation has begun when the stop arrives. cmpl_slot_map_stop
// returns true only for a chat id that has a running completion.
TEST_F(CorePipeline, StopThroughTheCompletionMapEndsTheGeneration) {
    running_core core(llm_cfg({{"reply_length", 1000}}));
    hooks::hold_decode(true);
    const int32_t id = core.post_completion({{"prompt", "hi"}}, "chatcmpl-stop");
    ASSERT_TRUE(eventually([] { return hooks::held_decodes() == 1; }));
    EXPECT_TRUE(cmpl_slot_map_stop("chatcmpl-stop"));
    EXPECT_FALSE(cmpl_slot_map_stop("chatcmpl-other"));
    hooks::hold_decode(false);
    const server_task_result r = core.collect(id);
    ASSERT_FALSE(r.is_error);
    EXPECT_EQ(r.payload.at("stop_reason"), "recieve signal to interrupt generate token.");
    EXPECT_EQ(r.payload.at("stop_on_error"), true);
    // The token decoded after the stop is counted but not part of the text.
    EXPECT_EQ(r.payload.at("tokens_predicted"), 2);
    EXPECT_EQ(r.payload.at("content"), "H");
    core.wait_idle();
    // Once the completion has ended its entry is gone, so a second stop finds nothing.
    EXPECT_FALSE(cmpl_slot_map_stop("chatcmpl-stop"));
}

// While the engine works on a token the loop has nothing to do and sleeps: a pass runs for each change
// a worker makes, not back to back.
TEST_F(CorePipeline, TheLoopSleepsWhileTheEngineWorks) {
    // core.passes counts passes of the task loop, which is how this test measures whether the loop
    // sleeps.
    running_core core(llm_cfg({{"reply_length", 1000}}));
    hooks::hold_decode(true);
    const int32_t id = core.post_completion({{"prompt", "hi"}, {"stream", true}}, "chatcmpl-sleep");
    ASSERT_TRUE(eventually([] { return hooks::held_decodes() == 1; }));
    // The first piece, "H", is already queued while a later decode is held.
    const server_task_result first = core.ctx.result_queue.receive_result({id});
    ASSERT_FALSE(first.is_error);
    EXPECT_EQ(first.payload.at("content"), "H");

    const int settled = core.passes;
    // A loop that turned without sleeping would run thousands of passes in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Two passes at most in 100 ms; a spinning loop would run many more.
    EXPECT_LE(core.passes - settled, 2);

    // Cleanup order: stop the completion, release the hold so it can finish, drop the waiting id,
    // then wait for the loop to go idle.
    EXPECT_TRUE(cmpl_slot_map_stop("chatcmpl-sleep"));
    hooks::hold_decode(false);
    core.ctx.result_queue.unregister_waiting_tasks({id});
    core.wait_idle();
}

TEST_F(CorePipeline, EarlyEndsCarryTheirStopReason) {
    struct Case {
        const char* name;
        ordered_json standin;
        ordered_json request;
        std::string reason;
        std::string content;
    };
    // The limit applies to tokens decoded before the check. With a limit of 0 the first token is
    // still produced, and when both max_tokens and max_completion_tokens are given, the latter
    // decides: 2 gives "He". A numeric-array prompt makes the request processing throw, and that
    // exception text becomes the stop reason of a normal result, not an error.
    const std::vector<Case> cases = {
        {"token limit",
         {},
         {{"max_completion_tokens", 3}},
         "generate token num = 3 > max_completion_tokens(3)",
         "Hel"},
        {"max_tokens then max_completion_tokens",
         {},
         {{"max_tokens", 1}, {"max_completion_tokens", 2}},
         "generate token num = 2 > max_completion_tokens(2)",
         "He"},
        {"limit 0 still yields the first token",
         {},
         {{"max_completion_tokens", 0}},
         "generate token num = 1 > max_completion_tokens(0)",
         "H"},
        // prompt "hi" takes 2 of 6 positions; decoding stops when n_past + 1 reaches 6.
        {"context full",
         {{"context_size", 6}, {"reply_length", 100}},
         {},
         "engine generate size(5) + 1 >= model content size(6), can't generate next token.",
         "Hell"},
        {"prompt fills the context",
         {{"context_size", 2}},
         {},
         "input prompt token len(2) >= model content size(2)",
         ""},
        {"decode failure", {{"fail", {{"decode_at", 2}}}}, {}, "decode stage failure", "He"},
        {"prefill failure", {{"fail", {{"prefill", true}}}}, {}, "prefill stage failure", ""},
        {"reset failure", {{"fail", {{"reset", true}}}}, {}, "pyrrow_llm_generator reset failure", ""},
        {"token id prompt",
         {},
         {{"prompt", {104, 105}}},
         "process_prompt exception: [json.exception.type_error.302] type must be string, but is array",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        running_core core(llm_cfg(c.standin));
        ordered_json data = {{"prompt", "hi"}};
        // An empty {} in the table builds a null json, not an object, so update is skipped for
        // such cases.
        if (c.request.is_object()) data.update(c.request);
        const server_task_result r =
            core.collect(core.post_completion(data, std::string("chatcmpl-") + c.name));
        ASSERT_FALSE(r.is_error) << r.payload.dump();
        EXPECT_EQ(r.payload.at("stop_reason"), c.reason);
        EXPECT_EQ(r.payload.at("stop_on_error"), true);
        EXPECT_EQ(r.payload.at("content"), c.content);
    }
}

// Over 200 runs, a limit of 7 must stream exactly the first 7 characters before the final chunk.
TEST_F(CorePipeline, TailTokensAreStreamedBeforeTheFinalChunkOnEveryEnd) {
    // A token limit leaves ids queued with no end token among them; they must still be streamed.
    running_core core(llm_cfg({{"reply_length", 40}}));
    for (int run = 0; run < 200; ++run) {
        server_task_result final_result;
        const std::string text = stream_text(core, "chatcmpl-t" + std::to_string(run), final_result,
                                             {{"max_completion_tokens", 7}});
        ASSERT_EQ(text, kReply.substr(0, 7)) << "run " << run;
        ASSERT_EQ(final_result.payload.at("stop_reason"),
                  "generate token num = 7 > max_completion_tokens(7)");
    }
}

// The second completion is deferred while the first holds the slot. Releasing the hold lets both
// finish and empties the deferred queue.
TEST_F(CorePipeline, DeferredTaskIsServedAfterRelease) {
    running_core core(llm_cfg());
    hooks::hold_decode(true);
    const int32_t first = core.post_completion({{"prompt", "a"}}, "chatcmpl-1");
    ASSERT_TRUE(eventually([] { return hooks::held_decodes() == 1; }));
    const int32_t second = core.post_completion({{"prompt", "b"}}, "chatcmpl-2");
    ASSERT_TRUE(eventually([&] { return core.ctx.task_queue.deferred_count() == 1; }));
    hooks::hold_decode(false);
    EXPECT_EQ(core.collect(first).payload.at("content"), kReply);
    EXPECT_EQ(core.collect(second).payload.at("content"), kReply);
    EXPECT_EQ(core.ctx.task_queue.deferred_count(), 0u);
}

// An empty-array prompt is refused at launch with status 400, and the refusal must free the slot
// so the last deferred task still runs.
TEST_F(CorePipeline, RefusedLaunchAnswersAndFreesTheSlotForDeferredTasks) {
    running_core core(llm_cfg());
    hooks::hold_decode(true);
    const int32_t busy = core.post_completion({{"prompt", "a"}}, "chatcmpl-busy");
    ASSERT_TRUE(eventually([] { return hooks::held_decodes() == 1; }));
    const int32_t refused = core.post_completion({{"prompt", ordered_json::array()}}, "chatcmpl-refused");
    const int32_t waiting = core.post_completion({{"prompt", "c"}}, "chatcmpl-waiting");
    ASSERT_TRUE(eventually([&] { return core.ctx.task_queue.deferred_count() == 2; }));
    hooks::hold_decode(false);
    EXPECT_EQ(core.collect(busy).payload.at("content"), kReply);

    const server_task_result r = core.collect(refused);
    ASSERT_TRUE(r.is_error);
    EXPECT_EQ(r.payload.at("error").at("message"),
              "\"prompt\" must be a string, an array of strings or an array of integers");
    EXPECT_EQ(r.payload.at("_http_status"), 400);
    EXPECT_TRUE(eventually([] { return !in_slot_map("chatcmpl-refused"); }));

    // Before the fix the refused launch kept the last deferred task parked for good.
    auto served = std::async(std::launch::async, [&] { return core.collect(waiting); });
    if (served.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        core.stop();
        ADD_FAILURE() << "deferred task was never served";
    }
    EXPECT_EQ(served.get().payload.at("content"), kReply);
}

TEST_F(CorePipeline, EmbeddingEqualsTheEngineVector) {
    running_core core(embedding_cfg({{"embedding_size", 8}}));
    const server_task_result r = core.collect(core.post_embedding("some words"));
    ASSERT_FALSE(r.is_error) << r.payload.dump();
    const auto& vec = r.payload.at("embedding").at(0);
    ASSERT_EQ(vec.size(), 8u);
    // "some words" is 10 characters, so 10 tokens are evaluated.
    EXPECT_EQ(r.payload.at("tokens_evaluated"), 10);
    EXPECT_EQ(r.payload.at("model"), "emb");
    EXPECT_EQ(r.payload.at("prompt"), "some words");
    EXPECT_EQ(r.payload.at("sent_response_idx"), 0u);

    // The engine's own vector for the same ids.
    std::vector<int32_t> ids;
    ASSERT_EQ(core.ctx.tokenize_text("some words", ids), 0);
    std::vector<float> expected(8);
    // The tensor writes straight into expected's storage, 8 floats or 32 bytes, and the ids match
    // the ones the core tokenized.
    zelmot::pyrrow::Tensor out(nullptr, expected.data(), expected.size() * sizeof(float));
    ASSERT_EQ(zelmot::pyrrow::run_extractor_se(core.ctx.model_context->impl, ids, out), 0);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(vec.at(i).get<double>(), double(expected[i])) << i;
}

// Every way an embedding can fail must return a 500 server_error. Each case runs twice to show
// that a failure leaves the slot usable.
TEST_F(CorePipeline, FailedEmbeddingIsAServerErrorAndTheSlotStaysUsable) {
    struct Case {
        const char* name;
        ordered_json fail;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"extract fails", {{"extract", true}}, "ebedding_extractor encoder prompt-token vec failure"},
        {"extract throws", {{"extract_throws", true}}, "process_embedding exception: "},
        {"prompt not tokenized", {{"encode", true}}, "ebedding_extractor encoder prompt-token vec failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        running_core core(embedding_cfg({{"embedding_size", 4}, {"fail", c.fail}}));
        for (int n = 0; n < 2; ++n) {
            const server_task_result r = core.collect(core.post_embedding("x"));
            ASSERT_TRUE(r.is_error) << r.payload.dump();
            EXPECT_EQ(r.payload.at("_http_status"), 500);
            EXPECT_EQ(r.payload.at("error").at("type"), "server_error");
            // rfind starting at position 0 can only match at index 0, so this is a prefix test and
            // the exception's own text may follow.
            EXPECT_EQ(r.payload.at("error").at("message").get<std::string>().rfind(c.message, 0), 0u)
                << r.payload.dump();
        }
        core.wait_idle();
    }
}

// An embedding model refuses completions and an LLM refuses embeddings. In each case the refusal
// frees what it held, and the LLM still completes afterwards.
TEST_F(CorePipeline, RequestsTheLoadedKindCannotServeAreRefused) {
    {
        running_core core(embedding_cfg({{"embedding_size", 4}}));
        const server_task_result r = core.collect(core.post_completion({{"prompt", "hi"}}, "chatcmpl-emb"));
        ASSERT_TRUE(r.is_error);
        EXPECT_EQ(r.payload.at("error").at("message"), "the loaded model does not support chat completions");
        EXPECT_TRUE(eventually([] { return !in_slot_map("chatcmpl-emb"); }));
    }
    {
        running_core core(llm_cfg());
        const server_task_result r = core.collect(core.post_embedding("hi"));
        ASSERT_TRUE(r.is_error);
        EXPECT_EQ(r.payload.at("error").at("message"), "the loaded model does not support embeddings");
        EXPECT_EQ(
            core.collect(core.post_completion({{"prompt", "hi"}}, "chatcmpl-after")).payload.at("content"),
            kReply);
    }
}

TEST_F(CorePipeline, CancelledStreamsLeaveNoOrphanedResults) {
    running_core core(llm_cfg({{"reply_length", 64}}));
    for (int run = 0; run < 20; ++run) {
        const int32_t id =
            core.post_completion({{"prompt", "hi"}, {"stream", true}}, "chatcmpl-c" + std::to_string(run));
        int pieces = 0;
        core.ctx.stream_task_results(
            {id}, [&](const server_task_result&) { return ++pieces < 1; }, [](const ordered_json&) {});
        core.ctx.result_queue.unregister_waiting_tasks({id});
        EXPECT_EQ(pieces, 1);
    }
    // After 20 abandoned streams, neither results nor waiting ids may remain.
    core.wait_idle();
    EXPECT_EQ(core.ctx.result_queue.result_count(), 0u);
    EXPECT_EQ(core.ctx.result_queue.waiting_count(), 0u);
    // The slot still serves.
    EXPECT_EQ(core.collect(core.post_completion({{"prompt", "hi"}}, "chatcmpl-next"))
                  .payload.at("content")
                  .get<std::string>()
                  .size(),
              64u);
}

// Stopping the loop answers a waiting whole request with 503 unavailable_error and hands the same
// error type to a stream through its error callback.
TEST_F(CorePipeline, StoppingTheLoopAnswersAWholeRequestAndAStream) {
    running_core core(llm_cfg({{"reply_length", 1000}}));
    hooks::hold_decode(true);
    const int32_t whole_id = core.post_completion({{"prompt", "a"}}, "chatcmpl-w");
    ASSERT_TRUE(eventually([] { return hooks::held_decodes() == 1; }));
    const int32_t stream_id = core.post_completion({{"prompt", "b"}, {"stream", true}}, "chatcmpl-st");

    auto whole = std::async(std::launch::async, [&] { return core.collect(whole_id); });
    auto stream = std::async(std::launch::async, [&] {
        ordered_json error;
        core.ctx.stream_task_results(
            {stream_id}, [](const server_task_result&) { return true; },
            [&](const ordered_json& e) { error = e; });
        return error;
    });
    core.stop();

    ASSERT_EQ(whole.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(stream.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const server_task_result w = whole.get();
    ASSERT_TRUE(w.is_error);
    EXPECT_EQ(w.payload.at("_http_status"), 503);
    EXPECT_EQ(w.payload.at("error").at("type"), "unavailable_error");
    const ordered_json e = stream.get();
    EXPECT_EQ(e.at("error").at("type"), "unavailable_error");

    // A request that arrives after the stop is answered at once as well.
    server_task_result late = core.ctx.result_queue.receive_result({12345});
    EXPECT_TRUE(late.is_error);
}

TEST_F(CorePipeline, ACompletionCutOffByTheStopLeavesNoMapEntryBehind) {
    {
        running_core core(llm_cfg({{"reply_length", 1000}}));
        hooks::hold_decode(true);
        core.post_completion({{"prompt", "a"}}, "chatcmpl-cut");
        ASSERT_TRUE(eventually([] { return hooks::held_decodes() == 1; }));
        core.stop();
        // The entry survives the stop itself and is removed only once running_core goes out of
        // scope.
        EXPECT_TRUE(in_slot_map("chatcmpl-cut"));
    }
    EXPECT_FALSE(in_slot_map("chatcmpl-cut"));
    EXPECT_FALSE(cmpl_slot_map_stop("chatcmpl-cut"));
}

}  // namespace
}  // namespace core_test::core_pipeline_test
