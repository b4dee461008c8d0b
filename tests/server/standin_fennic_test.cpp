// Contract of the stand-in fennic runtime that the vision encoders and their tests rely on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fennic.h"
#include "support/temp_dir.h"

namespace standin_fennic_test {

namespace fn = Quorvi::Fennic;

namespace {

// A description file in a private temporary folder, removed at the end.
class model_file {
  public:
    // The temporary stream closes at the end of its statement, so the file is complete before any
    // reader opens it.
    explicit model_file(const std::string& text) {
        dir_ = drovik_test::make_temp_dir("standin_fennic_");
        path_ = dir_ + "/vision.json";
        std::ofstream(path_) << text;
    }
    // The file goes first because rmdir only removes an empty folder.
    ~model_file() {
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

  private:
    std::string dir_, path_;
};

// Two patches of 6 floats per output row, 2 rows of 4 floats; a table and a mask beside the patches.
const char* const SMALL_MODEL = R"(// a tiny vision model
{
  "inputs": [
    {"name": "pixel_values", "shape": [1, 4, 6]},
    {"name": "position_ids_cos", "shape": [4, 2]},
    {"name": "full_attention_mask", "shape": [3]}
  ],
  "outputs": [{"name": "image_embeds", "shape": [2, 4]}]
})";

// This is the configuration init accepts; the config test changes one field at a time from it.
fn::Config good_config() {
    fn::Config c;
    c.device_type = 3;
    c.engine_type = 3;
    c.framework_type = 109;
    c.quantized_model = 1;
    return c;
}

// v[i] = scale * i - 3, so ramp(3) is {-3, -2, -1} and ramp(4, 0.25f) is {-3, -2.75, -2.5, -2.25}.
std::vector<float> ramp(size_t n, float scale = 1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(i) - 3.0f;
    return v;
}

// An interpreter of SMALL_MODEL (or `text`), initialized and loaded.
struct runner {
    // The steps run in order: load the description, build, init, then load_model. ok is set only
    // when all of them succeed, and a null model returns early with it still null. The // line at
    // the top of SMALL_MODEL shows that comment lines are accepted.
    explicit runner(const char* text = SMALL_MODEL, fn::Config config = good_config()) : file(text) {
        model = fn::Model::create_instance(file.path());
        if (model == nullptr) return;
        it = fn::InterpreterBuilder::build_interpretper_from_model_and_config(model, &config);
        ok = it && it->init(nullptr) == 0 && it->load_model(nullptr) == 0;
    }
    // destory runs before the model is deleted. Members are then destroyed in reverse order, so
    // the file is removed last.
    ~runner() {
        if (it) it->destory();
        delete model;
    }
    // The codes are ORed, so all three inputs are bound even when one fails, and any -1 makes the
    // result nonzero.
    int bind_all(const std::vector<float>& pixels, const std::vector<float>& table,
                 const std::vector<float>& mask) {
        int rc = it->set_input_tensor("pixel_values", pixels.data(), pixels.size());
        rc |= it->set_input_tensor("position_ids_cos", table.data(), table.size());
        rc |= it->set_input_tensor("full_attention_mask", mask.data(), mask.size());
        return rc;
    }
    // This copies the lent buffer, dividing bytes by sizeof(float), so 32 bytes give 8 floats. A
    // null buffer, as the empty_output switch produces, yields an empty vector.
    std::vector<float> output() {
        float* data = nullptr;
        uint64_t bytes = 0;
        EXPECT_EQ(it->get_output_tensor(0, data, bytes), 0);
        return data ? std::vector<float>(data, data + bytes / sizeof(float)) : std::vector<float>{};
    }
    std::vector<float> run(const std::vector<float>& pixels, const std::vector<float>& table,
                           const std::vector<float>& mask) {
        EXPECT_EQ(bind_all(pixels, table, mask), 0);
        EXPECT_EQ(it->invoke(nullptr), 0);
        return output();
    }

    // Declared first, so the description exists when the constructor body reads it and is
    // destroyed last.
    model_file file;
    fn::Model* model = nullptr;
    std::unique_ptr<fn::Interpreter> it;
    bool ok = false;
};

}  // namespace

TEST(StandinFennicVersion, DefaultsAndEnvironmentOverrides) {
    unsetenv("FENNIC_STANDIN_ABI_VERSION");
    unsetenv("FENNIC_STANDIN_LIBRARY_VERSION");
    EXPECT_EQ(fn::get_abi_version(), 0x2050000u);
    EXPECT_EQ(fn::get_library_version(), "V2.5.0.284");
    setenv("FENNIC_STANDIN_ABI_VERSION", "0x2060000", 1);
    setenv("FENNIC_STANDIN_LIBRARY_VERSION", "V2.5.0.283", 1);
    EXPECT_EQ(fn::get_abi_version(), 0x2060000u);
    EXPECT_EQ(fn::get_library_version(), "V2.5.0.283");
    unsetenv("FENNIC_STANDIN_ABI_VERSION");
    unsetenv("FENNIC_STANDIN_LIBRARY_VERSION");
}

// The tensors come back as one group holding the entries in file order, with shapes as 64-bit
// numbers. A description without outputs still reports one group, which is empty.
TEST(StandinFennicModel, DescribesItsTensorsInOrder) {
    runner r;
    ASSERT_TRUE(r.ok);
    std::vector<std::vector<fn::TensorInfo>> in, out;
    ASSERT_EQ(r.it->get_input_tensor_info(in), 0);
    ASSERT_EQ(r.it->get_output_tensor_info(out), 0);
    ASSERT_EQ(in.size(), 1u);
    ASSERT_EQ(in[0].size(), 3u);
    EXPECT_EQ(in[0][0].name, "pixel_values");
    EXPECT_EQ(in[0][0].shape, (std::vector<uint64_t>{1, 4, 6}));
    EXPECT_EQ(in[0][2].name, "full_attention_mask");
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 1u);
    EXPECT_EQ(out[0][0].shape, (std::vector<uint64_t>{2, 4}));

    runner none(R"({"inputs": [{"name": "pixel_values", "shape": [4]}]})");
    ASSERT_TRUE(none.ok);
    ASSERT_EQ(none.it->get_output_tensor_info(out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].empty()) << "a model without outputs reports an empty list";
}

// A missing file and each text below give nullptr. The texts cover non-JSON and non-objects,
// absent or empty inputs, an empty name, an empty, zero or negative shape, a duplicate name, a
// 65536 x 65536 shape, outputs not given as an array, a fail switch that is unknown or not a
// boolean, and an unknown top-level key.
TEST(StandinFennicModel, RefusesFilesThatDescribeNoModel) {
    EXPECT_EQ(fn::Model::create_instance("/nonexistent/vision.json"), nullptr);
    const char* bad[] = {
        "not json",
        "[]",
        R"({})",
        R"({"inputs": []})",
        R"({"inputs": [{"name": "", "shape": [4]}]})",
        R"({"inputs": [{"name": "a", "shape": []}]})",
        R"({"inputs": [{"name": "a", "shape": [0]}]})",
        R"({"inputs": [{"name": "a", "shape": [-2]}]})",
        R"({"inputs": [{"name": "a", "shape": [4]}, {"name": "a", "shape": [4]}]})",
        R"({"inputs": [{"name": "a", "shape": [65536, 65536]}]})",
        R"({"inputs": [{"name": "a", "shape": [4]}], "outputs": {"name": "o"}})",
        R"({"inputs": [{"name": "a", "shape": [4]}], "fail": {"invoke": 1}})",
        R"({"inputs": [{"name": "a", "shape": [4]}], "fail": {"explode": true}})",
        R"({"inputs": [{"name": "a", "shape": [4]}], "extra": 1})",
    };
    for (const char* text : bad) {
        model_file f(text);
        EXPECT_EQ(fn::Model::create_instance(f.path()), nullptr) << text;
    }
}

TEST(StandinFennicConfig, InitRefusesAWrongConfiguration) {
    using edit = std::function<void(fn::Config&)>;
    // core_count is taken from the list size, so it agrees unless a case overrides it.
    auto binding = [](uint32_t npu, std::vector<uint32_t> cores) {
        fn::NPU_BINDING_OPTION o;
        o.npu_id = npu;
        o.core_count = static_cast<uint32_t>(cores.size());
        o.core_ids = std::move(cores);
        return o;
    };
    // Framework types 108 to 110 pass, and the neighbours 107 and 111 fail. A binding needs at
    // least one core, a core_count equal to the list size, reserved 0 and its default option_type.
    // npu ids 0 and 2 and core ids up to 3 pass, while 16 fails for either.
    const struct {
        const char* name;
        edit change;
        bool accepted;
    } cases[] = {
        {"as the encoders fill it", [](fn::Config&) {}, true},
        {"framework 108", [](fn::Config& c) { c.framework_type = 108; }, true},
        {"framework 110", [](fn::Config& c) { c.framework_type = 110; }, true},
        {"board 676 binding", [&](fn::Config& c) { c.options.push_back(binding(2, {0})); }, true},
        {"board 690 binding",
         [&](fn::Config& c) {
             c.options.push_back(binding(0, {0, 1, 3}));
         },
         true},
        {"zeroed", [](fn::Config& c) { c = fn::Config(); }, false},
        {"device 2", [](fn::Config& c) { c.device_type = 2; }, false},
        {"engine 4", [](fn::Config& c) { c.engine_type = 4; }, false},
        {"framework 107", [](fn::Config& c) { c.framework_type = 107; }, false},
        {"framework 111", [](fn::Config& c) { c.framework_type = 111; }, false},
        {"not quantized", [](fn::Config& c) { c.quantized_model = 0; }, false},
        {"wrong option type",
         [&](fn::Config& c) {
             c.options.push_back(binding(0, {0}));
             c.options.back().option_type = 131840;
         },
         false},
        {"core count disagrees",
         [&](fn::Config& c) {
             c.options.push_back(binding(0, {0, 1}));
             c.options.back().core_count = 3;
         },
         false},
        {"no cores", [&](fn::Config& c) { c.options.push_back(binding(0, {})); }, false},
        {"npu 16", [&](fn::Config& c) { c.options.push_back(binding(16, {0})); }, false},
        {"core 16", [&](fn::Config& c) { c.options.push_back(binding(0, {16})); }, false},
        {"reserved set",
         [&](fn::Config& c) {
             c.options.push_back(binding(0, {0}));
             c.options.back().reserved = 1;
         },
         false},
    };
    // One model serves every case and is deleted only after the loop.
    model_file f(SMALL_MODEL);
    fn::Model* model = fn::Model::create_instance(f.path());
    ASSERT_NE(model, nullptr);
    for (const auto& c : cases) {
        // The record is allocated through the library and deleted once init has been tried.
        fn::Config* config = fn::Config::create_instance();
        *config = good_config();
        c.change(*config);
        // Building succeeds even for a wrong configuration; the checks happen in init.
        auto it = fn::InterpreterBuilder::build_interpretper_from_model_and_config(model, config);
        ASSERT_NE(it, nullptr) << c.name;
        // The interpreter keeps its own copy: changing the caller's record afterwards changes nothing.
        *config = fn::Config();
        EXPECT_EQ(it->init(nullptr) == 0, c.accepted) << c.name;
        delete config;
    }
    fn::Config config = good_config();
    // A null model or a null config makes building itself return nullptr.
    EXPECT_EQ(fn::InterpreterBuilder::build_interpretper_from_model_and_config(nullptr, &config), nullptr);
    EXPECT_EQ(fn::InterpreterBuilder::build_interpretper_from_model_and_config(model, nullptr), nullptr);
    delete model;
}

// pixel_values takes exactly 1 x 4 x 6 = 24 floats. A count of 23 or 25, a null pointer, or an
// unknown name is refused with -1.
TEST(StandinFennicInterpreter, BindingCopiesAndChecksTheElementCount) {
    runner r;
    ASSERT_TRUE(r.ok);
    std::vector<float> pixels = ramp(24), table = ramp(8), mask = ramp(3);
    EXPECT_EQ(r.it->set_input_tensor("pixel_values", pixels.data(), 23), -1);
    EXPECT_EQ(r.it->set_input_tensor("pixel_values", pixels.data(), 25), -1);
    EXPECT_EQ(r.it->set_input_tensor("pixel_values", nullptr, 24), -1);
    EXPECT_EQ(r.it->set_input_tensor("no_such_input", pixels.data(), 24), -1);

    // Invoke refuses until every declared input is bound.
    EXPECT_EQ(r.it->set_input_tensor("pixel_values", pixels.data(), 24), 0);
    EXPECT_EQ(r.it->set_input_tensor("position_ids_cos", table.data(), 8), 0);
    EXPECT_EQ(r.it->invoke(nullptr), -1);
    float* data = nullptr;
    uint64_t bytes = 0;
    EXPECT_EQ(r.it->get_output_tensor(0, data, bytes), -1) << "no run yet";
    {
        std::vector<float> temporary = mask;
        EXPECT_EQ(r.it->set_input_tensor("full_attention_mask", temporary.data(), 3), 0);
        std::fill(temporary.begin(), temporary.end(), 99.0f);  // the runtime kept a copy
    }
    ASSERT_EQ(r.it->invoke(nullptr), 0);
    const std::vector<float> out = r.output();
    // Output shape [2, 4] gives 8 floats, and only output index 0 exists.
    EXPECT_EQ(out.size(), 8u);
    EXPECT_EQ(r.it->get_output_tensor(1, data, bytes), -1);

    runner fresh;
    ASSERT_TRUE(fresh.ok);
    // A fresh interpreter given the original mask gives the same output. This shows the 99s
    // written above never reached the first run and the refused calls left nothing behind.
    EXPECT_EQ(fresh.run(pixels, table, mask), out);
}

// The 24 pixels form four patches of 6 floats. Output row 0 comes from floats 0-11 and row 1 from
// floats 12-23.
TEST(StandinFennicInterpreter, OutputIsDeterministicAndEveryInputShows) {
    const std::vector<float> pixels = ramp(24, 0.25f), table = ramp(8, 0.5f), mask = ramp(3);
    runner r;
    ASSERT_TRUE(r.ok);
    const std::vector<float> base = r.run(pixels, table, mask);
    ASSERT_EQ(base.size(), 8u);
    EXPECT_EQ(r.run(pixels, table, mask), base) << "same inputs, same output";
    // Each row's mean must stay clear of zero, so centring the rows later has a visible effect.
    for (int row = 0; row < 2; ++row) {
        double mean = 0;
        for (int j = 0; j < 4; ++j) mean += base[row * 4 + j] / 4.0;
        EXPECT_GT(std::fabs(mean), 0.1) << "rows are not centred already: row " << row;
    }

    std::vector<float> swapped = pixels;  // patch order: swap the two patches of the first row
    std::swap_ranges(swapped.begin(), swapped.begin() + 6, swapped.begin() + 6);
    std::vector<float> scaled = pixels;  // normalisation: the same image scaled differently
    for (float& v : scaled) v *= 0.5f;
    std::vector<float> table2 = table;
    table2[5] += 1.0f;
    std::vector<float> mask2 = mask;
    // mask[0] is -3, so it becomes 4.
    mask2[0] = -mask2[0] + 1.0f;
    EXPECT_NE(r.run(swapped, table, mask), base) << "patch order";
    EXPECT_NE(r.run(scaled, table, mask), base) << "pixel values";
    EXPECT_NE(r.run(pixels, table2, mask), base) << "position table";
    EXPECT_NE(r.run(pixels, table, mask2), base) << "mask";

    // Swapping the patches of row 1 changes only row 1.
    std::vector<float> second = pixels;
    // Floats 12-17 and 18-23 are the two patches of row 1, so the first 4 outputs, which form row
    // 0, must stay equal.
    std::swap_ranges(second.begin() + 12, second.begin() + 18, second.begin() + 18);
    const std::vector<float> changed = r.run(second, table, mask);
    EXPECT_EQ(std::vector<float>(changed.begin(), changed.begin() + 4),
              std::vector<float>(base.begin(), base.begin() + 4));
    EXPECT_NE(std::vector<float>(changed.begin() + 4, changed.end()),
              std::vector<float>(base.begin() + 4, base.end()));

    // The lent output is writable (the caller centres it in place) until the next run.
    float* data = nullptr;
    uint64_t bytes = 0;
    // get_output_tensor hands back the same buffer each time, so the write shows in the next copy.
    ASSERT_EQ(r.it->get_output_tensor(0, data, bytes), 0);
    data[0] = 1234.0f;
    EXPECT_EQ(r.output()[0], 1234.0f);
}

TEST(StandinFennicInterpreter, LifecycleOrderAndFailureSwitches) {
    // Rows that do not split the first input evenly are refused at load.
    runner uneven(
        R"({"inputs": [{"name": "p", "shape": [10]}], "outputs": [{"name": "o", "shape": [3, 2]}]})");
    // 10 floats over 3 output rows leaves a remainder of 1.
    EXPECT_FALSE(uneven.ok);

    // Each switch fails its own step and every later one, so a failed init also fails load_model
    // and invoke. empty_output lets invoke succeed but lends a null buffer of 0 bytes.
    const struct {
        const char* fail;
        bool init, load, invoke, empty;
    } cases[] = {
        {"{}", true, true, true, false},
        {R"({"init": true})", false, false, false, false},
        {R"({"load_model": true})", true, false, false, false},
        {R"({"invoke": true})", true, true, false, false},
        {R"({"empty_output": true})", true, true, true, true},
    };
    for (const auto& c : cases) {
        // The fail object is spliced into an otherwise valid description with 4 inputs over 2
        // output rows.
        const std::string text = std::string(R"({"inputs": [{"name": "p", "shape": [4]}],
            "outputs": [{"name": "o", "shape": [2, 2]}], "fail": )") +
                                 c.fail + "}";
        model_file f(text);
        // The model is owned here and declared before the interpreter, so the interpreter is
        // destroyed first.
        std::unique_ptr<fn::Model> model(fn::Model::create_instance(f.path()));
        ASSERT_NE(model, nullptr) << c.fail;
        fn::Config config = good_config();
        auto it = fn::InterpreterBuilder::build_interpretper_from_model_and_config(model.get(), &config);
        ASSERT_NE(it, nullptr);
        const std::vector<float> p = ramp(4);
        // load_model before init fails in every case and does not block the init that follows.
        EXPECT_EQ(it->load_model(nullptr) == 0, false) << "load before init";
        EXPECT_EQ(it->init(nullptr) == 0, c.init) << c.fail;
        EXPECT_EQ(it->load_model(nullptr) == 0, c.load) << c.fail;
        // The result is left unchecked; the rows test only the invoke outcome.
        it->set_input_tensor("p", p.data(), p.size());
        EXPECT_EQ(it->invoke(nullptr) == 0, c.invoke) << c.fail;
        float* data = nullptr;
        uint64_t bytes = 0;
        // Output is read only when invoke succeeded; a null buffer with 0 bytes marks the
        // empty_output case.
        if (c.invoke) {
            EXPECT_EQ(it->get_output_tensor(0, data, bytes), 0);
            EXPECT_EQ(data == nullptr && bytes == 0, c.empty) << c.fail;
        }
        // After destory the object still exists, but invoke, binding and output all return -1.
        it->destory();
        EXPECT_EQ(it->invoke(nullptr), -1) << "after destory";
        EXPECT_EQ(it->set_input_tensor("p", p.data(), p.size()), -1);
        EXPECT_EQ(it->get_output_tensor(0, data, bytes), -1);
    }
}

}  // namespace standin_fennic_test
