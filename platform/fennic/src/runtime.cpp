// The stand-in runtime: a vision model file is a small JSON description of its inputs and outputs; a run
// mixes the bound inputs into a deterministic output with one row per group of the first input.
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fennic.h"

namespace Quorvi::Fennic {

// Declared input or output; `elements` is the product of the shape's dimensions, filled in by
// read_decl and never above MAX_ELEMENTS.
struct tensor_decl {
    TensorInfo info;
    uint64_t elements = 0;
};

// Parsed model file, shared between the Model and every interpreter built from it. Each fail_*
// flag makes the matching interpreter call return -1; empty_output makes get_output_tensor succeed
// with null data and zero bytes.
struct Model::description {
    std::vector<tensor_decl> inputs;  // the first one is split into output rows
    std::vector<tensor_decl> outputs;
    bool fail_init = false;
    bool fail_load_model = false;
    bool fail_invoke = false;
    bool empty_output = false;
};

// Per-interpreter state. Holding `desc` by shared_ptr keeps the description alive on its own, and
// `config` is a copy taken when the interpreter is built. load_model sizes `inputs` and `bound` to
// the number of declared inputs, and invoke sizes `outputs` to the number of declared outputs.
struct Interpreter::state {
    std::shared_ptr<const Model::description> desc;
    Config config;
    bool inited = false;
    bool loaded = false;
    bool destroyed = false;
    std::vector<std::vector<float>> inputs;  // copies of the bound data
    std::vector<bool> bound;
    std::vector<std::vector<float>> outputs;
    bool has_run = false;
};

namespace {

using json = nlohmann::json;

constexpr uint64_t MAX_ELEMENTS = 1ull << 28;  // 1 GiB of floats per tensor
constexpr uint32_t MAX_NPU_ID = 15;
constexpr uint32_t MAX_CORE_ID = 15;

// Turns (a, b) into a repeatable float in [-1, 1). The top 24 bits of the mixed value (0 ..
// 2^24-1) are divided by 2^23 and lowered by 1, so a top value of 2^23 gives 0.0 and 2^24-1 gives
// just under 1.
float hash_unit(uint64_t a, uint64_t b) {
    uint64_t z = a * 0x9E3779B97F4A7C15ull + b + 0x2545F4914F6CDD1Dull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<float>(static_cast<double>(z >> 40) / static_cast<double>(1ull << 23) - 1.0);
}

// Dimensions are checked as signed integers first, so 0 and negative sizes fail. Because n and dim
// are each at most 2^28 here, n * dim stays within 2^56 and cannot overflow. For example, shape
// [2, 3, 4] gives 24 elements. `out` is expected to be fresh, since dimensions are appended to its
// shape.
bool read_decl(const json& j, tensor_decl& out) {
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string() || !j.contains("shape") ||
        !j["shape"].is_array() || j["shape"].empty())
        return false;
    out.info.name = j["name"].get<std::string>();
    if (out.info.name.empty()) return false;
    uint64_t n = 1;
    for (const json& d : j["shape"]) {
        if (!d.is_number_integer() || d.get<int64_t>() < 1) return false;
        const uint64_t dim = d.get<uint64_t>();
        if (dim > MAX_ELEMENTS || n * dim > MAX_ELEMENTS) return false;
        n *= dim;
        out.info.shape.push_back(dim);
    }
    out.elements = n;
    return true;
}

// A missing key passes only when the list is optional. A duplicate name or a bad entry rejects the
// whole list, and a required list must end up non-empty, so an empty "inputs" array fails while an
// empty "outputs" array is allowed.
bool read_list(const json& doc, const char* key, bool required, std::vector<tensor_decl>& out) {
    if (!doc.contains(key)) return !required;
    if (!doc[key].is_array()) return false;
    for (const json& j : doc[key]) {
        tensor_decl d;
        if (!read_decl(j, d)) return false;
        for (const tensor_decl& seen : out)
            if (seen.info.name == d.info.name) return false;
        out.push_back(std::move(d));
    }
    return !(required && out.empty());
}

// "fail" is optional, but when present it may hold only the four known keys, each with a boolean
// value; anything else rejects the model.
bool read_fail(const json& doc, Model::description& d) {
    if (!doc.contains("fail")) return true;
    const json& f = doc["fail"];
    if (!f.is_object()) return false;
    for (auto it = f.begin(); it != f.end(); ++it) {
        if (!it.value().is_boolean()) return false;
        const bool v = it.value().get<bool>();
        if (it.key() == "init")
            d.fail_init = v;
        else if (it.key() == "load_model")
            d.fail_load_model = v;
        else if (it.key() == "invoke")
            d.fail_invoke = v;
        else if (it.key() == "empty_output")
            d.empty_output = v;
        else
            return false;
    }
    return true;
}

// An empty option list passes. Each option's core_count must match the actual length of core_ids.
bool config_ok(const Config& c) {
    if (c.device_type != 3 || c.engine_type != 3 || c.framework_type < 108 || c.framework_type > 110 ||
        c.quantized_model != 1)
        return false;
    for (const NPU_BINDING_OPTION& o : c.options) {
        if (o.option_type != NPU_BINDING_OPTION_TYPE || o.reserved != 0 || o.npu_id > MAX_NPU_ID)
            return false;
        if (o.core_count == 0 || o.core_count != o.core_ids.size()) return false;
        for (uint32_t core : o.core_ids)
            if (core > MAX_CORE_ID) return false;
    }
    return true;
}

// Weighted sum of `chunk` (one row's share of an input): any change of a value or of its place shows.
double chunk_mix(const float* chunk, uint64_t n, uint64_t salt) {
    double s = 0;
    for (uint64_t i = 0; i < n; ++i) s += static_cast<double>(chunk[i]) * hash_unit(salt, i);
    return s;
}

// Output row r, column j: eight weighted moments of row r's group of the first input, one weighted sum per
// further input (its r-th chunk when it splits evenly into rows, else all of it), and an offset that
// keeps the rows away from zero mean.
void compute_output(const Interpreter::state& s, uint64_t salt, std::vector<float>& out, uint64_t rows,
                    uint64_t width) {
    // Every output row gets terms.size() = 8 + (number of inputs - 1) terms. As an example, a
    // first input of 12 floats with 3 rows gives group 4, so row 1 mixes elements 4..7. The
    // division is exact because load_model rejects row counts that do not divide the first input.
    constexpr uint64_t MOMENTS = 8;
    const std::vector<float>& primary = s.inputs[0];
    const uint64_t group = primary.size() / rows;
    out.assign(rows * width, 0.0f);
    std::vector<double> terms;
    for (uint64_t r = 0; r < rows; ++r) {
        terms.clear();
        for (uint64_t t = 0; t < MOMENTS; ++t)
            terms.push_back(chunk_mix(primary.data() + r * group, group, 1000 + t));
        for (size_t k = 1; k < s.inputs.size(); ++k) {
            const std::vector<float>& in = s.inputs[k];
            // A further input of 6 floats over 3 rows splits, and row r uses elements [2r, 2r+2).
            // One of 5 floats does not split, so every row mixes all 5.
            const bool split = in.size() % rows == 0 && in.size() >= rows;
            const uint64_t n = split ? in.size() / rows : in.size();
            terms.push_back(chunk_mix(in.data() + (split ? r * n : 0), n, 2000 + k));
        }
        for (uint64_t j = 0; j < width; ++j) {
            // The base value depends only on the position, for example row 0, column 2 starts at
            // 0.52. The salt, taken from the output's index, makes two outputs of the same shape
            // differ.
            double v = 0.5 * static_cast<double>(r + 1) + 0.01 * static_cast<double>(j);
            for (size_t t = 0; t < terms.size(); ++t) v += terms[t] * hash_unit(salt * 7919 + t, j) / 64.0;
            out[r * width + j] = static_cast<float>(v);
        }
    }
}

}  // namespace

Model* Model::create_instance(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream ss;
    ss << in.rdbuf();
    // Parsing is done without exceptions and with comments allowed; malformed text comes back
    // discarded, and create_instance returns null.
    json doc = json::parse(ss.str(), nullptr, false, true);
    if (doc.is_discarded() || !doc.is_object()) return nullptr;
    auto d = std::make_shared<description>();
    if (!read_list(doc, "inputs", true, d->inputs) || !read_list(doc, "outputs", false, d->outputs) ||
        !read_fail(doc, *d))
        return nullptr;
    // Unknown top-level keys are checked only after the lists and "fail" have parsed. Any one of
    // them rejects the file.
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it.key() != "inputs" && it.key() != "outputs" && it.key() != "fail") return nullptr;
    // Nothing frees this Model; interpreters keep the description through their own shared_ptr.
    auto* m = new Model();
    m->desc = std::move(d);
    return m;
}

Config* Config::create_instance() { return new Config(); }

std::unique_ptr<Interpreter> InterpreterBuilder::build_interpretper_from_model_and_config(Model* model,
                                                                                          Config* config) {
    // The configuration is copied, so changes the caller makes to it afterwards do not reach this
    // interpreter.
    if (model == nullptr || config == nullptr || !model->desc) return nullptr;
    std::unique_ptr<Interpreter> it(new Interpreter());
    it->st_ = std::make_unique<Interpreter::state>();
    it->st_->desc = model->desc;
    it->st_->config = *config;
    return it;
}

int Interpreter::init(void* reserved) {
    if (!st_ || st_->destroyed || reserved != nullptr || st_->desc->fail_init || !config_ok(st_->config))
        return -1;
    st_->inited = true;
    return 0;
}

int Interpreter::load_model(void* reserved) {
    if (!st_ || st_->destroyed || !st_->inited || reserved != nullptr || st_->desc->fail_load_model)
        return -1;
    // inputs[0] always exists because "inputs" is required to be non-empty. shape[0] is at least
    // 1, so the modulo never divides by zero.
    const uint64_t first = st_->desc->inputs[0].elements;
    for (const tensor_decl& o : st_->desc->outputs)
        if (first % o.info.shape[0] != 0) return -1;  // rows must split the first input evenly
    // Calling load_model again discards every bound input, so set_input_tensor has to be repeated
    // before invoke.
    st_->inputs.assign(st_->desc->inputs.size(), {});
    st_->bound.assign(st_->desc->inputs.size(), false);
    st_->loaded = true;
    return 0;
}

int Interpreter::get_input_tensor_info(std::vector<std::vector<TensorInfo>>& info) {
    // `info` is emptied even when the call fails.
    info.clear();
    if (!st_ || st_->destroyed) return -1;
    info.emplace_back();
    for (const tensor_decl& d : st_->desc->inputs) info.back().push_back(d.info);
    return 0;
}

int Interpreter::get_output_tensor_info(std::vector<std::vector<TensorInfo>>& info) {
    info.clear();
    if (!st_ || st_->destroyed) return -1;
    info.emplace_back();
    for (const tensor_decl& d : st_->desc->outputs) info.back().push_back(d.info);
    return 0;
}

int Interpreter::set_input_tensor(const std::string& name, const float* data, uint64_t element_count) {
    // Binding requires load_model to have run. Binding the same name again replaces the earlier
    // copy.
    if (!st_ || !st_->loaded || st_->destroyed || data == nullptr) return -1;
    for (size_t i = 0; i < st_->desc->inputs.size(); ++i) {
        if (st_->desc->inputs[i].info.name != name) continue;
        if (element_count != st_->desc->inputs[i].elements) return -1;
        st_->inputs[i].assign(data, data + element_count);
        st_->bound[i] = true;
        return 0;
    }
    return -1;
}

int Interpreter::invoke(void* reserved) {
    if (!st_ || !st_->loaded || st_->destroyed || reserved != nullptr || st_->desc->fail_invoke) return -1;
    // Every declared input must be bound. A model with no outputs still runs, but any later
    // get_output_tensor call then returns -1.
    for (bool b : st_->bound)
        if (!b) return -1;
    st_->outputs.resize(st_->desc->outputs.size());
    for (size_t o = 0; o < st_->desc->outputs.size(); ++o) {
        const TensorInfo& info = st_->desc->outputs[o].info;
        const uint64_t rows = info.shape[0];
        // rows * width equals the output's element count exactly, because `elements` is the
        // product of the whole shape.
        compute_output(*st_, o, st_->outputs[o], rows, st_->desc->outputs[o].elements / rows);
    }
    st_->has_run = true;
    return 0;
}

int Interpreter::get_output_tensor(uint32_t index, float*& data, uint64_t& bytes) {
    // Both out-parameters are cleared first, so every failure leaves them null and zero.
    data = nullptr;
    bytes = 0;
    if (!st_ || st_->destroyed || !st_->has_run || index >= st_->outputs.size()) return -1;
    if (st_->desc->empty_output) return 0;
    data = st_->outputs[index].data();
    bytes = st_->outputs[index].size() * sizeof(float);
    return 0;
}

int Interpreter::destory() {
    if (st_) {
        // Once this flag is set, every other call returns -1. Calling destory a second time, or
        // before init, still returns 0.
        st_->destroyed = true;
        st_->inputs.clear();
        st_->outputs.clear();
        st_->loaded = false;
        st_->has_run = false;
    }
    return 0;
}

Interpreter::~Interpreter() = default;

}  // namespace Quorvi::Fennic
