// POST /v1/chat/completed: stops the token generation of a running chat completion.
#include <fmt/format.h>
#include <httplib.h>

#include "common/field_reader.h"
#include "common/svr_log.h"
#include "common/svr_response.h"
#include "svr/svr_context.h"
#include "svr/svr_handlers.h"

namespace zelmot::drovik {

void handle_chat_completed(server_context&, const common_params&, const httplib::Request& req,
                           httplib::Response& res) {
    const parsed_json_body parsed = parse_json_request(req);
    const std::optional<nlohmann::ordered_json>& body = parsed.value;
    if (!body) return send_json_error(res, build_error_object(parsed.error, ERROR_KIND_INVALID_REQUEST, ""));
    const std::string chat_id = read_field_or_default(*body, "chat_id", "");
    SVR_LOGF_DEBUG("chat-id = {}", log_text(chat_id));

    // Clearing the slot's permit is the whole stop: its decoding loop ends the completion itself.
    if (!cmpl_slot_map_stop(chat_id)) {
        return send_error_reply(res, fmt::format("the chat_id = {} not found", chat_id), ERROR_KIND_NOT_FOUND,
                                "");
    }
    nlohmann::ordered_json ok = nlohmann::ordered_json::object();
    ok["status"] = "ok";
    ok["msg"] = "";
    send_json_ok(res, ok);
}

}  // namespace zelmot::drovik
