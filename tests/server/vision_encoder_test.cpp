// The image encoders and VitEncoder over the fennic stand-in: normalisation, patch order, shape check,
// centring, table loading, refused geometry, interpreter configuration and the token-row table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "common/npu_binding_testing.h"
#include "support/core_fixture.h"
#include "support/vision_fixture.h"
#include "svr/vlm_vit/vlm_vit_utils.h"

namespace vision_encoder_test {

namespace {

using namespace zelmot::drovik;
using nlohmann::ordered_json;
using vision_test::vision_files;
namespace fen = Quorvi::Fennic;

// Fields in the order the parse test compares them: img_h, img_w, img_c, T, patch_size,
// temporal_patch_size, merge_size. 56 / 14 = 4 patches a side gives 16 patches, which merge 2 x 2
// into 4 output rows.
const VisionConfig k56{56, 56, 3, 2, 14, 2, 2};
// The 28x28 geometry is used only for preprocessing, where no model file is needed.
const VisionConfig k28{28, 28, 3, 2, 14, 2, 2};

// The raw output of the stand-in for the given inputs, run outside the encoders.
std::vector<float> raw_output(const std::string& model_path,
                              const std::vector<std::pair<std::string, std::string>>& tables,
                              const std::vector<float>& pixel_values) {
    // The interpreter is built directly, with no encoder in between, so its output is the model's
    // own result before any encoder post-processing.
    std::unique_ptr<fen::Model> model(fen::Model::create_instance(model_path));
    std::unique_ptr<fen::Config> cfg(fen::Config::create_instance());
    // With an empty SoC text no binding record is added, as the FrameworkTypeAndBoardBinding cases
    // show; 109 matches the framework number the tests pass to the encoders' load.
    fill_fennic_config(*cfg, 109, -1, {}, "");
    auto it = fen::InterpreterBuilder::build_interpretper_from_model_and_config(model.get(), cfg.get());
    EXPECT_EQ(it->init(nullptr), 0);
    EXPECT_EQ(it->load_model(nullptr), 0);
    // The tables are bound by input name before pixel_values, mirroring what the qwen2.5 or qwen3
    // encoder loads.
    for (const auto& [name, path] : tables) {
        std::vector<float> t;
        EXPECT_TRUE(load_bin_data(path, t));
        EXPECT_EQ(it->set_input_tensor(name, t.data(), t.size()), 0) << name;
    }
    EXPECT_EQ(it->set_input_tensor("pixel_values", pixel_values.data(), pixel_values.size()), 0);
    EXPECT_EQ(it->invoke(nullptr), 0);
    float* data = nullptr;
    uint64_t bytes = 0;
    EXPECT_EQ(it->get_output_tensor(0, data, bytes), 0);
    // bytes / 4 turns the output's byte count into a float count; the vector copies the data
    // before the interpreter is torn down.
    std::vector<float> out(data, data + bytes / 4);
    it->destory();
    return out;
}

// An image whose channel 0 holds the 14 x 14 grid cell id and channel 1 the place inside the cell.
std::vector<uint8_t> grid_image(uint64_t side) {
    std::vector<uint8_t> img(side * side * 3);
    for (uint64_t y = 0; y < side; ++y) {
        for (uint64_t x = 0; x < side; ++x) {
            uint8_t* px = &img[(y * side + x) * 3];
            // With side 56 there are 4 cells a row, so pixel (y = 20, x = 30) lies in cell 1 * 4 +
            // 2 = 6.
            px[0] = static_cast<uint8_t>((y / 14) * (side / 14) + x / 14);
            // Row times 16 plus column keeps each place in a cell distinct and at most 13 * 16 +
            // 13 = 221, which fits in a byte.
            px[1] = static_cast<uint8_t>((y % 14) * 16 + x % 14);
            // Channel 2 is a constant 200, so its planes can be checked against one value.
            px[2] = 200;
        }
    }
    return img;
}

TEST(VisionPreprocess, NormalisationOfWhiteBlackAndGrey) {
    std::vector<uint8_t> img(28 * 28 * 3, 0);  // pixel 0 white, pixel 1 black, pixel 2 mid grey
    // Pixel 0 occupies bytes 0 to 2 and pixel 2 bytes 6 to 8; pixel 1 stays 0.
    for (int c = 0; c < 3; ++c) img[c] = 255, img[6 + c] = 127;
    // qwen2.5 scales bytes to 0..1, subtracts these per-channel means and divides by these
    // deviations. The planes are channel-major, so channel c of pixel i sits at c * area + i.
    const double mean[3] = {0.48145466, 0.4578275, 0.40821073};
    const double stdv[3] = {0.26862954, 0.26130258, 0.27577711};
    const uint64_t area = 28 * 28;

    Qwen2p5VlVisionEncoder q25(k28);
    q25.preprocess(img.data());
    Qwen3VlVisionEncoder q3(k28);
    q3.preprocess(img.data());
    for (int c = 0; c < 3; ++c) {
        const auto& n = q25.normalised_image();
        EXPECT_FLOAT_EQ(n[c * area + 0], float((1.0 - mean[c]) / stdv[c])) << c;
        EXPECT_FLOAT_EQ(n[c * area + 1], float(-mean[c] / stdv[c])) << c;
        EXPECT_FLOAT_EQ(n[c * area + 2], float((127 / 255.0 - mean[c]) / stdv[c])) << c;
        const auto& m = q3.normalised_image();
        // qwen3 maps byte v to v / 127.5 - 1, so 255 gives 1, 0 gives -1 and 127 gives about
        // -0.0039.
        EXPECT_EQ(m[c * area + 0], 1.0f);
        EXPECT_EQ(m[c * area + 1], -1.0f);
        EXPECT_EQ(m[c * area + 2], -0.0039215684f);
    }
}

TEST(VisionPreprocess, PatchesFollowMergeWindowOrder) {
    Qwen3VlVisionEncoder enc(k56);
    const std::vector<uint8_t> img = grid_image(56);
    enc.preprocess(img.data());
    const std::vector<float>& pv = enc.get_pixel_values();
    // 16 patches of 1176 floats each: 3 channels x 2 temporal copies x 14 x 14 = 1176.
    ASSERT_EQ(pv.size(), 16u * 1176u);
    // byte_of inverts the qwen3 scaling and returns the original byte, which makes the grid ids
    // readable again.
    auto byte_of = [](float v) { return int(std::lround((v + 1.0f) * 127.5f)); };

    for (uint64_t p = 0; p < 16; ++p) {
        // Windows of 2 x 2 patches row-major, patches row-major inside a window.
        const uint64_t window = p / 4, inner = p % 4;
        // Window w sits at row w / 2, column w % 2 of a 2 x 2 window grid, and inner patch i adds
        // row i / 2, column i % 2. For p = 6: window 1, inner 2 gives cell row 1, column 2, so
        // cell 1 * 4 + 2 = 6.
        const int cell = int((window / 2 * 2 + inner / 2) * 4 + window % 2 * 2 + inner % 2);
        const float* patch = pv.data() + p * 1176;
        // Six planes of 196 floats: planes 0-1 are channel 0, 2-3 channel 1 and 4-5 channel 2,
        // each channel written once for each temporal position.
        for (uint64_t plane = 0; plane < 6; ++plane) {
            const float* pl = patch + plane * 196;
            for (uint64_t r = 0; r < 14; ++r) {
                for (uint64_t q = 0; q < 14; ++q) {
                    const int v = byte_of(pl[r * 14 + q]);
                    const int expected = plane / 2 == 0 ? cell : plane / 2 == 1 ? int(r * 16 + q) : 200;
                    ASSERT_EQ(v, expected) << "patch " << p;
                }
            }
        }
        // Both temporal copies of a plane are the same.
        EXPECT_EQ(std::memcmp(patch, patch + 196, 196 * sizeof(float)), 0);
    }
    // The first window's patches start at (0,0), (0,14), (14,0), (14,14): cells 0, 1, 4, 5.
    EXPECT_EQ(byte_of(pv[0 * 1176]), 0);
    EXPECT_EQ(byte_of(pv[1 * 1176]), 1);
    EXPECT_EQ(byte_of(pv[2 * 1176]), 4);
    EXPECT_EQ(byte_of(pv[3 * 1176]), 5);
}

// The cases accept dimensions of 1 placed around [16, 1176], and refuse a wrong patch count, a
// wrong patch size, swapped dimensions and a single dimension.
TEST(VisionPreprocess, PixelValuesShapeCheck) {
    core_test::log_reader log;
    Qwen2p5VlVisionEncoder enc(k56);
    const struct {
        std::vector<uint64_t> shape;
        bool ok;
    } cases[] = {
        {{16, 1176}, true},  {{1, 16, 1176}, true}, {{16, 1, 1176}, true}, {{16, 588}, false},
        {{32, 1176}, false}, {{1176, 16}, false},   {{16}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(enc.check_pixel_values_shape({"pixel_values", c.shape}), c.ok)
            << ::testing::PrintToString(c.shape);
    }
    // The logged message comes from the [16, 588] case: img_area 3136 = 56 * 56 gives 3136 / 196 =
    // 16 patches, which match, but 588 is half the 3 * 2 * 196 = 1176 floats a patch needs.
    EXPECT_NE(
        log.since_mark().find("[VIT] Tensor 'pixel_values' shape mismatch! [User Params] img_area=3136 "
                              "patch_size=14 img_c=3 T=2 | [Comparison] num_patches: actual=16 expected=16 "
                              "(img_area/patch^2) patch_area: actual=588 expected=1176 (img_c*T*patch^2)"),
        std::string::npos);
}

TEST(VisionEncode, RowsAreCentredForQwen25AndUnchangedForQwen3) {
    for (const std::string type : {"qwen2.5", "qwen3"}) {
        vision_files files;
        const ordered_json block = files.vlm_model(type, 8);
        std::vector<std::pair<std::string, std::string>> tables = {
            {"position_ids_cos", block["pos_embed_cos_path"]},
            {"position_ids_sin", block["pos_embed_sin_path"]}};
        const std::vector<uint8_t> img = grid_image(56);
        // out is filled with 99 first, so any row the encoder failed to write would stand out.
        std::vector<float> out(4 * 8, 99.0f);
        std::vector<float> pixel_values;
        if (type == "qwen2.5") {
            // Only qwen2.5 takes the two attention masks, so the raw run needs them as extra
            // inputs.
            tables.push_back({"window_attention_mask", block["window_attention_mask_path"]});
            tables.push_back({"full_attention_mask", block["full_attention_mask_path"]});
            Qwen2p5VlVisionEncoder enc(k56);
            ASSERT_TRUE(enc.load(block["vision_model_path"], block["pos_embed_cos_path"],
                                 block["pos_embed_sin_path"], block["window_attention_mask_path"],
                                 block["full_attention_mask_path"], 109, -1, {}));
            EXPECT_EQ(enc.get_img_pad_size(), 4u);
            EXPECT_EQ(enc.get_embedding_size(), 8u);
            // The last argument is the buffer size in bytes: 32 floats, 128 bytes.
            ASSERT_TRUE(enc.encode(img.data(), out.data(), out.size() * 4));
            pixel_values = enc.get_pixel_values();
        } else {
            Qwen3VlVisionEncoder enc(k56);
            ASSERT_TRUE(enc.load(block["vision_model_path"], block["pos_embed_cos_path"],
                                 block["pos_embed_sin_path"], 109, -1, {}));
            ASSERT_TRUE(enc.encode(img.data(), out.data(), out.size() * 4));
            pixel_values = enc.get_pixel_values();
        }
        // The raw run is fed the encoder's own pixel values, so any difference comes only from
        // what the encoder does to the output.
        const std::vector<float> raw = raw_output(block["vision_model_path"], tables, pixel_values);
        ASSERT_EQ(raw.size(), out.size());
        for (int r = 0; r < 4; ++r) {
            double mean = 0;
            for (int j = 0; j < 8; ++j) mean += raw[r * 8 + j];
            mean /= 8;
            // If a raw row's mean were near zero, centred and uncentred output would look alike,
            // so each raw mean must exceed 0.1.
            ASSERT_GT(std::fabs(mean), 0.1) << "the raw rows must not be centred already";
            for (int j = 0; j < 8; ++j) {
                // qwen2.5 subtracts each row's mean from its floats; qwen3 output passes through
                // unchanged.
                const float want = type == "qwen2.5" ? float(raw[r * 8 + j] - mean) : raw[r * 8 + j];
                EXPECT_FLOAT_EQ(out[r * 8 + j], want) << type << " row " << r;
            }
        }
    }
}

TEST(VisionEncode, OutputIsClippedToTheCallerBuffer) {
    vision_files files;
    const ordered_json block = files.vlm_model("qwen3", 8);
    Qwen3VlVisionEncoder enc(k56);
    ASSERT_TRUE(enc.load(block["vision_model_path"], block["pos_embed_cos_path"], block["pos_embed_sin_path"],
                         109, -1, {}));
    std::vector<float> out(40, 7.0f);
    const std::vector<uint8_t> img(56 * 56 * 3, 30);
    // A budget of 32 bytes holds one 8-float row; the 7.0 fill left beyond it shows the other
    // three rows were dropped rather than written past the budget.
    ASSERT_TRUE(enc.encode(img.data(), out.data(), 8 * 4));  // room for one row only
    for (size_t i = 8; i < out.size(); ++i) ASSERT_EQ(out[i], 7.0f);
    // A null image or a null output buffer makes encode return false.
    EXPECT_FALSE(enc.encode(nullptr, out.data(), out.size() * 4));
    EXPECT_FALSE(enc.encode(img.data(), nullptr, 0));
}

TEST(VisionTables, LoadBinData) {
    core_test::log_reader log;
    vision_files files;
    // out starts with two values, so the check below shows load_bin_data replaces the content
    // instead of appending to it.
    std::vector<float> out = {1, 2};
    // The expected values show the fixture table of 3 floats, starting at 1.0 and rising by 0.001.
    EXPECT_TRUE(load_bin_data(files.table("t.raw", 3, 1.0f), out));
    EXPECT_EQ(out, (std::vector<float>{1.0f, 1.001f, 1.002f}));

    EXPECT_FALSE(load_bin_data(files.path("absent.raw"), out));
    EXPECT_NE(log.since_mark().find("[VIT] load_bin_data: cannot open " + files.path("absent.raw")),
              std::string::npos);
    // 10 bytes are two floats and two spare bytes, so the file is refused.
    EXPECT_FALSE(load_bin_data(files.write("odd.raw", std::string(10, 'x')), out));
    EXPECT_NE(log.since_mark().find("holds 10 bytes, not a whole number of floats"), std::string::npos);
}

// Each case breaks one thing of a working Qwen2.5-VL set and names the line the load must log.
TEST(VisionLoad, RefusedSetsAndGeometry) {
    struct load_case {
        const char* name;
        VisionConfig config;
        std::function<void(vision_files&, ordered_json&)> spoil;
        std::vector<std::string> lines;
    };
    // Geometry cases keep the working files and break only the VisionConfig passed to the encoder.
    const auto nothing = [](vision_files&, ordered_json&) {};
    const std::vector<load_case> cases = {
        {"missing mask",
         k56,
         [](vision_files& f, ordered_json& b) { b["full_attention_mask_path"] = f.path("gone.raw"); },
         {"[VIT] load_bin_data: cannot open ", "gone.raw", "[VIT] load: failed to load weight files"}},
        {"table of the wrong size",
         k56,
         [](vision_files& f, ordered_json& b) { b["pos_embed_sin_path"] = f.table("s.raw", 63); },
         {"holds 63 floats, input 'position_ids_sin' takes 64", "[VIT] load: failed to load weight files"}},
        {"odd table length",
         k56,
         [](vision_files& f, ordered_json& b) { b["pos_embed_cos_path"] = f.write("c.raw", "12345"); },
         {"not a whole number of floats", "[VIT] load: failed to load weight files"}},
        {"missing model file",
         k56,
         [](vision_files& f, ordered_json& b) { b["vision_model_path"] = f.path("none.json"); },
         {"[VIT] load: cannot open vision model "}},
        {"init fails",
         k56,
         [](vision_files& f, ordered_json& b) {
             b["vision_model_path"] = f.model("v2.json", 16, 1176, {}, 0, 4, 8, {{"init", true}});
         },
         {"[VIT] load: QNN init/load_model failed"}},
        {"wrong pixel_values shape",
         k56,
         [](vision_files& f, ordered_json& b) {
             // pixel_values is declared 16 x 588, half of the 1176 floats a patch needs for three
             // channels and two temporal copies.
             b["vision_model_path"] = f.model("v3.json", 16, 588, {}, 0, 4, 8);
         },
         {"Tensor 'pixel_values' shape mismatch!"}},
        {"no outputs",
         k56,
         [](vision_files& f, ordered_json& b) {
             // Model files written by hand describe inputs and outputs as JSON, so each case can
             // drop or reshape one entry.
             b["vision_model_path"] =
                 f.write("v4.json", R"({"inputs":[{"name":"pixel_values","shape":[16,1176]}],"outputs":[]})");
         },
         {"[VIT] load: the vision model has no outputs"}},
        {"one-dimensional output",
         k56,
         [](vision_files& f, ordered_json& b) {
             // An output of shape [16] has no per-row width, so it cannot give rows of floats.
             b["vision_model_path"] = f.write(
                 "v5.json",
                 R"({"inputs":[{"name":"pixel_values","shape":[16,1176]}],"outputs":[{"name":"o","shape":[16]}]})");
         },
         {"must be rows x floats per row"}},
        {"no pixel_values input",
         k56,
         [](vision_files& f, ordered_json& b) {
             // The only input is named "pixels", so no "pixel_values" input can be found.
             b["vision_model_path"] = f.write(
                 "v6.json",
                 R"({"inputs":[{"name":"pixels","shape":[16,1176]}],"outputs":[{"name":"o","shape":[4,8]}]})");
         },
         {"no 'pixel_values' input"}},
        {"four channels",
         VisionConfig{56, 56, 4, 2, 14, 2, 2},
         nothing,
         {"unsupported vision configuration: img_c must be 3"}},
        {"T differs",
         VisionConfig{56, 56, 3, 1, 14, 2, 2},
         nothing,
         {"T (1) must equal temporal_patch_size (2)"}},
        {"not a multiple of the merge span",
         VisionConfig{50, 56, 3, 2, 14, 2, 2},
         nothing,
         {"must be multiples of patch_size * merge_size (28)"}},
        {"zero patch", VisionConfig{56, 56, 3, 2, 0, 2, 2}, nothing, {"patch_size must be 1..1024, got 0"}},
        {"absurd size",
         VisionConfig{1ull << 40, 56, 3, 2, 14, 2, 2},
         nothing,
         {"img_h and img_w must be 1..4096"}},
    };
    // The merge span is patch_size * merge_size = 14 * 2 = 28, so img_h 50 is refused while 56 = 2
    // * 28 passes; an img_h of 2^40 breaks the 1..4096 range.
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.name);
        vision_files files;
        ordered_json block = files.vlm_model("qwen2.5", 8);
        c.spoil(files, block);
        core_test::log_reader log;
        Qwen2p5VlVisionEncoder enc(c.config);
        EXPECT_FALSE(enc.load(block["vision_model_path"], block["pos_embed_cos_path"],
                              block["pos_embed_sin_path"], block["window_attention_mask_path"],
                              block["full_attention_mask_path"], 109, -1, {}));
        // A failed load must leave the encoder marked as not loaded.
        EXPECT_FALSE(enc.is_loaded());
        const std::string text = log.since_mark();
        size_t at = 0;
        for (const std::string& line : c.lines) {
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\n" << text;
        }
        // After a failed load, encode must refuse rather than run on a half-built encoder.
        std::vector<uint8_t> img(56 * 56 * 3, 1);
        std::vector<float> out(32);
        EXPECT_FALSE(enc.encode(img.data(), out.data(), out.size() * 4));
    }
}

TEST(VisionLoad, Qwen3IgnoresMaskPaths) {
    vision_files files;
    ordered_json block = files.vlm_model("qwen3", 8);
    // The last two paths name files that do not exist; qwen3 loads anyway, so it never opens them.
    vlm_encoder_paths paths{block["vision_model_path"],  block["pos_embed_cos_path"],
                            block["pos_embed_sin_path"], "",
                            files.path("no-window.raw"), files.path("no-full.raw")};
    Qwen3VlVisionEncoder enc(k56);
    // Framework 110 here and 108 on the reload show that either number works with the same files.
    EXPECT_TRUE(enc.load(paths, 110, -1, {}));
    // A second load replaces the interpreter; the encoder keeps working.
    EXPECT_TRUE(enc.load(paths, 108, -1, {}));
    std::vector<float> out(32);
    const std::vector<uint8_t> img(56 * 56 * 3, 77);
    EXPECT_TRUE(enc.encode(img.data(), out.data(), out.size() * 4));
}

TEST(VisionConfigRecords, FrameworkTypeAndBoardBinding) {
    EXPECT_EQ(framework_type_of_qnn_ver("236"), 108);
    EXPECT_EQ(framework_type_of_qnn_ver("240"), 109);
    EXPECT_EQ(framework_type_of_qnn_ver("248"), 110);
    // An unlisted version, "250", gets 109, the same as "240".
    EXPECT_EQ(framework_type_of_qnn_ver("250"), 109);

    const struct {
        const char* soc;
        int npu_id;
        std::vector<uint32_t> cores;
        bool has_option;
        uint32_t want_npu;
        std::vector<uint32_t> want_cores;
    } cases[] = {
        {"676", -1, {}, true, 0, {0}},        {"676", 1, {2, 3}, true, 1, {0}}, {"690", 5, {}, true, 0, {0}},
        {"690", -1, {1, 3}, true, 0, {1, 3}}, {"519", 1, {1}, false, 0, {}},    {"", 1, {1}, false, 0, {}},
    };
    // In these cases "676" and "690" each add one binding record, while "519" and an empty text
    // add none. On "676" the cores become {0} and npu id 1 is kept; on "690" the npu id becomes 0
    // and the given cores are kept, with an empty list becoming {0}.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("soc ") + c.soc);
        fen::Config cfg;
        fill_fennic_config(cfg, 110, c.npu_id, c.cores, c.soc);
        // Device type, engine type and the quantized flag come out the same for every SoC; only
        // the framework number passes through.
        EXPECT_EQ(cfg.device_type, 3);
        EXPECT_EQ(cfg.engine_type, 3);
        EXPECT_EQ(cfg.framework_type, 110);
        EXPECT_EQ(cfg.quantized_model, 1u);
        ASSERT_EQ(cfg.options.size(), c.has_option ? 1u : 0u);
        if (!c.has_option) continue;
        const fen::NPU_BINDING_OPTION& o = cfg.options[0];
        EXPECT_EQ(o.option_type, 131841u);
        EXPECT_EQ(o.npu_id, c.want_npu);
        EXPECT_EQ(o.reserved, 0u);
        // core_count must match the length of core_ids, and reserved stays 0.
        EXPECT_EQ(o.core_count, c.want_cores.size());
        EXPECT_EQ(o.core_ids, c.want_cores);
    }
}

// The load reads the board itself: on "690" the given core ids reach the runtime, which refuses core 16.
TEST(VisionConfigRecords, LoadBindsOnTheDetectedBoard) {
    vision_files files;
    const std::string soc = files.write("soc_id", "690\n");
    // Load reads the board id from this file; the path is set back to empty at the end of the
    // test.
    set_soc_id_path_for_testing(soc);
    const ordered_json block = files.vlm_model("qwen3", 8);
    Qwen3VlVisionEncoder good(k56);
    EXPECT_TRUE(good.load(block["vision_model_path"], block["pos_embed_cos_path"],
                          block["pos_embed_sin_path"], 108, -1, {1, 3}));
    Qwen3VlVisionEncoder bad(k56);
    EXPECT_FALSE(bad.load(block["vision_model_path"], block["pos_embed_cos_path"],
                          block["pos_embed_sin_path"], 108, -1, {16}));
    files.write("soc_id", "519\n");  // elsewhere no binding record is sent, so the core ids do not matter
    Qwen3VlVisionEncoder other(k56);
    // The file is read again at this load, so the rewritten "519" takes effect and core 16 is
    // never sent.
    EXPECT_TRUE(other.load(block["vision_model_path"], block["pos_embed_cos_path"],
                           block["pos_embed_sin_path"], 108, -1, {16}));
    set_soc_id_path_for_testing("");
}

TEST(VisionConfigParse, VisionBlocks) {
    core_test::log_reader log;
    VisionConfig c;
    // Only img_h is given; img_w comes out equal to it, and the other fields come out as 3, 2, 14,
    // 2 and 2.
    ASSERT_TRUE(parse_vision_config(ordered_json{{"img_h", 448}}, c));
    EXPECT_EQ((std::vector<uint64_t>{c.img_h, c.img_w, c.img_c, c.T, c.patch_size, c.temporal_patch_size,
                                     c.merge_size}),
              (std::vector<uint64_t>{448, 448, 3, 2, 14, 2, 2}));
    // A floating 392.0 and an unsigned 560 are both taken as numbers, and merge_size 1 is allowed.
    ASSERT_TRUE(parse_vision_config(ordered_json{{"img_h", 392.0}, {"img_w", 560u}, {"merge_size", 1}}, c));
    EXPECT_EQ(c.img_h, 392u);
    EXPECT_EQ(c.img_w, 560u);
    EXPECT_EQ(c.merge_size, 1u);

    // An img_h given as text, a block without img_h and an array all give the same
    // missing-or-invalid message.
    for (const ordered_json& bad :
         {ordered_json{{"img_h", "448"}}, ordered_json{{"img_w", 448}}, ordered_json::array()}) {
        log.mark();
        EXPECT_FALSE(parse_vision_config(bad, c)) << bad.dump();
        EXPECT_NE(log.since_mark().find("[VIT] parse_vision_config: missing or invalid 'img_h'"),
                  std::string::npos);
    }
    // A negative img_h or patch_size, and a merge_size of 1e30, make the parse return false.
    EXPECT_FALSE(parse_vision_config(ordered_json{{"img_h", -448}}, c));
    EXPECT_FALSE(parse_vision_config(ordered_json{{"img_h", 448}, {"patch_size", -14}}, c));
    EXPECT_FALSE(parse_vision_config(ordered_json{{"img_h", 448}, {"merge_size", 1e30}}, c));
    // A wrong type on a field other than img_h escapes as a json type_error instead of a false
    // return.
    EXPECT_THROW(parse_vision_config(ordered_json{{"img_h", 448}, {"img_w", "448"}}, c),
                 nlohmann::json::type_error);
    EXPECT_THROW(parse_vision_config(ordered_json{{"img_h", 448}, {"T", true}}, c),
                 nlohmann::json::type_error);
}

TEST(VisionConfigParse, VlmModelBlocks) {
    core_test::log_reader log;
    int type = -1;
    vlm_encoder_paths paths;
    VisionConfig c;
    const ordered_json good = {{"type", "qwen2.5"},
                               {"vision_model_path", "/m/vit.json"},
                               {"pos_embed_cos_path", "/m/cos.raw"},
                               {"full_attention_mask_path", "/m/full.raw"},
                               {"qwen2.5", {{"img_h", 56}}}};
    // The sin path and the window mask are absent from the block, yet the parse succeeds.
    ASSERT_TRUE(parse_vlm_encoder_config(good, type, paths, c));
    EXPECT_EQ(type, VIT_MODEL_QWEN2_5);
    EXPECT_EQ(paths.vision_model, "/m/vit.json");
    EXPECT_EQ(paths.pos_embed_cos, "/m/cos.raw");
    // An absent pos_embed_sin_path comes back as an empty path.
    EXPECT_EQ(paths.pos_embed_sin, "");
    EXPECT_EQ(paths.full_attention_mask, "/m/full.raw");
    // img_w comes from the qwen2.5 block and equals its img_h of 56.
    EXPECT_EQ(c.img_w, 56u);

    const struct {
        ordered_json block;
        std::string line;
    } cases[] = {
        {{{"vision_model_path", "v"}, {"qwen3", {{"img_h", 56}}}},
         "[VIT] parse_vlm_encoder_config: missing or invalid 'type' field in vlm_model"},
        {{{"type", "qwen3"}, {"vision_model_path", 5}, {"qwen3", {{"img_h", 56}}}},
         "[VIT] parse_vlm_encoder_config: missing or invalid 'vision_model_path'"},
        {{{"type", "qwen2"}, {"vision_model_path", "v"}},
         "[VIT] parse_vlm_encoder_config: unsupported vlm_model type 'qwen2'. Only 'qwen2.5' and 'qwen3' are "
         "supported (config version 4)."},
        {{{"type", "qwen3"}, {"vision_model_path", "v"}, {"qwen2.5", {{"img_h", 56}}}},
         "[VIT] parse_vlm_encoder_config: type='qwen3' requires 'qwen3' config block"},
        {{{"type", "qwen2.5"}, {"vision_model_path", "v"}, {"qwen2.5", 1}},
         "[VIT] parse_vlm_encoder_config: type='qwen2.5' requires 'qwen2.5' config block"},
    };
    // Each bad block must return false and log its line: missing type, a non-text model path, an
    // unsupported family, and a family without an object block of its own.
    for (const auto& k : cases) {
        log.mark();
        EXPECT_FALSE(parse_vlm_encoder_config(k.block, type, paths, c)) << k.block.dump();
        EXPECT_NE(log.since_mark().find(k.line), std::string::npos) << k.line;
    }
}

// A stand-in pyrrow context whose token table has rows of `width` floats.
std::shared_ptr<zelmot::pyrrow::Context> pyrrow_context(vision_files& files, int width) {
    // The engine configuration sets only the table's row width, which is what VitEncoder compares
    // against its own rows.
    const ordered_json cfg = {{"backend_type", "genie"}, {"standin", {{"embedding_size", width}}}};
    auto ctx = zelmot::pyrrow::Context::create_instance(files.write("llm.json", cfg.dump()), {1, 0, 1},
                                                        zelmot::pyrrow::BACKEND_TYPE_QNN240);
    // initialize runs only when creation succeeded; the callers assert on the returned pointer.
    if (ctx) {
        EXPECT_EQ(ctx->initialize(nullptr), 0);
    }
    return ctx;
}

TEST(VitEncoderTest, InitEncodeAndTokenRows) {
    core_test::log_reader log;
    vision_files files;
    const ordered_json block = files.vlm_model("qwen2.5", 8);
    int type = -1;
    vlm_encoder_paths paths;
    VisionConfig config;
    ASSERT_TRUE(parse_vlm_encoder_config(block, type, paths, config));
    auto ctx = pyrrow_context(files, 8);
    ASSERT_TRUE(ctx);

    VitEncoder vit;
    // Before init the vocabulary size is 0, and encode refuses with a not-initialized message.
    EXPECT_EQ(vit.get_vocab_size(), 0u);
    std::vector<float> rows(4 * 8);
    // The tensor wraps rows as a 4 x 8 float buffer of 128 bytes.
    zelmot::pyrrow::Tensor out(nullptr, rows.data(), rows.size() * 4);
    const std::vector<uint8_t> img(56 * 56 * 3, 128);
    EXPECT_FALSE(vit.encode(img.data(), img.size(), out));
    EXPECT_NE(log.since_mark().find("[VIT] VitEncoder::encode: encoder not initialized"), std::string::npos);

    ASSERT_TRUE(vit.init(type, config, paths, "240", ctx->impl, -1, {}));
    EXPECT_EQ(vit.get_img_h(), 56u);
    EXPECT_EQ(vit.get_img_pad_size(), 4u);
    EXPECT_EQ(vit.get_embedding_size(), 8u);
    // 151660 entries of 8 floats at 4 bytes each make the logged 4853120 bytes.
    EXPECT_EQ(vit.get_vocab_size(), 151660u);
    EXPECT_NE(
        log.since_mark().find("[VIT] VitEncoder: vocab embedding loaded, 151660 entries, 4853120 bytes"),
        std::string::npos);

    EXPECT_TRUE(vit.encode(img.data(), img.size(), out));
    const struct {
        const uint8_t* image;
        uint64_t size;
        uint64_t out_bytes;
        const char* line;
    } refusals[] = {
        {nullptr, img.size(), rows.size() * 4, "[VIT] VitEncoder::encode: null/empty image data"},
        {img.data(), 0, rows.size() * 4, "[VIT] VitEncoder::encode: null/empty image data"},
        {img.data(), img.size() - 1, rows.size() * 4, "image data too small (need 9408 bytes, got 9407)"},
        {img.data(), img.size(), rows.size() * 4 - 1, "output buffer too small (need 128 bytes, got 127)"},
    };
    // The refusals check a null image, an empty image, 9408 = 56 * 56 * 3 bytes less one, and an
    // output of 128 = 4 * 8 * 4 bytes less one.
    for (const auto& r : refusals) {
        zelmot::pyrrow::Tensor o(nullptr, rows.data(), r.out_bytes);
        log.mark();
        EXPECT_FALSE(vit.encode(r.image, r.size, o)) << r.line;
        EXPECT_NE(log.since_mark().find(r.line), std::string::npos) << r.line;
    }

    // Rows of ids 5 and 7 of the table, then a refusal at -1 after row 5 was written.
    std::vector<float> tok(3 * 8, -9.0f);
    // tok has room for 3 rows, but only 2 ids are given.
    ASSERT_TRUE(vit.convert_token_ids_to_embedding({5, 7}, tok.data(), tok.size() * 4));
    EXPECT_EQ(tok[0], 5.0f);  // the stand-in's row starts with its id
    EXPECT_EQ(tok[8], 7.0f);
    std::fill(tok.begin(), tok.end(), -9.0f);
    log.mark();
    // Ids are converted in order, so row 0 is written before -1 is found and row 1 keeps its -9
    // fill.
    EXPECT_FALSE(vit.convert_token_ids_to_embedding({5, -1}, tok.data(), tok.size() * 4));
    EXPECT_EQ(tok[0], 5.0f);
    EXPECT_EQ(tok[8], -9.0f);
    EXPECT_NE(log.since_mark().find("convert_token_ids_to_embedding: token_id -1 out of range [0, 151660)"),
              std::string::npos);
    // 151660 is one past the last valid id.
    EXPECT_FALSE(vit.convert_token_ids_to_embedding({151660}, tok.data(), tok.size() * 4));
    // Four ids need 128 bytes, but tok holds 3 rows, only 96 bytes.
    EXPECT_FALSE(vit.convert_token_ids_to_embedding({1, 2, 3, 4}, tok.data(), tok.size() * 4));
    // An empty id list succeeds even with no buffer.
    EXPECT_TRUE(vit.convert_token_ids_to_embedding({}, nullptr, 0));

    // release clears both the token table and the image geometry.
    vit.release();
    EXPECT_EQ(vit.get_vocab_size(), 0u);
    EXPECT_EQ(vit.get_img_pad_size(), 0u);
    EXPECT_FALSE(vit.convert_token_ids_to_embedding({5}, tok.data(), tok.size() * 4));
}

TEST(VitEncoderTest, VocabularyOfAnotherRowWidthIsRefused) {
    core_test::log_reader log;
    vision_files files;
    const ordered_json block = files.vlm_model("qwen3", 7);  // encoder rows of 7 floats, table rows of 6
    int type = -1;
    vlm_encoder_paths paths;
    VisionConfig config;
    ASSERT_TRUE(parse_vlm_encoder_config(block, type, paths, config));
    auto ctx = pyrrow_context(files, 6);
    ASSERT_TRUE(ctx);
    VitEncoder vit;
    EXPECT_FALSE(vit.init(type, config, paths, "248", ctx->impl, -1, {}));
    const std::string text = log.since_mark();
    // The width-6 table is 151660 * 6 * 4 = 3639840 bytes, which 28 = 7 * 4 does not divide, so
    // the table is refused.
    EXPECT_NE(text.find("load_vocab_embedding: buffer size (3639840) is not a multiple of embedding_size * "
                        "sizeof(float) (28)"),
              std::string::npos);
    EXPECT_NE(text.find("[VIT] VitEncoder::init: failed to load vocab embedding from pyrrow SDK"),
              std::string::npos);
    // A failed init leaves the encoder uninitialised, with a pad size of 0.
    EXPECT_FALSE(vit.is_initialised());
    EXPECT_EQ(vit.get_img_pad_size(), 0u);

    // Type 7 is logged as an unknown model type.
    EXPECT_FALSE(vit.init(7, config, paths, "248", nullptr, -1, {}));
    EXPECT_NE(log.since_mark().find("[VIT] VitEncoder::init: unknown model type"), std::string::npos);
    EXPECT_TRUE(vit.init(type, config, paths, "248", nullptr, -1, {}));  // no context: no table
    EXPECT_FALSE(vit.has_vocab());
}

}  // namespace

}  // namespace vision_encoder_test
