// Qwen2.5-VL image encoder: CLIP normalisation, rotary tables and attention masks, centred output rows.
#include <algorithm>
#include <cstring>

#include "common/svr_log.h"
#include "svr/vlm_vit/vlm_vit_utils.h"

namespace zelmot::drovik {

namespace {

// Pixel bytes are first divided by kScale to reach 0..1, and then shifted by kMean and divided by
// kStd, per channel in the R, G, B order of the interleaved input.
constexpr double kScale[3] = {255.0, 255.0, 255.0};
constexpr double kMean[3] = {0.48145466, 0.4578275, 0.40821073};
constexpr double kStd[3] = {0.26862954, 0.26130258, 0.27577711};

// Subtracts each row's mean from its values.
void centre_rows(float* data, uint64_t rows, uint64_t width) {
    // Each row is one output embedding of width floats. The sum is kept in double so long rows
    // keep precision, and the row is rewritten in place. A row 1, 2, 3 has mean 2 and becomes -1,
    // 0, 1.
    for (uint64_t r = 0; r < rows; ++r) {
        float* row = data + r * width;
        double sum = 0;
        for (uint64_t j = 0; j < width; ++j) sum += row[j];
        const double mean = sum / static_cast<double>(width);
        for (uint64_t j = 0; j < width; ++j) row[j] = static_cast<float>(row[j] - mean);
    }
}

}  // namespace

Qwen2p5VlVisionEncoder::Qwen2p5VlVisionEncoder(uint64_t h, uint64_t w, uint64_t c, uint64_t t, uint64_t patch,
                                               uint64_t temporal, uint64_t merge)
    : vision_encoder_core(VisionConfig{h, w, c, t, patch, temporal, merge}) {}

Qwen2p5VlVisionEncoder::Qwen2p5VlVisionEncoder(const VisionConfig& config) : vision_encoder_core(config) {}

// Reads interleaved RGB bytes, where pixel i's channel c is at i * img_c + c. Writes one
// channel-major plane of image_area floats per channel into normalised, which stack_and_patchify
// reads next. A red byte of 255 becomes (1 - 0.48145466) / 0.26862954, about 1.93.
void Qwen2p5VlVisionEncoder::normalise(const uint8_t* image) {
    for (uint64_t c = 0; c < img_c; ++c) {
        float* plane = normalised.data() + c * image_area;
        for (uint64_t i = 0; i < image_area; ++i) {
            plane[i] = static_cast<float>((image[i * img_c + c] / kScale[c] - kMean[c]) / kStd[c]);
        }
    }
}

// open_interpreter must succeed first, because bind_table checks each file's float count against
// the model input of that name. loaded turns true only after all four tables bind, so run refuses
// a partly loaded encoder.
bool Qwen2p5VlVisionEncoder::load(const std::string& model_path, const std::string& cos_path,
                                  const std::string& sin_path, const std::string& window_mask_path,
                                  const std::string& full_mask_path, uint8_t framework_type, int npu_id,
                                  const std::vector<uint32_t>& core_ids) {
    if (!open_interpreter(model_path, framework_type, npu_id, core_ids)) return false;
    if (!bind_table("position_ids_cos", cos_path) || !bind_table("position_ids_sin", sin_path) ||
        !bind_table("window_attention_mask", window_mask_path) ||
        !bind_table("full_attention_mask", full_mask_path)) {
        SVR_LOG_ERROR("[VIT] load: failed to load weight files");
        return false;
    }
    loaded = true;
    return true;
}

bool Qwen2p5VlVisionEncoder::load(const vlm_encoder_paths& paths, uint8_t framework_type, int npu_id,
                                  const std::vector<uint32_t>& core_ids) {
    return load(paths.vision_model, paths.pos_embed_cos, paths.pos_embed_sin, paths.window_attention_mask,
                paths.full_attention_mask, framework_type, npu_id, core_ids);
}

// The row count comes from the output size: 4096 bytes with embedding_size 256 gives 4 rows. The
// copy is cut to out_bytes when the caller's buffer is smaller.
bool Qwen2p5VlVisionEncoder::encode(const uint8_t* image, void* out, uint64_t out_bytes) {
    float* data = nullptr;
    uint64_t bytes = 0;
    if (!run(image, out, data, bytes)) return false;
    // Keeps the division in the row count, and the mean in centre_rows, away from a zero width.
    if (embedding_size < 1) {
        SVR_LOG_ERROR("[VIT] encode: postprocess failed");
        return false;
    }
    centre_rows(data, bytes / sizeof(float) / embedding_size, embedding_size);
    std::memcpy(out, data, std::min(bytes, out_bytes));
    return true;
}

}  // namespace zelmot::drovik
