// Shared parts of the image encoders: geometry checks, the table loader, fennic set-up and the patch layout.
#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <new>

#include "common/npu_binding.h"
#include "common/svr_log.h"
#include "svr/vlm_vit/vlm_vit_utils.h"

namespace zelmot::drovik {

namespace fen = Quorvi::Fennic;

namespace {

// Bounds that keep every buffer size far from overflow and the buffers within reason.
constexpr uint64_t kMaxSide = 4096;
// With sides at most 4096 and these caps, products such as patch_size * merge_size and the buffer
// sizes stay far below 2^64.
constexpr uint64_t kMaxPatch = 1024;
constexpr uint64_t kMaxMerge = 64;
constexpr uint64_t kMaxTemporal = 16;
// 2^28 floats is 1 GiB per buffer. The other caps alone would allow 4096 * 4096 * 3 * 16, about
// 805 million floats, so this caps the product and not just each factor.
constexpr uint64_t kMaxInputFloats = 1ull << 28;

// Multiplies the shape's dimensions, so {1, 3, 224} gives 672. Returns 0 for an empty shape, a
// zero dimension or an overflowing product, and input_elements' callers read 0 as "no such input".
uint64_t element_count(const fen::TensorInfo& info) {
    uint64_t n = 1;
    for (uint64_t d : info.shape) {
        if (d != 0 && n > UINT64_MAX / d) return 0;
        n *= d;
    }
    return info.shape.empty() ? 0 : n;
}

}  // namespace

// Every message goes out at error level under the [VIT] prefix. The text is passed as an argument
// rather than a format, so a '%' in it prints as is.
void log_vit(const std::string& text) { SVR_LOG_ERROR("[VIT] %s", text.c_str()); }

// Returns the first rule broken as a readable reason, or empty when the geometry is usable; both
// the constructor and open_interpreter rely on it. Example: 448 x 448 with patch 14 and merge 2
// has span 28 and 448 = 16 * 28, so it passes, while 450 fails the multiple rule.
std::string check_vision_config(const VisionConfig& c) {
    if (c.img_c != 3) return fmt::format("img_c must be 3 (RGB input), got {}", c.img_c);
    if (c.patch_size < 1 || c.patch_size > kMaxPatch)
        return fmt::format("patch_size must be 1..{}, got {}", kMaxPatch, c.patch_size);
    if (c.merge_size < 1 || c.merge_size > kMaxMerge)
        return fmt::format("merge_size must be 1..{}, got {}", kMaxMerge, c.merge_size);
    if (c.temporal_patch_size < 1 || c.temporal_patch_size > kMaxTemporal)
        return fmt::format("temporal_patch_size must be 1..{}, got {}", kMaxTemporal, c.temporal_patch_size);
    // stack_and_patchify repeats each plane temporal_patch_size times into buffers sized by T, so
    // the two must agree for the copies to fill them exactly.
    if (c.T != c.temporal_patch_size)
        return fmt::format("T ({}) must equal temporal_patch_size ({})", c.T, c.temporal_patch_size);
    if (c.img_h < 1 || c.img_h > kMaxSide || c.img_w < 1 || c.img_w > kMaxSide)
        return fmt::format("img_h and img_w must be 1..{}, got {}x{}", kMaxSide, c.img_h, c.img_w);
    const uint64_t span = c.patch_size * c.merge_size;
    // The patch loop steps in whole merge windows, so any remainder at the right or bottom edge
    // would never be copied.
    if (c.img_h % span != 0 || c.img_w % span != 0)
        return fmt::format("img_h and img_w ({}x{}) must be multiples of patch_size * merge_size ({})",
                           c.img_h, c.img_w, span);
    // Each factor is already capped, so this product cannot overflow 64 bits before the
    // comparison.
    if (c.img_h * c.img_w * c.img_c * c.T > kMaxInputFloats)
        return fmt::format("image input of {}x{}x{}x{} floats is too large", c.img_h, c.img_w, c.img_c, c.T);
    return "";
}

// Opens the file at its end to measure it, then rewinds and reads it whole as raw floats in host
// byte order. The length must be a whole multiple of sizeof(float).
bool load_bin_data(const std::string& path, std::vector<float>& out) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        SVR_LOG_ERROR("[VIT] load_bin_data: cannot open %s", path.c_str());
        return false;
    }
    const std::streamoff length = in.tellg();
    if (length < 0) {
        SVR_LOG_ERROR("[VIT] load_bin_data: cannot measure %s", path.c_str());
        return false;
    }
    if (length % sizeof(float) != 0) {
        log_vit(fmt::format("load_bin_data: {} holds {} bytes, not a whole number of floats", path, length));
        return false;
    }
    // assign may throw for a huge file. The exception is caught so a bad table fails the load
    // instead of ending the process.
    try {
        out.assign(static_cast<size_t>(length) / sizeof(float), 0.0f);
    } catch (const std::exception&) {
        log_vit(fmt::format("load_bin_data: cannot allocate {} bytes for {}", length, path));
        return false;
    }
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), length);
    // A short read fails as well as a stream error, so a file that shrinks between measuring and
    // reading is refused.
    return static_cast<bool>(in) && in.gcount() == length;
}

// Any string other than the two listed, empty included, gets 109.
uint8_t framework_type_of_qnn_ver(const std::string& qnn_ver) {
    if (qnn_ver == "236") return 108;
    if (qnn_ver == "248") return 110;
    return 109;
}

// Sets the fixed device, engine and quantisation fields, then adds one NPU binding only for the
// two SoC ids it knows. Any other id leaves options untouched. On "676" the caller's core_ids are
// ignored, core 0 is used and a negative npu_id becomes 0. On "690" the NPU is 0 and an empty core
// list falls back to core 0.
void fill_fennic_config(fen::Config& config, uint8_t framework_type, int npu_id,
                        const std::vector<uint32_t>& core_ids, const std::string& soc_id) {
    config.device_type = 3;
    config.engine_type = 3;
    config.framework_type = framework_type;
    config.quantized_model = 1;
    fen::NPU_BINDING_OPTION option;
    if (soc_id == "676") {
        option.npu_id = npu_id < 0 ? 0 : static_cast<uint32_t>(npu_id);
        option.core_ids = {0};
    } else if (soc_id == "690") {
        option.npu_id = 0;
        option.core_ids = core_ids.empty() ? std::vector<uint32_t>{0} : core_ids;
    } else {
        return;
    }
    // core_count is taken from the list actually bound, after any fallback.
    option.core_count = static_cast<uint32_t>(option.core_ids.size());
    config.options.push_back(std::move(option));
}

// The geometry fields are copied even when invalid. In that case the buffers stay empty, so
// preprocess sees image_floats == 0 and does nothing, and open_interpreter refuses the load.
vision_encoder_core::vision_encoder_core(const VisionConfig& c)
    : img_h(c.img_h),
      img_w(c.img_w),
      img_c(c.img_c),
      T(c.T),
      patch_size(c.patch_size),
      temporal_patch_size(c.temporal_patch_size),
      merge_size(c.merge_size) {
    // Buffers only for a geometry the layout handles; load refuses the others with the reason.
    if (!check_vision_config(c).empty()) return;
    image_area = img_h * img_w;
    image_floats = image_area * img_c;
    merge_span = patch_size * merge_size;
    normalised.assign(image_floats, 0.0f);
    // temporal_stack and pixel_values hold the same T * image_floats floats, because the patch
    // step only reorders them.
    temporal_stack.assign(T * image_floats, 0.0f);
    pixel_values.assign(T * image_floats, 0.0f);
}

// The interpreter is destroyed before the model and config it was built from are deleted.
vision_encoder_core::~vision_encoder_core() {
    if (interpreter) interpreter->destory();
    interpreter.reset();
    delete fennic_config;
    delete fennic_model;
}

// Takes the first two dimensions larger than 1, in order, so size-1 batch axes are skipped. It
// compares them with the patch count and the floats per patch. Example: 448 x 448 with patch 14, 3
// channels and T 2 expects 1024 patches of 1176 floats.
bool vision_encoder_core::check_pixel_values_shape(const fen::TensorInfo& info) const {
    uint64_t actual[2] = {0, 0};
    int found = 0;
    for (uint64_t d : info.shape) {
        if (d > 1 && found < 2) actual[found++] = d;
    }
    const uint32_t expected_count =
        static_cast<uint32_t>(patch_size ? img_h * img_w / (patch_size * patch_size) : 0);
    const uint32_t expected_length = static_cast<uint32_t>(patch_size * patch_size * img_c * T);
    if (actual[0] == expected_count && actual[1] == expected_length) return true;
    log_vit(fmt::format(
        "Tensor 'pixel_values' shape mismatch! [User Params] img_area={} patch_size={} img_c={} T={} | "
        "[Comparison] num_patches: actual={} expected={} (img_area/patch^2) patch_area: actual={} "
        "expected={} (img_c*T*patch^2)",
        img_h * img_w, patch_size, img_c, T, actual[0], expected_count, actual[1], expected_length));
    return false;
}

// When the buffers were never sized or the image is null, pixel_values keeps its previous
// contents.
void vision_encoder_core::preprocess(const uint8_t* image) {
    if (image_floats == 0 || image == nullptr) return;
    normalise(image);
    stack_and_patchify();
}

void vision_encoder_core::stack_and_patchify() {
    // Each colour plane repeated over the temporal patch, channel-major.
    for (uint64_t c = 0; c < img_c; ++c) {
        for (uint64_t t = 0; t < temporal_patch_size; ++t) {
            // Plane index c * temporal_patch_size + t keeps the copies of one channel adjacent:
            // with 3 channels and T 2 the planes are R, R, G, G, B, B.
            std::memcpy(temporal_stack.data() + (c * temporal_patch_size + t) * image_area,
                        normalised.data() + c * image_area, image_area * sizeof(float));
        }
    }
    // Patches in merge-window order: windows row-major, patches row-major within a window,
    // then plane, pixel row, pixel column within a patch.
    const uint64_t planes = img_c * temporal_patch_size;
    float* dst = pixel_values.data();
    // dst advances by patch_size per copied row and ends exactly at pixel_values' end. For 448 x
    // 448, patch 14, merge 2 and T 2: 256 windows * 4 patches * 6 planes * 196 floats = 1,204,224
    // = 2 * 448 * 448 * 3.
    for (uint64_t y0 = 0; y0 < img_h; y0 += merge_span) {
        for (uint64_t x0 = 0; x0 < img_w; x0 += merge_span) {
            for (uint64_t my = 0; my < merge_size; ++my) {
                for (uint64_t mx = 0; mx < merge_size; ++mx) {
                    const uint64_t top = y0 + my * patch_size;
                    const uint64_t left = x0 + mx * patch_size;
                    for (uint64_t k = 0; k < planes; ++k) {
                        const float* plane = temporal_stack.data() + k * image_area;
                        for (uint64_t r = 0; r < patch_size; ++r) {
                            // Row r of the patch starts at (top + r) * img_w + left in the plane.
                            // The divisibility rule keeps left + patch_size within img_w and top +
                            // r within img_h.
                            std::memcpy(dst, plane + (top + r) * img_w + left, patch_size * sizeof(float));
                            dst += patch_size;
                        }
                    }
                }
            }
        }
    }
}

// Rechecks the geometry and opens the model, then replaces any previous interpreter, model and
// config and builds anew. It ends by checking pixel_values and taking img_pad_size and
// embedding_size from the first output's first two dimensions. loaded is cleared at the start and
// set only by the caller once the tables bind.
bool vision_encoder_core::open_interpreter(const std::string& model_path, uint8_t framework_type, int npu_id,
                                           const std::vector<uint32_t>& core_ids) {
    loaded = false;
    const std::string reason = check_vision_config(
        VisionConfig{img_h, img_w, img_c, T, patch_size, temporal_patch_size, merge_size});
    if (!reason.empty()) {
        log_vit("load: unsupported vision configuration: " + reason);
        return false;
    }
    // If the model cannot be opened, the earlier interpreter, model and config are kept, although
    // loaded is already false.
    fen::Model* model = fen::Model::create_instance(model_path);
    if (model == nullptr) {
        SVR_LOG_ERROR("[VIT] load: cannot open vision model %s", model_path.c_str());
        return false;
    }
    // The runtime may refer to the model and its configuration while the interpreter lives:
    // keep them until the encoder goes.
    if (interpreter) interpreter->destory();
    interpreter.reset();
    delete fennic_model;
    delete fennic_config;
    fennic_model = model;
    fennic_config = fen::Config::create_instance();
    // The SoC id read here decides which NPU binding, if any, is added.
    fill_fennic_config(*fennic_config, framework_type, npu_id, core_ids, read_soc_id());

    interpreter =
        fen::InterpreterBuilder::build_interpretper_from_model_and_config(fennic_model, fennic_config);
    if (!interpreter) {
        log_vit("load: cannot build the interpreter");
        return false;
    }
    if (interpreter->init(nullptr) < 0 || interpreter->load_model(nullptr) < 0) {
        log_vit("load: QNN init/load_model failed");
        return false;
    }

    std::vector<std::vector<fen::TensorInfo>> info;
    if (interpreter->get_input_tensor_info(info) < 0 || info.empty()) {
        log_vit("load: cannot read the model's inputs");
        return false;
    }
    // Only the first input group is kept; input_elements and bind_table look names up in it.
    inputs = info.front();
    bool has_pixel_values = false;
    for (const fen::TensorInfo& t : inputs) {
        if (t.name != "pixel_values") continue;
        has_pixel_values = true;
        if (!check_pixel_values_shape(t)) return false;
    }
    if (!has_pixel_values) {
        log_vit("load: the vision model has no 'pixel_values' input");
        return false;
    }

    if (interpreter->get_output_tensor_info(info) < 0 || info.empty() || info.front().empty()) {
        log_vit("load: the vision model has no outputs");
        return false;
    }
    const fen::TensorInfo& first = info.front().front();
    // A one-dimensional output is refused. For {N, D, ...} the encoder takes N rows of D floats,
    // and further dimensions are not checked.
    if (first.shape.size() < 2 || first.shape[0] == 0 || first.shape[1] == 0) {
        log_vit(fmt::format("load: output '{}' must be rows x floats per row", first.name));
        return false;
    }
    img_pad_size = first.shape[0];
    embedding_size = first.shape[1];
    return true;
}

uint64_t vision_encoder_core::input_elements(const std::string& name) const {
    for (const fen::TensorInfo& t : inputs) {
        if (t.name == name) return element_count(t);
    }
    return 0;
}

// Loads the file first, then requires a model input of that name taking exactly as many floats. A
// missing input and a zero-sized one both read as absent.
bool vision_encoder_core::bind_table(const std::string& input_name, const std::string& path) {
    std::vector<float> table;
    if (!load_bin_data(path, table)) return false;
    const uint64_t expected = input_elements(input_name);
    if (expected == 0) {
        log_vit(fmt::format("load: the vision model has no input '{}'", input_name));
        return false;
    }
    if (table.size() != expected) {
        log_vit(fmt::format("load: {} holds {} floats, input '{}' takes {}", path, table.size(), input_name,
                            expected));
        return false;
    }
    if (interpreter->set_input_tensor(input_name, table.data(), table.size()) < 0) {
        log_vit(fmt::format("load: binding input '{}' failed", input_name));
        return false;
    }
    return true;
}

// Clears data and bytes first, so a failed call leaves no earlier pointer behind. out is only
// checked for null here; the encoders' encode copies into it. On success, data points at output
// tensor 0 and bytes is its size.
bool vision_encoder_core::run(const uint8_t* image, void* out, float*& data, uint64_t& bytes) {
    data = nullptr;
    bytes = 0;
    if (!loaded || !interpreter || image == nullptr || out == nullptr) {
        log_vit("encode: encoder not available, null image data, or null output buffer");
        return false;
    }
    preprocess(image);
    if (interpreter->set_input_tensor("pixel_values", pixel_values.data(), pixel_values.size()) < 0) {
        log_vit("encode: binding 'pixel_values' failed");
        return false;
    }
    if (interpreter->invoke(nullptr) < 0) {
        log_vit("encode: QNN invoke failed");
        return false;
    }
    if (interpreter->get_output_tensor(0, data, bytes) < 0 || data == nullptr || bytes == 0) {
        log_vit("encode: empty output tensor");
        return false;
    }
    return true;
}

}  // namespace zelmot::drovik
