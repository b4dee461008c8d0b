// POST /v1/embeddings: checks the request, posts one embedding task and answers with the list reply.
#include <fmt/format.h>
#include <httplib.h>

#include "common/field_reader.h"
#include "common/svr_config.h"
#include "common/svr_log.h"
#include "svr/model_backend.h"
#include "svr/svr_context.h"
#include "svr/svr_handlers.h"
#include "svr/svr_response.h"

namespace zelmot::drovik {
namespace {

using nlohmann::ordered_json;

embeddings_check refused(const std::string& message, reply_error_kind kind = ERROR_KIND_INVALID_REQUEST) {
    embeddings_check c;
    c.error = build_error_object(message, kind, "");
    return c;
}

bool has_string(const ordered_json& body, const char* key) {
    if (!body.is_object()) return false;
    const auto it = body.find(key);
    return it != body.end() && it->is_string();
}

}  // namespace

embeddings_check check_embeddings_request(int model_kind, const std::string& content_type,
                                          const std::string& body) {
    if (model_kind != MODEL_KIND_EMBEDDING) {
        return refused("The model can't support embeddings, please run embeddings-model.");
    }
    if (content_type.find("application/json") == std::string::npos || !ordered_json::accept(body, false)) {
        return refused("no valid json data found.");
    }
    const ordered_json request = ordered_json::parse(body);
    const std::string model_id = read_field_or_default(request, "model", "");
    const auto& models = get_model_cfg_registry();
    const auto model = models.find(model_id);
    if (model == models.end()) return refused(fmt::format("request model({}) is not available.", model_id));
    if (model_id != get_loaded_model_id()) {
        return refused(
            fmt::format("request model({}) is not loaded. Please restart the service with the desired model "
                        "via --default_model_id.",
                        model_id));
    }
    if (!has_string(request, "input")) return refused("must contain key 'input',  must be json-string");
    const std::string input = request.at("input").get<std::string>();
    if (input.empty()) return refused("Input content cannot be empty");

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
    ok.task_data = request;
    ok.task_data["input"] = cls->second + input + sep->second;
    ok.task_data["index"] = 0;
    ok.task_data["id_slot"] = -1;
    return ok;
}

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
    if (params.max_pending_requests > 0) {
        const size_t waiting = ctx.result_queue.waiting_count();
        if (waiting >= static_cast<size_t>(params.max_pending_requests)) {
            return send_json_error(
                res,
                build_error_object(fmt::format("Too many pending requests (current: {}, max: {}). Please try "
                                               "again later.",
                                               waiting, params.max_pending_requests),
                                   ERROR_KIND_TOO_MANY_REQUESTS, ""));
        }
    }

    const ordered_json request = ordered_json::parse(req.body);
    server_task task;
    task.chat_id = "not_set";
    task.id = ctx.task_queue.draw_task_id();
    task.cmpl_type = CMPL_TYPE_EMBEDDING;
    task.request_data = std::move(check.task_data);
    std::vector<server_task> tasks;
    tasks.push_back(std::move(task));
    const task_id_set ids = get_task_ids(tasks);

    ctx.result_queue.register_waiting_task(tasks);
    ctx.task_queue.post_task(std::move(tasks), false);
    ctx.collect_task_results(
        ids,
        [&](std::vector<server_task_result>& results) {
            send_json_ok(res, build_embeddings_reply(request, check.model_id, results.front().payload));
        },
        [&](const ordered_json& error) { send_json_error(res, error); });
    ctx.result_queue.unregister_waiting_tasks(ids);
}

}  // namespace zelmot::drovik
