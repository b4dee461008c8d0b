// GET /v1/models: the configured models with the id and kind of the loaded one.
#include <fmt/format.h>
#include <httplib.h>

#include "common/svr_config.h"
#include "common/svr_log.h"
#include "common/svr_response.h"
#include "svr/model_backend.h"
#include "svr/svr_context.h"
#include "svr/svr_handlers.h"

namespace zelmot::drovik {

// Produces one entry per registry model, in registry order. Any model kind other than VLM or
// embedding is reported as "llm".
nlohmann::ordered_json build_model_list_reply(int model_kind) {
    using nlohmann::ordered_json;
    ordered_json data = ordered_json::array();
    for (const auto& [id, cfg] : get_model_cfg_registry()) {
        ordered_json entry = ordered_json::object();
        entry["id"] = cfg.model_id;
        entry["created"] = cfg.model_create;
        entry["owned_by"] = cfg.model_owner;
        entry["object"] = "model";
        data.push_back(std::move(entry));
    }
    ordered_json reply = ordered_json::object();
    reply["object"] = "list";
    reply["loaded_id"] = get_loaded_model_id();
    reply["model_type"] = model_kind == MODEL_KIND_VLM         ? "vlm"
                          : model_kind == MODEL_KIND_EMBEDDING ? "embeddings"
                                                               : "llm";
    reply["data"] = std::move(data);
    return reply;
}

void handle_list_models(server_context& ctx, const common_params&, const httplib::Request&,
                        httplib::Response& res) {
    send_json_ok(res, build_model_list_reply(ctx.model_kind));
}

void handle_switch_model(server_context& ctx, const common_params&, const httplib::Request& req,
                         httplib::Response& res) {
    // The prefix choice checks for "v1" anywhere in the path. For example, "/v1/models/switch/abc"
    // yields id "abc"; if the prefix is not found, the id is empty and goes through the registry
    // check like any other id.
    const std::string prefix =
        req.path.find("v1") != std::string::npos ? "/v1/models/switch/" : "/models/switch/";
    const size_t at = req.path.find(prefix);
    const std::string id = at == std::string::npos ? std::string() : req.path.substr(at + prefix.size());

    if (get_model_cfg_registry().count(id) == 0) {
        return send_error_reply(res, "Model(" + id + ") does not exist or the switch is wrong.",
                                ERROR_KIND_NOT_FOUND, "");
    }
    const std::string old_id = get_loaded_model_id();
    if (id == old_id) {
        return send_error_reply(res, "The '" + id + "' is loaded previously.", ERROR_KIND_INVALID_REQUEST,
                                "");
    }
    // The request is refused while any slot is busy, before anything is unloaded.
    for (const server_slot& slot : ctx.slot_pool) {
        if (slot.is_busy()) {
            return send_error_reply(res,
                                    "Cannot switch model while inference is in progress. Please wait for all "
                                    "requests to complete.",
                                    ERROR_KIND_CONFLICT, "");
        }
    }
    // The new model is loaded only if finalizing returned 0, and the loaded id changes only when
    // both steps return 0.
    if (ctx.finalize_model() == 0 && ctx.load_model_cfg(get_model_cfg_path(id)) == 0) {
        get_loaded_model_id() = id;
        nlohmann::ordered_json ok = nlohmann::ordered_json::object();
        ok["id"] = id;
        ok["object"] = "model";
        return send_json_ok(res, ok);
    }
    // After a failed switch the old model is reloaded; if that succeeds, the client still receives
    // a not-found error.
    SVR_LOGF_INFO("Now, re-load old model({}) ... ...", old_id);
    if (ctx.load_model_cfg(get_model_cfg_path(old_id)) == 0) {
        return send_error_reply(res, "Model(" + id + ") does not exist or the switch is wrong",
                                ERROR_KIND_NOT_FOUND, "");
    }
    // Both loads failed, so no model may be loaded; the client receives a server error.
    SVR_LOGF_ERROR("FATAL ERROR: re-load model({}) failure, server may be in unstable state.", old_id);
    send_error_reply(
        res, "FATAL ERROR: failed to reload model after switch failure. Server may be in unstable state.",
        ERROR_KIND_SERVER, "");
}

}  // namespace zelmot::drovik
