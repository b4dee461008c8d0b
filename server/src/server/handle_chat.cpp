// POST /v1/chat/completions: checks a chat request, posts its task and answers whole or streamed.
#include <fmt/format.h>
#include <httplib.h>

#include <memory>
#include <optional>

#include "common/field_reader.h"
#include "common/json_body.h"
#include "common/svr_config.h"
#include "common/svr_log.h"
#include "common/svr_response.h"
#include "svr/chat_reply.h"
#include "svr/chat_request.h"
#include "svr/svr_context.h"
#include "svr/svr_handlers.h"
#include "svr/vlm_vit/image_input.h"
#include "svr/vlm_vit/vlm_vit_utils.h"

namespace zelmot::drovik {
namespace {

using nlohmann::ordered_json;

void refuse(const json_reply_writer& on_error, httplib::Response& res, std::string message,
            reply_error_kind kind) {
    on_error(res, build_error_object(std::move(message), kind, ""));
}

// Decodes the image of a vision request into the first task at the encoder's input size; the URL, which
// nothing reads after, is decoded in place.
std::optional<std::string> attach_request_image(server_context& ctx, ordered_json& url, server_task& task) {
    if (url.is_null()) return std::nullopt;
    if (!url.is_string() || !ctx.vit_encoder) return std::string("Invalid url value");
    std::string error = load_request_image(url.get_ref<std::string&>(), ctx.vit_encoder->get_img_w(),
                                           ctx.vit_encoder->get_img_h(), task);
    if (error.empty()) return std::nullopt;
    return error;
}

// Writes each chunk of one streamed result; false as soon as the client stops taking data.
bool write_result_chunks(httplib::DataSink& sink, const server_task_result& result,
                         const std::string& completion_id) {
    for (const ordered_json& chunk : build_chat_completion_chunks(result.payload, completion_id)) {
        if (chunk.is_null() || (chunk.is_object() && chunk.empty()) || (chunk.is_array() && chunk.empty()))
            continue;
        if (!write_stream_event(sink, "data", chunk)) return false;
    }
    return true;
}

// Hands the HTTP server a provider that streams the task's results as chunk events.
void start_stream(server_context& ctx, httplib::Response& res, const task_id_set& ids,
                  const std::string& completion_id) {
    auto provider = [&ctx, ids, completion_id](size_t, httplib::DataSink& sink) {
        ctx.stream_task_results(
            ids, [&](const server_task_result& r) { return write_result_chunks(sink, r, completion_id); },
            [&](const ordered_json& error) {
                ordered_json copy = error;
                if (copy.is_object()) copy.erase(HTTP_STATUS_MEMBER);
                write_stream_event(sink, "error", copy);
            });
        // The request stops counting as pending before its client can see the end, so a follow-up
        // sent right after "[DONE]" is never refused for it.
        ctx.result_queue.unregister_waiting_tasks(ids);
        static const char kDone[] = "data: [DONE]\n\n";
        sink.write(kDone, sizeof(kDone) - 1);
        sink.done();
        return true;
    };
    auto releaser = [&ctx, ids](bool) { ctx.result_queue.unregister_waiting_tasks(ids); };
    res.set_chunked_content_provider("text/event-stream", std::move(provider), std::move(releaser));
}

}  // namespace

void send_json_ok(httplib::Response& res, const ordered_json& value) {
    res.set_content(to_reply_text(value), JSON_CONTENT_TYPE);
    res.status = 200;
}

void send_json_error(httplib::Response& res, ordered_json error_object) {
    send_error_object(res, std::move(error_object));
}

parsed_json_body parse_json_request(const httplib::Request& req) {
    return parse_json_body(req.get_header_value("Content-Type"), req.body);
}

void handle_chat_completions(server_context& ctx, const common_params& params,
                             const json_reply_writer& on_error, const json_reply_writer& on_ok,
                             const httplib::Request& req, httplib::Response& res) {
    parsed_json_body parsed_body = parse_json_request(req);
    std::optional<ordered_json>& body = parsed_body.value;
    if (!body) return refuse(on_error, res, parsed_body.error, ERROR_KIND_INVALID_REQUEST);
    if (ctx.model_kind == MODEL_KIND_VLM && !ctx.is_all_slots_idle()) {
        return refuse(on_error, res, VLM_BUSY_MESSAGE, ERROR_KIND_TOO_MANY_REQUESTS);
    }
    // An embedding model has no generator: a chat task posted to it could never run.
    if (ctx.model_kind == MODEL_KIND_EMBEDDING) {
        return refuse(on_error, res,
                      fmt::format("this model {} is an embeddings model and can't support chat completions.",
                                  get_loaded_model_id()),
                      ERROR_KIND_INVALID_REQUEST);
    }

    parsed_chat_request parsed = parse_chat_completion_request(
        std::move(*body), ctx.is_vlm_model.load(std::memory_order_acquire), ctx.image_token_count);
    body.reset();
    if (!parsed.ok)
        return refuse(on_error, res, std::move(parsed.status.message), ERROR_KIND_INVALID_REQUEST);

    // The task takes the data; the reply needs only these members of it.
    ordered_json reply_data = ordered_json::object();
    if (const auto model = parsed.data.find("model"); model != parsed.data.end())
        reply_data["model"] = *model;
    const bool stream = read_field_or_default<bool>(parsed.data, "stream", false);

    const std::string completion_id = make_completion_id();
    prompt_tasks_result built =
        ctx.make_prompt_tasks(std::move(parsed.data), CMPL_TYPE_COMPLETION, completion_id);
    if (!built.ok) return refuse(on_error, res, built.status.message, ERROR_KIND_INVALID_REQUEST);
    std::vector<server_task>& tasks = built.tasks;
    ordered_json& data = tasks.front().request_data;

    const auto image = data.find("vlm_image_url_data");
    if (image != data.end() && image->is_string() && ctx.is_llm_model) {
        return refuse(on_error, res,
                      fmt::format("this model {} can't support image input.", get_loaded_model_id()),
                      ERROR_KIND_INVALID_REQUEST);
    }

    // Admission comes before the image work, so a refused request costs no decode.
    if (auto refused = ctx.admit_tasks(tasks, params.max_pending_requests)) return on_error(res, *refused);
    const task_id_set ids = get_task_ids(tasks);
    if (ctx.is_vlm_model.load(std::memory_order_acquire)) {
        server_task& first = tasks.front();
        first.vlm_sys_prompt = read_field_or_default(data, "vlm_sys_prompt", "");
        first.vlm_usr_prompt = read_field_or_default(data, "vlm_usr_prompt", "");
        first.vlm_starting_round = read_field_or_default<bool>(data, "vlm_starting_round", true);
        ordered_json no_image;
        std::optional<std::string> err;
        {
            // Admitted ids must not outlive a refused or failed decode.
            waiting_ids_scope waiting(ctx.result_queue, ids);
            err = attach_request_image(ctx, image != data.end() ? *image : no_image, first);
            if (!err) waiting.keep();
        }
        if (err) return refuse(on_error, res, *err, ERROR_KIND_INVALID_REQUEST);
    }

    if (stream) {
        ctx.task_queue.post_task(std::move(tasks), false);
        return start_stream(ctx, res, ids, completion_id);
    }
    const bool verbose = params.verbose_level > 9;
    ctx.run_admitted_tasks(
        std::move(tasks),
        [&](std::vector<server_task_result>& results) {
            on_ok(res,
                  build_chat_completion_object(reply_data, results.front().payload, completion_id, verbose));
        },
        [&](const ordered_json& error) { on_error(res, error); });
}

}  // namespace zelmot::drovik
