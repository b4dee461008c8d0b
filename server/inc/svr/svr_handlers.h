// Route handlers of the OpenAI endpoints: chat completions, stop, embeddings and the model list.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/json_body.h"

namespace zelmot::drovik {

struct server_context;
struct common_params;

// A reply writer: puts a JSON value into the response (send_json_ok or send_json_error). The value is
// taken, so an error that quotes a whole body is not copied on its way out.
using json_reply_writer = std::function<void(httplib::Response&, nlohmann::ordered_json)>;

// Sends value as compact JSON (invalid UTF-8 replaced) with status 200 and the JSON content type.
void send_json_ok(httplib::Response& res, const nlohmann::ordered_json& value);

// Sends an error object: status from its "_http_status" (500 when missing), which is left out of
// the body; logs the body at error level.
void send_json_error(httplib::Response& res, nlohmann::ordered_json error_object);

// The request body as parse_json_body reads it with the request's Content-Type.
parsed_json_body parse_json_request(const httplib::Request& req);

// POST /v1/chat/completions: validates, posts one completion task and answers with a whole
// "chat.completion" or a "text/event-stream" of chunks ended by "data: [DONE]".
// Blocks the calling HTTP thread until answered (a stream until fully written).
void handle_chat_completions(server_context& ctx, const common_params& params,
                             const json_reply_writer& on_error, const json_reply_writer& on_ok,
                             const httplib::Request& req, httplib::Response& res);

// POST /v1/chat/completed: clears the generation permit of the slot running {"chat_id": ...};
// 200 {"status":"ok","msg":""}, 404 when no running completion has that id, 400 for a non-JSON body.
void handle_chat_completed(server_context& ctx, const common_params& params, const httplib::Request& req,
                           httplib::Response& res);

// POST /v1/embeddings: checks the request, posts one embedding task and answers with the list reply.
void handle_embeddings(server_context& ctx, const common_params& params, const httplib::Request& req,
                       httplib::Response& res);

// GET /v1/models: every configured model plus the loaded id and kind. Only reads.
void handle_list_models(server_context& ctx, const common_params& params, const httplib::Request& req,
                        httplib::Response& res);

// GET /v1/models/switch/<id>: replaces the loaded model while every slot is idle. No route binds it.
void handle_switch_model(server_context& ctx, const common_params& params, const httplib::Request& req,
                         httplib::Response& res);

// Outcome of the embeddings request checks that need no queue.
struct embeddings_check {
    bool ok = false;
    nlohmann::ordered_json task_data;  // request body with "input" wrapped, "index" 0, "id_slot" -1
    std::string model_id;              // the checked model id
    nlohmann::ordered_json error;      // error object (with "_http_status") when not ok
};

// Runs every embeddings check but the pending-request limit, in the endpoint's order.
// Reads the model and template registries without locking.
embeddings_check check_embeddings_request(int model_kind, const std::string& content_type,
                                          const std::string& body);

// The embeddings list reply for one embedding result payload.
nlohmann::ordered_json build_embeddings_reply(const nlohmann::ordered_json& request_data,
                                              const std::string& model, const nlohmann::ordered_json& result);

// The model list reply: "object", "loaded_id", "model_type" (from model_kind) and "data".
nlohmann::ordered_json build_model_list_reply(int model_kind);

}  // namespace zelmot::drovik
