// Vision-language parts of the model backend: the encoder set-up and the token-row lookup.
// This build has no vision encoder yet, so a vision-language model cannot be loaded.
#include "common/svr_log.h"
#include "svr/svr_context.h"

namespace zelmot::drovik {

int server_context::load_vlm_parts(const nlohmann::ordered_json& vlm_model) {
    SVR_LOG_ERROR("[SVR] parse vlm encoder config failure");
    return -1;
}

void server_context::release_vlm_parts() {}

int server_context::prepare_vlm_turn(server_slot& slot, int32_t& turn_start) {
    set_slot_error(slot, "vit encoder prompt failure", SLOT_PHASE_DECODE_DONE);
    return -1;
}

int server_context::convert_token_id_to_embeddings(const std::vector<int32_t>& ids, zelmot::pyrrow::Tensor& out) {
    if (!vit_encoder) {
        SVR_LOG_ERROR("[SVR] convert_token_id_to_embeddings: vit_encoder is null");
        return -1;
    }
    SVR_LOG_ERROR("[SVR] convert_token_id_to_embeddings: vocab embedding not loaded");
    return -1;
}

}  // namespace zelmot::drovik
