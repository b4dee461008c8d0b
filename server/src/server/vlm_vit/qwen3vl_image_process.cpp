// Qwen3-VL image encoder: pixels scaled to [-1, 1], rotary tables only, output rows copied unchanged.
#include <algorithm>
#include <cstring>

#include "common/svr_log.h"
#include "svr/vlm_vit/vlm_vit_utils.h"

namespace zelmot::drovik {

Qwen3VlVisionEncoder::Qwen3VlVisionEncoder(uint64_t h, uint64_t w, uint64_t c, uint64_t t, uint64_t patch,
                                           uint64_t temporal, uint64_t merge)
    : vision_encoder_core(VisionConfig{h, w, c, t, patch, temporal, merge}) {}

Qwen3VlVisionEncoder::Qwen3VlVisionEncoder(const VisionConfig& config) : vision_encoder_core(config) {}

// Maps each byte linearly, so 0 becomes -1.0 and 255 becomes 1.0. It reads interleaved RGB and
// writes one channel-major plane per channel into normalised, for stack_and_patchify.
void Qwen3VlVisionEncoder::normalise(const uint8_t* image) {
    for (uint64_t c = 0; c < img_c; ++c) {
        float* plane = normalised.data() + c * image_area;
        for (uint64_t i = 0; i < image_area; ++i)
            plane[i] = static_cast<float>(image[i * img_c + c]) / 127.5f - 1.0f;
    }
}

// Binds only the cos and sin tables, with no attention masks as the Qwen2.5-VL encoder has. loaded
// turns true only after both bind, so run refuses an encoder whose tables failed.
bool Qwen3VlVisionEncoder::load(const std::string& model_path, const std::string& cos_path,
                                const std::string& sin_path, uint8_t framework_type, int npu_id,
                                const std::vector<uint32_t>& core_ids) {
    if (!open_interpreter(model_path, framework_type, npu_id, core_ids)) return false;
    if (!bind_table("position_ids_cos", cos_path) || !bind_table("position_ids_sin", sin_path)) {
        SVR_LOG_ERROR("[VIT] load: failed to load weight files");
        return false;
    }
    loaded = true;
    return true;
}

bool Qwen3VlVisionEncoder::load(const vlm_encoder_paths& paths, uint8_t framework_type, int npu_id,
                                const std::vector<uint32_t>& core_ids) {
    return load(paths.vision_model, paths.pos_embed_cos, paths.pos_embed_sin, framework_type, npu_id,
                core_ids);
}

// The output rows are passed on exactly as the model produced them, with no centring. The copy is
// cut to out_bytes when the caller's buffer is smaller, and a larger buffer keeps its tail
// untouched.
bool Qwen3VlVisionEncoder::encode(const uint8_t* image, void* out, uint64_t out_bytes) {
    float* data = nullptr;
    uint64_t bytes = 0;
    if (!run(image, out, data, bytes)) return false;
    std::memcpy(out, data, std::min(bytes, out_bytes));
    return true;
}

}  // namespace zelmot::drovik
