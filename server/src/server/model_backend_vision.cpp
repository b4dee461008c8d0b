// Vision-language parts of the model backend: the encoder set-up, the token-row lookup and the turn's
// rows in the conversation cache.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/svr_log.h"
#include "svr/svr_context.h"
#include "svr/vlm_vit/vlm_vit_utils.h"

namespace zelmot::drovik {

namespace pyr = zelmot::pyrrow;

namespace {

// Deleter stored with the encoder pointer, so the encoder is destroyed with plain delete.
void delete_vit_encoder(VitEncoder* encoder) { delete encoder; }

}  // namespace

// Must run after model_context is created and embedding_size is read, because init takes the
// context's impl and the width check uses embedding_size.
int server_context::load_vlm_parts(const nlohmann::ordered_json& vlm_model) {
    int type = -1;
    vlm_encoder_paths paths;
    VisionConfig config;
    bool parsed = false;
    // Only nlohmann JSON exceptions are caught here. Other exceptions leave the function.
    try {
        parsed = parse_vlm_encoder_config(vlm_model, type, paths, config);
    } catch (const nlohmann::json::exception& e) {
        // A wrongly typed number fails the load like any other bad vision configuration.
        SVR_LOG_ERROR("[SVR] vlm_model: %s", e.what());
    }
    if (!parsed) {
        SVR_LOG_ERROR("[SVR] parse vlm encoder config failure");
        return -1;
    }
    // Any previous encoder is destroyed when this one replaces it.
    vit_encoder = vit_encoder_ptr(new VitEncoder(), delete_vit_encoder);
    const cmdline_params_t& cmd = svr_params.cmdline_params;
    if (!vit_encoder->init(type, config, paths, cmd.qnn_ver, model_context->impl, cmd.bind_fennic_npu_id,
                           cmd.bind_fennic_npu_core_ids)) {
        SVR_LOG_ERROR("[SVR] vit encoder init failure");
        return -1;
    }
    SVR_LOG_INFO("[SVR] vit encoder init success (type=%s, img=%zux%zu)",
                 type == VIT_MODEL_QWEN2_5 ? "qwen2.5" : "qwen3", (size_t)vit_encoder->get_img_h(),
                 (size_t)vit_encoder->get_img_w());
    // Image rows and token rows share the cache and the prefill: their widths must agree.
    const uint64_t width = vit_encoder->get_embedding_size();
    const uint64_t rows = vit_encoder->get_img_pad_size();
    if (width != embedding_size) {
        SVR_LOG_ERROR("[SVR] vit encoder output width %llu differs from embedding-size %u",
                      (unsigned long long)width, embedding_size);
        return -1;
    }
    // Each image occupies this many rows in a turn's block.
    image_token_count = static_cast<uint32_t>(rows);
    SVR_LOG_INFO("[SVR] vit_out_embeding_element_num = %d", (int)image_token_count);
    SVR_LOG_INFO("[SVR] embedding-size = %d", (int)embedding_size);
    return 0;
}

void server_context::release_vlm_parts() {
    // Releases the encoder's resources but keeps the object.
    if (vit_encoder) vit_encoder->release();
}

// Writes one embedding row per id into `out`. It fails when there is no encoder, no vocabulary, no
// output buffer, or the lookup itself fails.
int server_context::convert_token_id_to_embeddings(const std::vector<int32_t>& ids, pyr::Tensor& out) {
    if (!vit_encoder) {
        SVR_LOG_ERROR("[SVR] convert_token_id_to_embeddings: vit_encoder is null");
        return -1;
    }
    if (!vit_encoder->has_vocab()) {
        SVR_LOG_ERROR("[SVR] convert_token_id_to_embeddings: vocab embedding not loaded");
        return -1;
    }
    if (out.data == nullptr) {
        SVR_LOG_ERROR("[SVR] convert_token_id_to_embeddings: output embedding buffer is null");
        return -1;
    }
    if (!vit_encoder->convert_token_ids_to_embedding(ids, out.data, out.size)) {
        SVR_LOG_ERROR("[SVR] convert_token_id_to_embeddings: lookup failed");
        return -1;
    }
    return 0;
}

int server_context::prepare_vlm_turn(server_slot& slot, int32_t& turn_start) {
    const std::string failure = fill_vlm_turn_rows(slot, turn_start);
    if (failure.empty()) return 0;
    // Every failure ends the slot's decode phase with the reason as its stop message.
    set_slot_error(slot, failure, SLOT_PHASE_DECODE_DONE);
    return -1;
}

// Encodes the image into a temporary buffer, converts all prompt tokens into rows at the end of
// the cache, then overwrites the rows after the vision-start token with the image rows. Returns an
// empty string on success, with `turn_start` set to the old row count. Example: 2048-float rows
// and 256 image rows need 524,288 floats.
std::string server_context::fill_vlm_turn_rows(server_slot& slot, int32_t& turn_start) {
    const uint64_t row_floats = embedding_size;
    const uint64_t image_floats = row_floats * image_token_count;
    std::unique_ptr<float[]> image_rows;
    if (slot.vlm_image) {
        image_rows.reset(new (std::nothrow) float[image_floats]);
        pyr::Tensor out(nullptr, image_rows.get(), image_floats * sizeof(float));
        if (!image_rows || !vit_encoder ||
            !vit_encoder->encode(slot.vlm_image.get(), slot.vlm_image_size, out)) {
            return "vit encoder image failure";
        }
    }

    const size_t n = slot.prompt_tokens.size();
    float* block = nullptr;
    {
        std::lock_guard<std::mutex> lock(vlm_cache_mutex);
        // This check is stricter than the decode-stage append: 3000 cached rows plus 1096 prompt
        // tokens with context 4096 is refused here.
        if (uint64_t(n) + vlm_cache_rows >= context_size) {
            return fmt::format("input prompt token len({}) >= model content size({})",
                               uint64_t(n) + vlm_cache_rows, context_size);
        }
        block = static_cast<float*>(vlm_full_context_embedding.data) + uint64_t(vlm_cache_rows) * row_floats;
    }
    // The block lies past vlm_cache_rows: with one slot nothing else writes it.
    pyr::Tensor target(nullptr, block, n * row_floats * sizeof(float));
    if (convert_token_id_to_embeddings(slot.prompt_tokens, target) != 0) return "vit encoder prompt failure";

    if (image_rows) {
        const auto start =
            std::find(slot.prompt_tokens.begin(), slot.prompt_tokens.end(), VISION_START_TOKEN_ID);
        // Image rows start just after the first vision-start token. With that token at index 10
        // and 256 image rows, the prompt must have at least 267 tokens.
        const uint64_t first_row = uint64_t(start - slot.prompt_tokens.begin()) + 1;
        // The image rows must stay inside this turn's block.
        if (start == slot.prompt_tokens.end() || first_row + image_token_count > n) {
            return "get vision_start pos failure";
        }
        // This replaces the rows that the token lookup wrote for the image placeholder tokens.
        std::memcpy(block + first_row * row_floats, image_rows.get(), image_floats * sizeof(float));
    }

    std::lock_guard<std::mutex> lock(vlm_cache_mutex);
    // The turn begins at the old row count, which callers receive as its start row.
    turn_start = static_cast<int32_t>(vlm_cache_rows);
    vlm_cache_rows += static_cast<uint32_t>(n);
    return "";
}

}  // namespace zelmot::drovik
