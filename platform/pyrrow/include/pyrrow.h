// pyrrow: the device's generative-inference SDK as the server calls it (our stand-in for libpyrrow.so.2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelmot::pyrrow {

// ABI version of the library (3 for this SDK generation). Thread-safe.
uint32_t get_abi_version();

// Library version text: "V" and four dotted numbers, optionally followed by "_" and a suffix. Thread-safe.
std::string get_library_version();

// Levels of the SDK's own log file.
enum LogLevel : int {
    LOG_LEVEL_INFO = 0,
    LOG_LEVEL_WARNING = 1,
    LOG_LEVEL_ERROR = 2,
    LOG_LEVEL_FATAL = 3,
};

// Points the SDK's own log at files beginning with `prefix`; returns the path of the file it writes
// (empty when `prefix` is empty, which turns the SDK's file log off). Thread-safe.
std::string set_log_file_prefix(const std::string& prefix);

// Threshold of the SDK's own log; 0 on success, -1 for a level outside 0..3. Thread-safe.
int set_log_level(LogLevel level);

// Three flag bytes handed to the context; their meaning belongs to the SDK (the server passes 1, 0, 1).
struct ContextProperties {
    uint8_t flag0 = 0;
    uint8_t flag1 = 0;
    uint8_t flag2 = 0;
};

// QNN runtime generation the context runs on.
enum BackendType : int {
    BACKEND_TYPE_QNN236 = 1,
    BACKEND_TYPE_QNN240 = 2,
    BACKEND_TYPE_QNN248 = 3,
};

// Opaque engine state of one model context; the run functions take it.
class ContextImpl;

// Frees a buffer handed over in a Tensor.
using TensorDeleter = void (*)(void*);

// A buffer of bytes with at most one owner: the destructor calls `deleter(data)` when both are set.
// Move-only, so exactly one owner ever calls the deleter; a Tensor without a deleter only borrows.
struct Tensor {
    TensorDeleter deleter = nullptr;  // called once on `data` by the owning Tensor; null = borrowed
    void* data = nullptr;             // first byte
    size_t size = 0;                  // length in bytes

    Tensor() = default;
    Tensor(TensorDeleter d, void* p, size_t bytes) : deleter(d), data(p), size(bytes) {}
    Tensor(const Tensor&) = delete;
    Tensor& operator=(const Tensor&) = delete;
    Tensor(Tensor&& other) noexcept;
    Tensor& operator=(Tensor&& other) noexcept;  // frees what this one owned first
    ~Tensor();
};

// One loaded model. Create with create_instance; the engine objects below keep it alive.
class Context {
  public:
    ContextImpl* impl = nullptr;  // first member: the handle the run functions take

    // Reads the model configuration file (JSON, comments allowed) and builds the context; null when the
    // file cannot be read or parsed, its settings are invalid or the backend type is unknown. Thread-safe.
    static std::shared_ptr<Context> create_instance(const std::string& cfg_path,
                                                    const ContextProperties& props, BackendType backend);
    // Prepares the context; `reserved` must be null. 0 on success.
    int initialize(void* reserved);
    // Sets one runtime option; the only key known is "llm_npu-core" with a decimal NPU id. 0 on success.
    int set_config(const std::string& key, const std::string& value);
    // JSON text describing the context: {"status": {"context-size": N, "embedding-size": E}}.
    std::string get_config();

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

  private:
    Context() = default;
};

// Text <-> token ids of a context's model. Owned by the caller (delete it); keeps its context alive.
class Tokenizer {
  public:
    // Null when the context is null or creation fails.
    static Tokenizer* create_instance(std::shared_ptr<Context> ctx, void* reserved);
    int initialize(void* reserved);
    // Clears `ids` and fills it with the ids of `text`. 0 on success.
    int encode(const std::string& text, std::vector<int32_t>& ids);
    // Clears `text` and fills it with the text of `ids`; -1 for an id that is no token.
    int decode(const std::vector<int32_t>& ids, std::string& text);
    ~Tokenizer();

  private:
    explicit Tokenizer(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}
    std::shared_ptr<Context> ctx_;
    bool ready_ = false;
};

// Token generation of a context's model (prefill and decode go through the run functions).
// Owned by the caller (delete it); keeps its context alive.
class Generator {
  public:
    static Generator* create_instance(std::shared_ptr<Context> ctx, void* reserved);
    // Enables the generation run functions on the context. 0 on success.
    int initialize(void* reserved);
    // Disables them again. 0 on success.
    int finalize(void* reserved);
    // Empties the model context (n_past becomes 0). 0 on success.
    int reset(void* reserved);
    // Sampling options "temp", "top-p" (decimal numbers) and "top-k" (integer). 0 on success.
    int set_property(const std::string& name, const std::string& value);
    ~Generator();

  private:
    explicit Generator(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}
    std::shared_ptr<Context> ctx_;
};

// Embedding extraction of a context's model. Owned by the caller (delete it); keeps its context alive.
class EmbeddingExtractor {
  public:
    static EmbeddingExtractor* create_instance(std::shared_ptr<Context> ctx, void* reserved);
    // Enables run_extractor_se on the context. 0 on success.
    int initialize(void* reserved);
    // Disables it again. 0 on success.
    int finalize(void* reserved);
    ~EmbeddingExtractor();

  private:
    explicit EmbeddingExtractor(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}
    std::shared_ptr<Context> ctx_;
};

// Run functions. Each is thread-safe on its context and returns 0 on success unless stated.

// Replaces the model context with the prompt, given either as token ids (`rows` empty) or as embedding
// rows of embedding-size floats (`ids` empty); `text` must be empty. On success `out_ids` holds one id:
// the first generated token. Refused when the generator is not initialized or the input does not fit.
int run_generator_prefill_se(ContextImpl* impl, const std::string& text, const std::vector<int32_t>& ids,
                             const Tensor& rows, std::vector<int32_t>& out_ids);

// Appends `in_ids` (the latest token) to the model context; on success out_ids[0] is the next token.
// Refused when the context is full.
int run_generator_decode_se(ContextImpl* impl, const std::vector<int32_t>& in_ids,
                            std::vector<int32_t>& out_ids);

// True when `token` ends a generation.
bool run_generator_is_eot_or_eos_se(ContextImpl* impl, int32_t token);

// Tokens (or rows) held in the model context; -1 for a null handle.
int run_generator_get_n_past(ContextImpl* impl);

// Writes the embedding of `ids` (embedding-size floats, L2-normalised) into `out.data`. Negative on
// failure: extractor not initialized, no ids, more ids than the context holds, or `out` too small.
int run_extractor_se(ContextImpl* impl, const std::vector<int32_t>& ids, Tensor& out);

// Lends the token-embedding table: one row of embedding-size floats per token id, owned by the SDK and
// valid while the context lives. 0 on success.
int get_embedding_buff_se(ContextImpl* impl, const float*& data, uint64_t& bytes);

}  // namespace zelmot::pyrrow
