// The vision path of vision-language models: configuration, the two image encoders over fennic, and
// VitEncoder.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fennic.h"
#include "pyrrow.h"

namespace zelmot::drovik {

// Geometry of a vision encoder's input, as read from the model configuration.
struct VisionConfig {
    uint64_t img_h = 0;
    uint64_t img_w = 0;
    uint64_t img_c = 0;
    uint64_t T = 0;
    uint64_t patch_size = 0;
    uint64_t temporal_patch_size = 0;
    uint64_t merge_size = 0;
};

// Files named by a "vlm_model" block, in configuration order.
struct vlm_encoder_paths {
    std::string vision_model;           // "vision_model_path"
    std::string pos_embed_cos;          // "pos_embed_cos_path"
    std::string pos_embed_sin;          // "pos_embed_sin_path"
    std::string vocab_embed;            // "vocab_embed_path" (not used)
    std::string window_attention_mask;  // "window_attention_mask_path"
    std::string full_attention_mask;    // "full_attention_mask_path"
};

// Encoder families of a "vlm_model" block.
enum vit_model_type : int {
    VIT_MODEL_QWEN3 = 0,
    VIT_MODEL_QWEN2_5 = 1,
};

// Reads one family block into out; false (logged) without a numeric "img_h" or with a negative number.
// Throws the JSON library's type error when another present member is not a number.
bool parse_vision_config(const nlohmann::ordered_json& block, VisionConfig& out);

// Reads a "vlm_model" object: family type, file paths and the family's geometry; false (logged) when
// a required member is missing or the type is unsupported. May throw as parse_vision_config does.
bool parse_vlm_encoder_config(const nlohmann::ordered_json& vlm_model, int& type, vlm_encoder_paths& paths,
                              VisionConfig& config);

// Writes one "[VIT]" error line to the server log.
void log_vit(const std::string& text);

// Empty when the encoders can serve this geometry; otherwise why not (3 channels, T equal to the
// temporal patch size, sizes that are multiples of patch x merge, numbers within sane bounds).
std::string check_vision_config(const VisionConfig& config);

// Reads a raw little-endian float32 file into out; false (logged) when it cannot be opened or
// measured, its length is not a multiple of 4, or the read fails.
bool load_bin_data(const std::string& path, std::vector<float>& out);

// fennic framework type of a QNN version text: "236" 108, "248" 110, anything else 109.
uint8_t framework_type_of_qnn_ver(const std::string& qnn_ver);

// Fills an interpreter configuration: device 3, engine 3, the framework type, quantized 1, and on boards
// "676" and "690" one NPU binding record (676: npu_id or 0 when negative, core 0; 690: NPU 0 with
// core_ids, or core 0 when none).
void fill_fennic_config(Quorvi::Fennic::Config& config, uint8_t framework_type, int npu_id,
                        const std::vector<uint32_t>& core_ids, const std::string& soc_id);

// What the two encoder families share: buffers, patch layout, the fennic interpreter and its fixed inputs.
// Not thread-safe: one encode at a time.
class vision_encoder_core {
  public:
    explicit vision_encoder_core(const VisionConfig& config);
    virtual ~vision_encoder_core();
    vision_encoder_core(const vision_encoder_core&) = delete;
    vision_encoder_core& operator=(const vision_encoder_core&) = delete;

    // True when the shape's first two dimensions above 1 are the expected patch count and length (logged
    // otherwise).
    bool check_pixel_values_shape(const Quorvi::Fennic::TensorInfo& info) const;
    // Normalises one RGB8 image of img_h x img_w x img_c bytes and lays it out into pixel_values.
    void preprocess(const uint8_t* image);

    uint64_t get_img_pad_size() const { return img_pad_size; }      // output rows per image; 0 until loaded
    uint64_t get_embedding_size() const { return embedding_size; }  // floats per output row; 0 until loaded
    bool is_loaded() const { return loaded; }
    const std::vector<float>& normalised_image() const { return normalised; }    // planar, after preprocess
    const std::vector<float>& get_pixel_values() const { return pixel_values; }  // patches, after preprocess

  protected:
    // Writes the planar normalised image from the interleaved bytes.
    virtual void normalise(const uint8_t* image) = 0;
    // Validates the geometry, builds and starts the interpreter, checks the inputs, reads the output shape.
    bool open_interpreter(const std::string& model_path, uint8_t framework_type, int npu_id,
                          const std::vector<uint32_t>& core_ids);
    // Loads a table file and binds it to the named input after checking its element count.
    bool bind_table(const std::string& input_name, const std::string& path);
    // Binds pixel_values, runs the model and lends its first output; false (logged) on failure.
    bool run(const uint8_t* image, void* out, float*& data, uint64_t& bytes);

    uint64_t img_h, img_w, img_c, T, patch_size, temporal_patch_size, merge_size;
    uint64_t image_area = 0;
    uint64_t image_floats = 0;
    uint64_t merge_span = 0;
    uint64_t img_pad_size = 0;
    uint64_t embedding_size = 0;
    bool loaded = false;
    std::vector<float> normalised;
    std::vector<float> temporal_stack;
    std::vector<float> pixel_values;
    std::unique_ptr<Quorvi::Fennic::Interpreter> interpreter;
    Quorvi::Fennic::Model* fennic_model = nullptr;    // kept while the interpreter lives
    Quorvi::Fennic::Config* fennic_config = nullptr;  // kept while the interpreter lives

  private:
    void stack_and_patchify();
    uint64_t input_elements(const std::string& name) const;  // 0 when the model has no such input
    std::vector<Quorvi::Fennic::TensorInfo> inputs;
};

// Qwen2.5-VL: CLIP normalisation, rotary tables and two attention masks, centred output rows.
class Qwen2p5VlVisionEncoder : public vision_encoder_core {
  public:
    Qwen2p5VlVisionEncoder(uint64_t img_h, uint64_t img_w, uint64_t img_c, uint64_t T, uint64_t patch_size,
                           uint64_t temporal_patch_size, uint64_t merge_size);
    explicit Qwen2p5VlVisionEncoder(const VisionConfig& config);

    // Opens the model and binds the four fixed inputs; false (logged) on any failure.
    bool load(const std::string& model_path, const std::string& cos_path, const std::string& sin_path,
              const std::string& window_mask_path, const std::string& full_mask_path, uint8_t framework_type,
              int npu_id, const std::vector<uint32_t>& core_ids);
    bool load(const vlm_encoder_paths& paths, uint8_t framework_type, int npu_id,
              const std::vector<uint32_t>& core_ids);
    // Encodes one image; writes at most out_bytes of centred rows to out. False (logged) on failure.
    bool encode(const uint8_t* image, void* out, uint64_t out_bytes);

  protected:
    void normalise(const uint8_t* image) override;
};

// Qwen3-VL: pixels scaled to [-1, 1], rotary tables only, output rows unchanged.
class Qwen3VlVisionEncoder : public vision_encoder_core {
  public:
    Qwen3VlVisionEncoder(uint64_t img_h, uint64_t img_w, uint64_t img_c, uint64_t T, uint64_t patch_size,
                         uint64_t temporal_patch_size, uint64_t merge_size);
    explicit Qwen3VlVisionEncoder(const VisionConfig& config);

    // Opens the model and binds the two rotary tables; false (logged) on any failure.
    bool load(const std::string& model_path, const std::string& cos_path, const std::string& sin_path,
              uint8_t framework_type, int npu_id, const std::vector<uint32_t>& core_ids);
    bool load(const vlm_encoder_paths& paths, uint8_t framework_type, int npu_id,
              const std::vector<uint32_t>& core_ids);
    // Encodes one image; writes at most out_bytes of rows to out. False (logged) on failure.
    bool encode(const uint8_t* image, void* out, uint64_t out_bytes);

  protected:
    void normalise(const uint8_t* image) override;
};

// The server's one entry to the vision path. init/release run while no request can reach the model;
// encode and the token conversion run on the generation worker; img_h/img_w are read by HTTP threads.
class VitEncoder {
  public:
    VitEncoder() = default;
    ~VitEncoder();
    VitEncoder(const VitEncoder&) = delete;
    VitEncoder& operator=(const VitEncoder&) = delete;

    // Builds the family's encoder and, with a context, borrows its token-embedding table. False (logged).
    bool init(int model_type, const VisionConfig& config, const vlm_encoder_paths& paths,
              const std::string& qnn_ver, zelmot::pyrrow::ContextImpl* context, int npu_id,
              const std::vector<uint32_t>& core_ids);
    // Encodes one RGB8 image of img_h x img_w x 3 bytes into get_img_pad_size() rows in out. False (logged).
    bool encode(const uint8_t* image, uint64_t image_size, zelmot::pyrrow::Tensor& out);
    // Borrows the SDK's token-embedding table after checking its size. False (logged).
    bool load_vocab_embedding(zelmot::pyrrow::ContextImpl* context);
    // Writes the table row of each id, back to back; stops (false, logged) at the first bad id.
    bool convert_token_ids_to_embedding(const std::vector<int32_t>& ids, void* out, uint64_t out_bytes);
    // Drops the encoder and forgets the table (owned by the SDK).
    void release();

    uint64_t get_img_pad_size() const;            // rows per image; 0 without an encoder
    uint64_t get_embedding_size() const;          // floats per row; 0 without an encoder
    uint64_t get_vocab_size() const;              // rows of the table; 0 without table, encoder or row width
    uint64_t get_img_h() const { return img_h; }  // input height; 0 before init
    uint64_t get_img_w() const { return img_w; }  // input width; 0 before init
    bool is_initialised() const { return initialised; }
    bool has_vocab() const { return vocab_data != nullptr; }

  private:
    int model_type = VIT_MODEL_QWEN3;
    bool initialised = false;
    uint64_t img_h = 0;
    uint64_t img_w = 0;
    const float* vocab_data = nullptr;
    uint64_t vocab_bytes = 0;
    std::unique_ptr<Qwen3VlVisionEncoder> qwen3;
    std::unique_ptr<Qwen2p5VlVisionEncoder> qwen2p5;
};

}  // namespace zelmot::drovik
