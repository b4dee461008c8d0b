// fennic: the device's neural-network runtime as the vision encoders call it (our stand-in for libfennic.so).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Quorvi::Fennic {

// ABI version of the runtime (0x2050000 for this generation). Thread-safe.
uint32_t get_abi_version();

// Runtime version text: "V" and four dotted numbers, optionally followed by "_" and a suffix. Thread-safe.
std::string get_library_version();

// Name and dimensions of one model input or output.
struct TensorInfo {
    std::string name;
    std::vector<uint64_t> shape;
};

// A vision model file opened by path. Never freed by its users; interpreters copy what they need.
class Model {
  public:
    // Reads the model file; null when it cannot be read or does not describe a model. Thread-safe.
    static Model* create_instance(const std::string& path);

    struct description;                       // parsed model file (runtime-internal)
    std::shared_ptr<const description> desc;  // what create_instance read
};

// Option record type of an NPU binding.
inline constexpr uint32_t NPU_BINDING_OPTION_TYPE = 131841;

// Binds the interpreter to one NPU and a set of its cores.
struct NPU_BINDING_OPTION {
    uint32_t option_type = NPU_BINDING_OPTION_TYPE;  // must be NPU_BINDING_OPTION_TYPE
    uint32_t npu_id = 0;                             // NPU device, 0..15
    uint32_t reserved = 0;                           // must be 0
    uint32_t core_count = 0;                         // entries of core_ids, at least 1
    std::vector<uint32_t> core_ids;                  // cores on that NPU, each 0..15
};

// Interpreter settings, filled by the caller after create_instance. Checked when the interpreter
// initializes: device_type 3, engine_type 3, framework_type 108..110, quantized_model 1.
struct Config {
    uint8_t device_type = 0;                  // accelerator kind; 3 = NPU
    uint8_t engine_type = 0;                  // execution engine; 3 = QNN
    uint8_t framework_type = 0;               // QNN generation: 108, 109 or 110
    uint32_t quantized_model = 0;             // 1 = the model file holds a quantized model
    std::vector<NPU_BINDING_OPTION> options;  // option records, in order

    // A new zeroed configuration, owned by the caller (never freed by the vision encoders).
    static Config* create_instance();
};

// One model instance ready to run. Not thread-safe: one caller at a time.
class Interpreter {
  public:
    // Checks the configuration the interpreter was built with; 0, or -1 for a wrong one.
    int init(void* reserved);
    // Prepares the model after init; 0 or -1.
    int load_model(void* reserved);
    // Clears `info` and fills it with one list holding every input, in the model's order; 0 or -1.
    int get_input_tensor_info(std::vector<std::vector<TensorInfo>>& info);
    // The same for the outputs; the first output is rows x floats per row.
    int get_output_tensor_info(std::vector<std::vector<TensorInfo>>& info);
    // Copies `element_count` floats into the named input (the caller's buffer is not kept);
    // -1 for an unknown name, a null pointer or a count other than the input's element count.
    int set_input_tensor(const std::string& name, const float* data, uint64_t element_count);
    // Runs the model; -1 before load_model or while an input is still unbound.
    int invoke(void* reserved);
    // Lends output `index` of the last run: float data and its length in bytes, readable and writable
    // until the next invoke; -1 when there is no such output or no run yet.
    int get_output_tensor(uint32_t index, float*& data, uint64_t& bytes);
    // Drops the loaded model and all buffers; the object may then only be deleted. 0.
    int destory();
    ~Interpreter();

    struct state;  // runtime-internal

  private:
    friend class InterpreterBuilder;
    Interpreter() = default;
    std::unique_ptr<state> st_;
};

class InterpreterBuilder {
  public:
    // A new interpreter for the model with a copy of the configuration; null when either is null.
    static std::unique_ptr<Interpreter> build_interpretper_from_model_and_config(Model* model,
                                                                                 Config* config);
};

}  // namespace Quorvi::Fennic
