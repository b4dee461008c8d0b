// VitEncoder and the "vlm_model" configuration reader: the server's one entry to the vision path.
#include <fmt/format.h>

#include <cstring>

#include "common/svr_log.h"
#include "svr/vlm_vit/vlm_vit_utils.h"

namespace zelmot::drovik {

using nlohmann::ordered_json;

namespace {

// Reads key as an unsigned number (fallback when absent). False (logged) for a negative or
// out-of-range number; a value that is no number throws the JSON library's type error.
bool read_u64(const ordered_json& block, const char* key, uint64_t fallback, uint64_t& out) {
    // An absent key is not an error: out takes the fallback and the read succeeds, which is how
    // every field except img_h gets a default.
    const auto it = block.find(key);
    if (it == block.end()) {
        out = fallback;
        return true;
    }
    const ordered_json& v = *it;
    // Strings, arrays, objects and null also fail is_number and reach the throw below, so this
    // path raises instead of returning false.
    if (!v.is_number()) {
        // The JSON library would read a boolean as 0 or 1: refuse it as the type error it is.
        throw ordered_json::type_error::create(
            302, std::string("type must be number, but is ") + v.type_name(), &v);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The negated conjunction rejects NaN, which fails every comparison, along with negatives
        // and values at or above the bound; a fraction such as 3.7 passes and the cast truncates
        // it to 3.
        if (!(d >= 0.0 && d < 18446744073709551616.0)) {
            log_vit(fmt::format("parse_vision_config: '{}' is out of range", key));
            return false;
        }
        out = static_cast<uint64_t>(d);
        return true;
    }
    // Only a signed integer can be negative: -5 is stored signed and is refused here, while 5,
    // stored as unsigned, skips the int64_t read and goes straight to get<uint64_t>.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0) {
        log_vit(fmt::format("parse_vision_config: '{}' must not be negative", key));
        return false;
    }
    out = v.get<uint64_t>();
    return true;
}

// True only when the key exists and holds a string; a number or null under that key counts as
// missing.
bool member_is_string(const ordered_json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string();
}

// Optional paths: a missing or non-string member becomes an empty string instead of an error.
std::string string_or_empty(const ordered_json& j, const char* key) {
    return member_is_string(j, key) ? j.at(key).get<std::string>() : std::string();
}

}  // namespace

// Fields are read into a local VisionConfig and copied to out only when every one succeeds, so a
// failed parse leaves out untouched.
bool parse_vision_config(const ordered_json& block, VisionConfig& out) {
    // img_h is required here, so its fallback of 0 in read_u64 is never used; a non-number is
    // logged and returns false instead of throwing.
    if (!block.is_object() || !block.contains("img_h") || !block.at("img_h").is_number()) {
        log_vit("parse_vision_config: missing or invalid 'img_h'");
        return false;
    }
    VisionConfig c;
    if (!read_u64(block, "img_h", 0, c.img_h)) return false;
    // Defaults for absent keys: img_w copies img_h, img_c 3, T 2, patch_size 14,
    // temporal_patch_size 2, merge_size 2. The && chain stops at the first field that fails.
    const bool ok = read_u64(block, "img_w", c.img_h, c.img_w) && read_u64(block, "img_c", 3, c.img_c) &&
                    read_u64(block, "T", 2, c.T) && read_u64(block, "patch_size", 14, c.patch_size) &&
                    read_u64(block, "temporal_patch_size", 2, c.temporal_patch_size) &&
                    read_u64(block, "merge_size", 2, c.merge_size);
    if (ok) out = c;
    return ok;
}

// The order is: check "type" and "vision_model_path", fill paths, check the type string, then
// parse the block stored under the member whose name is that type string. paths is written before
// the type is checked, so a rejected type still leaves paths changed.
bool parse_vlm_encoder_config(const ordered_json& vlm_model, int& type, vlm_encoder_paths& paths,
                              VisionConfig& config) {
    if (!vlm_model.is_object() || !member_is_string(vlm_model, "type")) {
        log_vit("parse_vlm_encoder_config: missing or invalid 'type' field in vlm_model");
        return false;
    }
    if (!member_is_string(vlm_model, "vision_model_path")) {
        log_vit("parse_vlm_encoder_config: missing or invalid 'vision_model_path'");
        return false;
    }
    paths.vision_model = vlm_model.at("vision_model_path").get<std::string>();
    paths.pos_embed_cos = string_or_empty(vlm_model, "pos_embed_cos_path");
    paths.pos_embed_sin = string_or_empty(vlm_model, "pos_embed_sin_path");
    paths.vocab_embed = string_or_empty(vlm_model, "vocab_embed_path");
    paths.window_attention_mask = string_or_empty(vlm_model, "window_attention_mask_path");
    paths.full_attention_mask = string_or_empty(vlm_model, "full_attention_mask_path");

    const std::string name = vlm_model.at("type").get<std::string>();
    if (name != "qwen3" && name != "qwen2.5") {
        log_vit(fmt::format(
            "parse_vlm_encoder_config: unsupported vlm_model type '{}'. Only 'qwen2.5' and 'qwen3' "
            "are supported (config version 4).",
            name));
        return false;
    }
    // The type string doubles as the key of its configuration block, and that block must be a JSON
    // object.
    const auto block = vlm_model.find(name);
    if (block == vlm_model.end() || !block->is_object()) {
        log_vit(fmt::format("parse_vlm_encoder_config: type='{}' requires '{}' config block", name, name));
        return false;
    }
    type = name == "qwen3" ? VIT_MODEL_QWEN3 : VIT_MODEL_QWEN2_5;
    // type is assigned before the block is parsed, so a bad block leaves type set while config
    // keeps its old value.
    return parse_vision_config(*block, config);
}

// The destructor goes through release, so loaded encoders are freed the same way as after a failed
// init.
VitEncoder::~VitEncoder() { release(); }

// Returns the object to its uninitialised state; vocab_data is only cleared, and this object never
// frees it.
void VitEncoder::release() {
    qwen3.reset();
    qwen2p5.reset();
    initialised = false;
    img_h = 0;
    img_w = 0;
    vocab_data = nullptr;
    vocab_bytes = 0;
}

bool VitEncoder::init(int type, const VisionConfig& config, const vlm_encoder_paths& paths,
                      const std::string& qnn_ver, zelmot::pyrrow::ContextImpl* context, int npu_id,
                      const std::vector<uint32_t>& core_ids) {
    // Any earlier model is dropped first, so init may be called again on the same object.
    release();
    const uint8_t framework_type = framework_type_of_qnn_ver(qnn_ver);
    SVR_LOG_INFO("[VIT] ViT encoder framework_type from --qnn_ver '%s'", qnn_ver.c_str());
    // img_h and img_w are recorded before loading because encode checks the input size against
    // them; a later release zeroes them again.
    model_type = type;
    img_h = config.img_h;
    img_w = config.img_w;
    if (type == VIT_MODEL_QWEN3) {
        qwen3 = std::make_unique<Qwen3VlVisionEncoder>(config);
        if (!qwen3->load(paths, framework_type, npu_id, core_ids)) {
            log_vit("VitEncoder::init: Qwen3VlVisionEncoder load failed");
            release();
            return false;
        }
    } else if (type == VIT_MODEL_QWEN2_5) {
        qwen2p5 = std::make_unique<Qwen2p5VlVisionEncoder>(config);
        if (!qwen2p5->load(paths, framework_type, npu_id, core_ids)) {
            log_vit("VitEncoder::init: Qwen2p5VlVisionEncoder load failed");
            release();
            return false;
        }
    } else {
        log_vit("VitEncoder::init: unknown model type");
        release();
        return false;
    }
    // The encoder counts as ready from here on. A null context skips the vocab table, and
    // convert_token_ids_to_embedding then fails with "not loaded".
    initialised = true;
    if (context == nullptr) return true;
    // A vocab failure undoes the whole init, including the encoder that has already loaded.
    if (!load_vocab_embedding(context)) {
        log_vit("VitEncoder::init: failed to load vocab embedding from pyrrow SDK");
        release();
        return false;
    }
    SVR_LOG_INFO("[VIT] VitEncoder: vocab embedding loaded, %zu entries, %zu bytes", (size_t)get_vocab_size(),
                 (size_t)vocab_bytes);
    return true;
}

// At most one of qwen3 and qwen2p5 is set after init; 0 means no encoder is loaded.
uint64_t VitEncoder::get_img_pad_size() const {
    if (qwen3) return qwen3->get_img_pad_size();
    return qwen2p5 ? qwen2p5->get_img_pad_size() : 0;
}

uint64_t VitEncoder::get_embedding_size() const {
    if (qwen3) return qwen3->get_embedding_size();
    return qwen2p5 ? qwen2p5->get_embedding_size() : 0;
}

// Row count of the vocab table, found by dividing its bytes by one row's bytes. For example,
// 3,584,000 bytes at width 896 (3,584 bytes a row) gives 1,000 rows.
uint64_t VitEncoder::get_vocab_size() const {
    const uint64_t width = get_embedding_size();
    if (vocab_data == nullptr || width == 0) return 0;
    return vocab_bytes / (width * sizeof(float));
}

// Checks run in this order: initialised, input present, non-zero sizes, input holds a whole image,
// output non-null and large enough. Only then does the call dispatch on model_type.
bool VitEncoder::encode(const uint8_t* image, uint64_t image_size, zelmot::pyrrow::Tensor& out) {
    if (!initialised) {
        log_vit("VitEncoder::encode: encoder not initialized");
        return false;
    }
    if (image == nullptr || image_size == 0) {
        log_vit("VitEncoder::encode: null/empty image data");
        return false;
    }
    const uint64_t rows = get_img_pad_size();
    const uint64_t width = get_embedding_size();
    if (rows == 0 || width == 0) {
        log_vit("VitEncoder::encode: invalid img_pad_size or embedding_size");
        return false;
    }
    // The encoders read a whole image; a shorter buffer would be read past its end.
    const uint64_t image_bytes = img_h * img_w * 3;
    if (image_size < image_bytes) {
        log_vit(fmt::format("VitEncoder::encode: image data too small (need {} bytes, got {})", image_bytes,
                            image_size));
        return false;
    }
    if (out.data == nullptr) {
        log_vit("VitEncoder::encode: output tensor data is null");
        return false;
    }
    // The output holds img_pad_size rows of embedding_size floats; for example, 64 rows × 896 × 4
    // = 229,376 bytes.
    const uint64_t need = rows * width * sizeof(float);
    if (out.size < need) {
        log_vit(fmt::format("VitEncoder::encode: output buffer too small (need {} bytes, got {})", need,
                            out.size));
        return false;
    }
    bool ok = false;
    // Both model_type and the matching pointer are tested, so a mismatch is logged instead of
    // calling a null encoder.
    if (model_type == VIT_MODEL_QWEN3 && qwen3) {
        ok = qwen3->encode(image, out.data, out.size);
    } else if (model_type == VIT_MODEL_QWEN2_5 && qwen2p5) {
        ok = qwen2p5->encode(image, out.data, out.size);
    } else {
        log_vit("VitEncoder::encode: unknown model type");
        return false;
    }
    if (!ok) log_vit("VitEncoder::encode: underlying encoder failed");
    return ok;
}

// The encoder must already be loaded because the row width comes from it. The pointer and size are
// stored only after every buffer check passes.
bool VitEncoder::load_vocab_embedding(zelmot::pyrrow::ContextImpl* context) {
    if (context == nullptr) {
        log_vit("load_vocab_embedding: context_impl is null");
        return false;
    }
    const uint64_t width = get_embedding_size();
    if (width == 0) {
        log_vit("load_vocab_embedding: encoder not initialized, cannot determine embedding size");
        return false;
    }
    const float* data = nullptr;
    uint64_t bytes = 0;
    const int rc = zelmot::pyrrow::get_embedding_buff_se(context, data, bytes);
    if (rc != 0) {
        SVR_LOG_ERROR("[VIT] load_vocab_embedding: get_embedding_buff_se failed with code %d", rc);
        return false;
    }
    if (data == nullptr || bytes == 0) {
        log_vit("load_vocab_embedding: get_embedding_buff_se returned null/empty buffer");
        return false;
    }
    const uint64_t row_bytes = width * sizeof(float);
    // A remainder means the table's row width differs from the encoder's. For example, 10,000
    // bytes against 3,584-byte rows leaves 2,832 and is refused.
    if (bytes % row_bytes != 0) {
        log_vit(
            fmt::format("load_vocab_embedding: buffer size ({}) is not a multiple of embedding_size * "
                        "sizeof(float) ({}), data may be corrupted or embedding_size mismatch",
                        bytes, row_bytes));
        return false;
    }
    vocab_data = data;
    vocab_bytes = bytes;
    return true;
}

// Copies one vocab row per id into out, in id order; out must hold ids.size() rows. An empty id
// list needs 0 bytes and succeeds without writing anything.
bool VitEncoder::convert_token_ids_to_embedding(const std::vector<int32_t>& ids, void* out,
                                                uint64_t out_bytes) {
    if (vocab_data == nullptr) {
        log_vit("convert_token_ids_to_embedding: vocab embedding not loaded");
        return false;
    }
    const uint64_t width = get_embedding_size();
    if (width == 0) {
        log_vit("convert_token_ids_to_embedding: embedding size is 0");
        return false;
    }
    const uint64_t row_bytes = width * sizeof(float);
    const uint64_t need = ids.size() * row_bytes;
    if (need > out_bytes) {
        log_vit(fmt::format("convert_token_ids_to_embedding: output buffer too small (need {} bytes, got {})",
                            need, out_bytes));
        return false;
    }
    const uint64_t vocab = get_vocab_size();
    auto* dst = static_cast<uint8_t*>(out);
    for (const int32_t id : ids) {
        // An id that is negative or not below the row count fails the call; rows copied before it
        // stay written in out.
        if (id < 0 || static_cast<uint64_t>(id) >= vocab) {
            log_vit(
                fmt::format("convert_token_ids_to_embedding: token_id {} out of range [0, {})", id, vocab));
            return false;
        }
        // vocab_data points to floats, so the offset id*width counts floats: id 2 at width 896
        // starts 1,792 floats (7,168 bytes) in.
        std::memcpy(dst, vocab_data + static_cast<uint64_t>(id) * width, row_bytes);
        dst += row_bytes;
    }
    return true;
}

}  // namespace zelmot::drovik
