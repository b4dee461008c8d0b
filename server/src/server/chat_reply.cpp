// Builds the "chat.completion" reply and the "chat.completion.chunk" stream objects from results.
#include "svr/chat_reply.h"

#include <cstdint>
#include <ctime>

#include "common/field_reader.h"
#include "common/svr_response.h"

namespace zelmot::drovik {
namespace {

using nlohmann::ordered_json;

// The members of a result payload that the builders read.
struct result_fields {
    // Every result builder reads content and the token counts. stop_reason is filled only when
    // stop_on_error is set. The four flags from stopped_eos to sent_response_idx are set only by
    // the chunk builder, so read_result leaves them at their defaults.
    std::string content;
    bool stop_on_error = false;
    std::string stop_reason;
    bool stopped_eos = false;
    bool last_response = false;
    bool is_final = false;
    int32_t sent_response_idx = 0;
    int32_t tokens_predicted = 0;
    int32_t tokens_evaluated = 0;
};

result_fields read_result(const ordered_json& r) {
    result_fields f;
    f.content = read_field_or_default<std::string>(r, "content", "");
    f.stop_on_error = read_field_or_default<bool>(r, "stop_on_error", false);
    if (f.stop_on_error)
        f.stop_reason = read_field_or_default<std::string>(r, "stop_reason", "Unexpect stop reason");
    f.tokens_predicted = read_field_or_default<int32_t>(r, "tokens_predicted", 0);
    f.tokens_evaluated = read_field_or_default<int32_t>(r, "tokens_evaluated", 0);
    return f;
}

ordered_json usage_of(const result_fields& f) {
    ordered_json u = ordered_json::object();
    u["completion_tokens"] = f.tokens_predicted;
    u["prompt_tokens"] = f.tokens_evaluated;
    // The sum is widened to 64 bits so two large 32-bit counts cannot overflow. For example,
    // 2000000000 + 2000000000 gives 4000000000.
    u["total_tokens"] = int64_t{f.tokens_predicted} + f.tokens_evaluated;
    return u;
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// A non-null closing marks the last chunk of a stream. It gets finish_reason "stop" plus usage and
// a fingerprint; every other chunk has a null finish_reason. finish_reason_msg is set from reason
// in both cases.
ordered_json make_chunk(const std::string& id, const std::string& model, int64_t created,
                        const std::string& reason, ordered_json delta, const result_fields* closing) {
    ordered_json choice = ordered_json::object();
    choice["finish_reason"] = closing ? ordered_json("stop") : ordered_json(nullptr);
    choice["finish_reason_msg"] = reason;
    choice["index"] = 0;
    choice["delta"] = std::move(delta);

    ordered_json chunk = ordered_json::object();
    chunk["choices"] = ordered_json::array({std::move(choice)});
    chunk["created"] = created;
    chunk["id"] = id;
    chunk["model"] = model;
    chunk["object"] = "chat.completion.chunk";
    if (closing) {
        chunk["usage"] = usage_of(*closing);
        // The fingerprint is drawn fresh on each closing chunk. The random source may throw if the
        // kernel cannot supply bytes.
        chunk["system_fingerprint"] = "fp_" + random_alnum_string();
    }
    return chunk;
}

}  // namespace

ordered_json build_chat_completion_object(const ordered_json& task_data, const ordered_json& result,
                                          const std::string& completion_id, bool verbose) {
    const result_fields f = read_result(result);

    ordered_json message = ordered_json::object();
    message["content"] = f.content;
    message["role"] = "assistant";
    message["refusal"] = nullptr;

    ordered_json choice = ordered_json::object();
    choice["finish_reason"] = "stop";
    // finish_reason is always "stop" here. A stop caused by an error shows only in
    // finish_reason_msg, through the stop_reason read from the result.
    choice["finish_reason_msg"] = f.stop_on_error ? f.stop_reason : std::string("stop");
    choice["index"] = 0;
    choice["message"] = std::move(message);
    choice["logprobs"] = nullptr;

    ordered_json reply = ordered_json::object();
    reply["id"] = completion_id;
    reply["choices"] = ordered_json::array({std::move(choice)});
    reply["created"] = now_seconds();
    reply["model"] = read_field_or_default<std::string>(task_data, "model", "qwen2");
    reply["object"] = "chat.completion";
    reply["usage"] = usage_of(f);
    reply["system_fingerprint"] = "fp_" + random_alnum_string();
    // The verbose member holds a full copy of the engine result alongside the reply.
    if (verbose) reply["__verbose"] = result;
    return reply;
}

std::vector<ordered_json> build_chat_completion_chunks(const ordered_json& result,
                                                       const std::string& completion_id) {
    // Anything that is not an object with both "model" and "oaicompat_token_ctr" is passed through
    // as a one-element list. This includes non-object results.
    if (!result.is_object() || !result.contains("model") || !result.contains("oaicompat_token_ctr")) {
        return {result};
    }
    result_fields f = read_result(result);
    f.stopped_eos = read_field_or_default<bool>(result, "stopped_eos", false);
    f.last_response = read_field_or_default<bool>(result, "last_response_to_send", false);
    f.sent_response_idx = read_field_or_default<int32_t>(result, "sent_response_idx", 0);
    // Tail pieces flushed after the end of generation carry the slot's end flags too ("stop" false);
    // only the final result ("stop" true) may close the stream, so it never closes twice.
    const auto stop = result.find("stop");
    // Traced cases when last_response is true: "stop" missing, true or non-boolean gives a final
    // result, and only "stop" false does not. When last_response is false, the result is never
    // final.
    f.is_final = f.last_response && !(stop != result.end() && stop->is_boolean() && !stop->get<bool>());

    const std::string model = read_field_or_default<std::string>(result, "model", "qwen2");
    // Pieces built after the generation ended already carry the end's reason; only the last chunk tells it.
    const std::string reason = !f.is_final       ? std::string("generating")
                               : f.stop_on_error ? f.stop_reason
                                                 : "stop";
    // Both chunks of one result share a single created timestamp and reason.
    const int64_t created = now_seconds();
    // A final result that did not stop at end of sequence still carries the end reason, but its
    // chunk gets a null finish_reason and no usage.
    const bool closing = f.is_final && f.stopped_eos;

    std::vector<ordered_json> chunks;
    // The first piece (index 0) is preceded by a role-only chunk, so one result yields one or two
    // chunks.
    if (f.sent_response_idx == 0) {
        chunks.push_back(make_chunk(completion_id, model, created, reason, {{"role", "assistant"}}, nullptr));
    }
    ordered_json delta = ordered_json::object();
    delta["content"] = f.content;
    chunks.push_back(
        make_chunk(completion_id, model, created, reason, std::move(delta), closing ? &f : nullptr));
    return chunks;
}

}  // namespace zelmot::drovik
