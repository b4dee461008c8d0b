// GET /v1/models: the configured models with the id and kind of the loaded one.
#include <httplib.h>

#include "common/svr_config.h"
#include "svr/model_backend.h"
#include "svr/svr_context.h"
#include "svr/svr_handlers.h"

namespace zelmot::drovik {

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

void handle_list_models(server_context& ctx, const common_params&, const httplib::Request&, httplib::Response& res) {
    send_json_ok(res, build_model_list_reply(ctx.model_kind));
}

}  // namespace zelmot::drovik
