// Tests for the whole chat reply and the streamed chunks built from inference results.
#include "svr/chat_reply.h"

#include <gtest/gtest.h>

namespace zelmot::drovik::chat_reply_test {
namespace {

using nlohmann::ordered_json;

// Fixed completion id handed to every builder call; the tests expect it echoed unchanged in the
// reply's "id" member.
const std::string kId = "chatcmpl-0123456789abcdefghijABCDEFGHIJ01";
// Reason text that a stop request leaves in a result; the tests expect it copied verbatim into
// finish_reason_msg.
const std::string kInterrupt = "recieve signal to interrupt generate token.";

// Collects member names in insertion order, since ordered_json keeps the order members were added,
// so comparing against a vector checks the builder's member order and not only which members
// exist.
std::vector<std::string> keys_of(const ordered_json& obj) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : obj.items()) keys.push_back(k);
    return keys;
}

// A streamed partial result as the inference core builds it.
ordered_json partial(const std::string& content, int idx, bool eos = false, bool last = false) {
    // The presence of oaicompat_token_ctr is what makes the chunk builder convert this payload, as
    // NonOpenAiPayloadComesBackUnchanged shows by erasing it. sent_response_idx 0 marks the first
    // piece of a stream, and stop stays false, so no chunk built from it closes the stream.
    return ordered_json{{"content", content},
                        {"stop", false},
                        {"id_slot", 0},
                        {"multimodal", false},
                        {"index", 0u},
                        {"stopped_eos", eos},
                        {"stopped_word", false},
                        {"stopped_limit", false},
                        {"tokens_predicted", 3},
                        {"tokens_evaluated", 5},
                        {"stop_reason", ""},
                        {"stop_on_error", false},
                        {"sent_response_idx", idx},
                        {"last_response_to_send", last},
                        {"oaicompat_token_ctr", 3},
                        {"model", "m1"}};
}

// A final completion result; early ends carry stop_on_error and the reason text.
ordered_json final_result(const std::string& content, int idx, bool eos, const std::string& reason = "") {
    // stop_on_error follows the reason: "" gives false and kInterrupt gives true. tokens_predicted
    // 7 and tokens_evaluated 12 are what the asserted usage objects are built from.
    return ordered_json{{"content", content},
                        {"id_slot", 0},
                        {"stop", true},
                        {"model", "m1"},
                        {"tokens_predicted", 7},
                        {"tokens_evaluated", 12},
                        {"stopped_eos", eos},
                        {"index", 0u},
                        {"stop_reason", reason},
                        {"stop_on_error", !reason.empty()},
                        {"sent_response_idx", idx},
                        {"last_response_to_send", true},
                        {"oaicompat_token_ctr", 7}};
}

// Whole reply: fixed member order, usage summed from the result's counts, a single choice, and a
// fingerprint made fresh on each call.
TEST(ChatCompletionObject, MembersInOrderWithUsageAndReason) {
    const ordered_json task = {{"__oaicompat", true}, {"prompt", "p"}, {"model", "m1"}};
    // The task model matches the result model, so this test cannot tell which of the two the
    // reply's "model" comes from; ModelFallbackAndVerbose covers that.
    const ordered_json obj = build_chat_completion_object(task, final_result("hello", 0, true), kId, false);

    EXPECT_EQ(keys_of(obj), (std::vector<std::string>{"id", "choices", "created", "model", "object", "usage",
                                                      "system_fingerprint"}));
    EXPECT_EQ(obj["id"], kId);
    EXPECT_EQ(obj["model"], "m1");
    EXPECT_EQ(obj["object"], "chat.completion");
    EXPECT_TRUE(obj["created"].is_number_integer());
    // completion_tokens 7 comes from tokens_predicted, prompt_tokens 12 from tokens_evaluated, and
    // total 7 + 12 = 19.
    EXPECT_EQ(obj["usage"].dump(), R"({"completion_tokens":7,"prompt_tokens":12,"total_tokens":19})");
    ASSERT_EQ(obj["choices"].size(), 1u);
    // For the whole reply, finish_reason and finish_reason_msg are both "stop" on an end-token
    // finish, message keeps content, role, refusal in that order, and logprobs is null.
    EXPECT_EQ(obj["choices"][0].dump(),
              R"({"finish_reason":"stop","finish_reason_msg":"stop","index":0,)"
              R"("message":{"content":"hello","role":"assistant","refusal":null},"logprobs":null})");

    // 35 characters is the "fp_" prefix plus 32 more. Only the length and prefix are fixed,
    // because a second build below must produce a different value.
    const std::string fp = obj["system_fingerprint"];
    EXPECT_EQ(fp.size(), 35u);
    EXPECT_EQ(fp.rfind("fp_", 0), 0u);
    const ordered_json again = build_chat_completion_object(task, final_result("hello", 0, true), kId, false);
    EXPECT_NE(again["system_fingerprint"], obj["system_fingerprint"]);
}

// The whole-reply object always reports finish_reason "stop", even when the result ended on an
// error, while finish_reason_msg carries the real reason.
TEST(ChatCompletionObject, EarlyEndsStillFinishWithStop) {
    const ordered_json task = {{"model", "m1"}};
    struct Case {
        ordered_json result;
        std::string msg;
    };
    // Built with reason "r" so stop_on_error is true, then stop_reason is erased: an error end
    // with no reason text, which selects the fallback message "Unexpect stop reason".
    ordered_json no_reason = final_result("x", 0, false, "r");
    no_reason.erase("stop_reason");
    const std::vector<Case> cases = {
        {final_result("part", 0, false, kInterrupt), kInterrupt},
        {final_result("part", 0, false, "generate token num = 5 > max_completion_tokens(4)"),
         "generate token num = 5 > max_completion_tokens(4)"},
        {no_reason, "Unexpect stop reason"},
    };
    for (const auto& c : cases) {
        // The task carries no "__oaicompat", so these replies are built from a task holding only
        // the model.
        const ordered_json obj = build_chat_completion_object(task, c.result, kId, false);
        EXPECT_EQ(obj["choices"][0]["finish_reason"], "stop");
        EXPECT_EQ(obj["choices"][0]["finish_reason_msg"], c.msg);
        EXPECT_EQ(obj["choices"][0]["message"]["content"], c.result["content"]);
        // Usage is present even on early ends in the whole reply; in streamed chunks it is not, as
        // LastChunkShapeByEnd shows.
        EXPECT_TRUE(obj.contains("usage"));
    }
}

// With an empty task the model name falls back to a fixed string instead of the result's "m1".
// Verbose mode appends "__verbose" as the last member, holding the result unchanged.
TEST(ChatCompletionObject, ModelFallbackAndVerbose) {
    const ordered_json result = final_result("a", 0, true);
    const ordered_json obj = build_chat_completion_object(ordered_json::object(), result, kId, true);
    EXPECT_EQ(obj["model"], "qwen2");
    EXPECT_EQ(keys_of(obj).back(), "__verbose");
    EXPECT_EQ(obj["__verbose"], result);
}

// The first piece (sent_response_idx 0) yields two chunks: a role-only delta, then the content
// delta. A later piece (idx 1) yields only the content chunk and no usage.
TEST(ChatCompletionChunks, FirstResultGivesRoleThenContent) {
    const auto chunks = build_chat_completion_chunks(partial("Hel", 0), kId);
    ASSERT_EQ(chunks.size(), 2u);
    // Chunks use a different member order from the whole reply: choices first and id third.
    EXPECT_EQ(keys_of(chunks[0]), (std::vector<std::string>{"choices", "created", "id", "model", "object"}));
    EXPECT_EQ(
        chunks[0]["choices"][0].dump(),
        R"({"finish_reason":null,"finish_reason_msg":"generating","index":0,"delta":{"role":"assistant"}})");
    EXPECT_EQ(
        chunks[1]["choices"][0].dump(),
        R"({"finish_reason":null,"finish_reason_msg":"generating","index":0,"delta":{"content":"Hel"}})");
    for (const auto& c : chunks) {
        EXPECT_EQ(c["id"], kId);
        EXPECT_EQ(c["model"], "m1");
        EXPECT_EQ(c["object"], "chat.completion.chunk");
    }
    const auto later = build_chat_completion_chunks(partial("lo", 1), kId);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0]["choices"][0]["delta"].dump(), R"({"content":"lo"})");
    EXPECT_FALSE(later[0].contains("usage"));
}

// The last chunk of a stream by the way the completion ended.
TEST(ChatCompletionChunks, LastChunkShapeByEnd) {
    // Reason text of a token-limit end, passed through unchanged into finish_reason_msg.
    const std::string limit = "generate token num = 5 > max_completion_tokens(4)";
    // finish_reason holds JSON null for early ends, so those last chunks do not close the stream;
    // only the end-token case gets "stop" together with usage and fingerprint.
    struct Case {
        const char* name;
        ordered_json result;
        ordered_json finish_reason;
        std::string msg;
        bool usage;
    };
    // Every case uses sent_response_idx 2, so no role chunk is added, and empty content still
    // yields a delta of {"content":""}.
    const std::vector<Case> cases = {
        {"end token", final_result("", 2, true), "stop", "stop", true},
        {"token limit", final_result("", 2, false, limit), nullptr, limit, false},
        {"stop request", final_result("", 2, false, kInterrupt), nullptr, kInterrupt, false},
        {"decoding failure", final_result("", 2, false, "decode failure"), nullptr, "decode failure", false},
    };
    for (const auto& c : cases) {
        const auto chunks = build_chat_completion_chunks(c.result, kId);
        ASSERT_EQ(chunks.size(), 1u) << c.name;
        const ordered_json& last = chunks[0];
        EXPECT_EQ(last["choices"][0]["finish_reason"], c.finish_reason) << c.name;
        EXPECT_EQ(last["choices"][0]["finish_reason_msg"], c.msg) << c.name;
        EXPECT_EQ(last["choices"][0]["delta"].dump(), R"({"content":""})") << c.name;
        EXPECT_EQ(last.contains("usage"), c.usage) << c.name;
        // system_fingerprint appears exactly when usage does, and after it, as the key order check
        // below shows.
        EXPECT_EQ(last.contains("system_fingerprint"), c.usage) << c.name;
        if (c.usage) {
            EXPECT_EQ(keys_of(last), (std::vector<std::string>{"choices", "created", "id", "model", "object",
                                                               "usage", "system_fingerprint"}));
            EXPECT_EQ(last["usage"].dump(),
                      R"({"completion_tokens":7,"prompt_tokens":12,"total_tokens":19})");
            EXPECT_EQ(last["system_fingerprint"].get<std::string>().size(), 35u);
        }
    }
}

// A stream whose tail tokens are flushed after the end token was seen: the tail piece carries the
// slot's end flags but only the final result closes the stream.
TEST(ChatCompletionChunks, StreamClosesExactlyOnce) {
    // A tail piece that carries the last-to-send flag plus an error reason while still being a
    // partial result (stop false).
    ordered_json failed_tail = partial(" the", 2, false, true);
    failed_tail["stop_on_error"] = true;
    failed_tail["stop_reason"] = "decode stage failure";
    // The third piece has eos and last set but is still partial, so it yields a "generating"
    // chunk. Only the final result closes: role, "Hel", "lo", " there", then "" with "stop", which
    // makes five chunks.
    const std::vector<ordered_json> results = {partial("Hel", 0), partial("lo", 1),
                                               partial(" there", 2, true, true), final_result("", 3, true)};
    int closing = 0;
    std::string text;
    std::vector<std::string> reasons;
    for (const auto& r : results) {
        for (const auto& chunk : build_chat_completion_chunks(r, kId)) {
            const auto& choice = chunk["choices"][0];
            // Any chunk with a non-null finish_reason counts as a close, so this counter checks
            // that the stream closes exactly once.
            if (!choice["finish_reason"].is_null()) ++closing;
            if (choice["delta"].contains("content")) text += choice["delta"]["content"].get<std::string>();
            reasons.push_back(choice["finish_reason_msg"]);
        }
    }
    EXPECT_EQ(closing, 1);
    EXPECT_EQ(text, "Hello there");
    // Five entries: the role chunk also reads "generating", so it counts as a chunk even though it
    // carries no content.
    EXPECT_EQ(reasons,
              (std::vector<std::string>{"generating", "generating", "generating", "generating", "stop"}));

    // A piece built after a failure carries the failure too; it still reads "generating" until the end.
    const auto tail = build_chat_completion_chunks(failed_tail, kId);
    // Error fields on a partial piece do not change its status: one chunk, still "generating",
    // with a null finish_reason.
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0]["choices"][0]["finish_reason_msg"], "generating");
    EXPECT_TRUE(tail[0]["choices"][0]["finish_reason"].is_null());
}

// A completion whose only result is the final one still opens with the role and closes the stream.
TEST(ChatCompletionChunks, FinalFirstResultOpensAndCloses) {
    // A final result at index 0 yields a role chunk with no usage and no finish, followed by the
    // closing chunk with "stop" and usage.
    const auto chunks = build_chat_completion_chunks(final_result("", 0, true), kId);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0]["choices"][0]["delta"].dump(), R"({"role":"assistant"})");
    EXPECT_TRUE(chunks[0]["choices"][0]["finish_reason"].is_null());
    EXPECT_FALSE(chunks[0].contains("usage"));
    EXPECT_EQ(chunks[1]["choices"][0]["finish_reason"], "stop");
    EXPECT_TRUE(chunks[1].contains("usage"));
}

// A payload without oaicompat_token_ctr, a bare string and an array are each returned as the
// single, unchanged element of the result.
TEST(ChatCompletionChunks, NonOpenAiPayloadComesBackUnchanged) {
    ordered_json plain = partial("x", 0);
    plain.erase("oaicompat_token_ctr");
    for (const ordered_json& p : {plain, ordered_json("text"), ordered_json::array()}) {
        const auto chunks = build_chat_completion_chunks(p, kId);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0], p);
    }
}

}  // namespace
}  // namespace zelmot::drovik::chat_reply_test
