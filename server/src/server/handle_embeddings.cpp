// POST /v1/embeddings: checks the request, posts one embedding task and answers with the list reply.
#include <fmt/format.h>
#include <httplib.h>

#include "common/field_reader.h"
#include "common/json_body.h"
#include "common/svr_config.h"
#include "common/svr_log.h"
#include "common/svr_response.h"
#include "svr/model_backend.h"
#include "svr/svr_context.h"
#include "svr/svr_handlers.h"

namespace zelmot::drovik {
namespace {

using nlohmann::ordered_json;

// Builds the refusal returned by every failed check: only the error object is filled, and the kind
// is invalid request unless the caller names another.
embeddings_check refused(const std::string& message, reply_error_kind kind = ERROR_KIND_INVALID_REQUEST) {
    embeddings_check c;
    c.error = build_error_object(message, kind, "");
    return c;
}

// False for a body that is not an object, a missing key or a non-string value, so the callers that
// pass this check can take the value by string reference without a type error.
bool has_string(const ordered_json& body, const char* key) {
    if (!body.is_object()) return false;
    const auto it = body.find(key);
    return it != body.end() && it->is_string();
}

}  // namespace

// Checks run in a fixed order and the first failure is returned. The model kind comes first, so a
// non-embedding server refuses before the body is parsed. Then come the model id, the input, the
// template tokens and the encoding format. On success the input is wrapped in the template's
// tokens; with tokens "<c>" and "<s>", input "hi" becomes "<c>hi<s>".
embeddings_check check_embeddings_request(int model_kind, const std::string& content_type,
                                          const std::string& body) {
    if (model_kind != MODEL_KIND_EMBEDDING) {
        return refused("The model can't support embeddings, please run embeddings-model.");
    }
    parsed_json_body parsed = parse_json_body(content_type, body);
    if (!parsed.value) return refused(parsed.error);
    ordered_json& request = *parsed.value;
    // A request without "model" reads as the default, which is then looked up like any other id.
    const std::string model_id = read_field_or_default(request, "model", "");
    const auto& models = get_model_cfg_registry();
    const auto model = models.find(model_id);
    if (model == models.end()) return refused(fmt::format("request model({}) is not available.", model_id));
    // An id that is known but is not the loaded model gets a separate message telling the user to
    // restart with that model.
    if (model_id != get_loaded_model_id()) {
        return refused(
            fmt::format("request model({}) is not loaded. Please restart the service with the desired model "
                        "via --default_model_id.",
                        model_id));
    }
    if (!has_string(request, "input")) return refused("must contain key 'input',  must be json-string");
    // The input must be a non-empty string; has_string has already ruled out the other types.
    if (request.at("input").get_ref<const std::string&>().empty())
        return refused("Input content cannot be empty");

    const std::string& template_name = model->second.prompt_template_type;
    const auto& templates = get_prompt_template_registry();
    const auto tmpl = templates.find(template_name);
    if (tmpl == templates.end()) {
        return refused(
            fmt::format("prompt_template_type '{}' not found in prompt_template_list for model = {}",
                        template_name, model_id));
    }
    const auto cls = tmpl->second.find("classification_token");
    const auto sep = tmpl->second.find("separator_token");
    // A template must carry both token keys, and the next check requires both values to be
    // non-empty.
    if (cls == tmpl->second.end() || sep == tmpl->second.end()) {
        return refused(
            fmt::format("Embedding template '{}' must have 'classification_token' and 'separator_token' keys "
                        "for model = {}",
                        template_name, model_id));
    }
    if (cls->second.empty() || sep->second.empty()) {
        return refused(fmt::format(
            "Embedding template '{}' has empty classification_token or separator_token for model = {}",
            template_name, model_id));
    }
    if (!has_string(request, "encoding_format")) {
        return refused("must contain key 'encoding_format',  must be json-string");
    }
    if (request.at("encoding_format").get<std::string>() != "float") {
        return refused("The format to return the embeddings in, only be 'float'");
    }

    embeddings_check ok;
    ok.ok = true;
    ok.model_id = model_id;
    // The request is moved into the task data; from here on `input` refers into ok.task_data, not
    // the parsed request.
    ok.task_data = std::move(request);
    // Wrapped in place: the input may be most of the body.
    std::string& input = ok.task_data["input"].get_ref<std::string&>();
    // One reservation covers both edits; with a 3-byte prefix, a 1000-byte input and a 3-byte
    // suffix, it reserves 1006.
    input.reserve(cls->second.size() + input.size() + sep->second.size());
    input.insert(0, cls->second);
    input += sep->second;
    // These are set after the move, so any "index" or "id_slot" sent by the client is overwritten.
    ok.task_data["index"] = 0;
    ok.task_data["id_slot"] = -1;
    return ok;
}

// Both usage counts equal the result's tokens_evaluated, or 0 if it is absent. Each element of the
// result's "embedding" array becomes one entry, indexed from 0. A missing or non-array embedding
// yields an empty data list.
ordered_json build_embeddings_reply(const ordered_json& request_data, const std::string& model,
                                    const ordered_json& result) {
    const int32_t tokens = read_field_or_default<int32_t>(result, "tokens_evaluated", 0);
    ordered_json usage = ordered_json::object();
    usage["prompt_tokens"] = tokens;
    usage["total_tokens"] = tokens;

    ordered_json data = ordered_json::array();
    if (result.is_object() && result.contains("embedding") && result.at("embedding").is_array()) {
        size_t index = 0;
        for (const auto& embedding : result.at("embedding")) {
            ordered_json entry = ordered_json::object();
            entry["embedding"] = embedding;
            entry["index"] = index++;
            entry["object"] = "embedding";
            data.push_back(std::move(entry));
        }
    }
    ordered_json reply = ordered_json::object();
    // The request's own "model" wins; the checked model id is only the fallback.
    reply["model"] = read_field_or_default(request_data, "model", model.c_str());
    reply["object"] = "list";
    reply["usage"] = std::move(usage);
    reply["data"] = std::move(data);
    return reply;
}

void handle_embeddings(server_context& ctx, const common_params& params, const httplib::Request& req,
                       httplib::Response& res) {
    embeddings_check check =
        check_embeddings_request(ctx.model_kind, req.get_header_value("Content-Type"), req.body);
    if (!check.ok) return send_json_error(res, check.error);

    // The reply echoes only the request's "model"; the task takes the rest.
    ordered_json reply_data = ordered_json::object();
    // This is copied before task_data is moved into the task below.
    if (const auto model = check.task_data.find("model"); model != check.task_data.end()) {
        reply_data["model"] = *model;
    }
    server_task task;
    task.chat_id = "not_set";
    task.id = ctx.task_queue.draw_task_id();
    task.cmpl_type = CMPL_TYPE_EMBEDDING;
    task.request_data = std::move(check.task_data);
    std::vector<server_task> tasks;
    tasks.push_back(std::move(task));

    // If admission refuses, the error is sent and no task runs.
    if (auto refused = ctx.admit_tasks(tasks, params.max_pending_requests))
        return send_json_error(res, *refused);
    ctx.run_admitted_tasks(
        std::move(tasks),
        [&](std::vector<server_task_result>& results) {
            // Only one task is posted, so the front result is its result.
            send_json_ok(res, build_embeddings_reply(reply_data, check.model_id, results.front().payload));
        },
        [&](const ordered_json& error) { send_json_error(res, error); });
}

}  // namespace zelmot::drovik
