// Model backend: loads the model through pyrrow and wraps the run functions for the slot phases.
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/svr_config.h"
#include "common/svr_log.h"
#include "svr/svr_context.h"
#include "thread_pool.h"

namespace zelmot::drovik {

namespace pyr = zelmot::pyrrow;
using ordered_json = nlohmann::ordered_json;

namespace {

// Returns false only when the file cannot be opened. Bytes are read unchanged (binary mode) before
// the NUL cut.
bool read_whole_file(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    // The configuration is a C text: anything after a NUL byte is not part of it.
    const auto nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return true;
}

// Builds a rejection that carries only the message; every other field keeps its default.
model_cfg_kind refuse(std::string message) {
    model_cfg_kind out;
    out.message = std::move(message);
    return out;
}

// vlm_model is kept only for VLM results, which pass it on to the vision set-up.
model_cfg_kind accept(int32_t kind, ordered_json vlm_model = {}) {
    model_cfg_kind out;
    out.ok = true;
    out.kind = kind;
    out.vlm_model = std::move(vlm_model);
    return out;
}

bool has_object(const ordered_json& j, const char* key) { return j.contains(key) && j.at(key).is_object(); }

}  // namespace

// Checks run in a fixed order. An object with a "dialog" object is an LLM without any other check.
// Otherwise backend_type must be "genie". Then "model_type" alone decides the kind. Without it, a
// "model" object is required and a "vlm_model" object makes it a VLM. Example:
// {"backend_type":"genie","model":{},"vlm_model":{}} gives a VLM.
model_cfg_kind classify_model_cfg(const ordered_json& cfg, const std::string& cfg_path) {
    if (cfg.is_discarded()) {
        // Such a model would load with no generator at all; refuse it here instead.
        return refuse(fmt::format("cfg-file = {} is not a valid json text", cfg_path));
    }
    // The "dialog" case is tested before backend_type, so such configurations need no backend_type
    // key.
    if (cfg.is_object() && has_object(cfg, "dialog")) return accept(MODEL_KIND_LLM);

    const bool genie = cfg.is_object() && cfg.contains("backend_type") &&
                       cfg.at("backend_type").is_string() &&
                       cfg.at("backend_type").get<std::string>() == "genie";
    if (!genie) {
        return refuse(fmt::format(
            "cfg-file = {} must contain key 'backend_type',  must be json-string, must be equal 'genie'",
            cfg_path));
    }
    // When "model_type" is present, the "model" key is never checked.
    if (cfg.contains("model_type")) {
        if (!cfg.at("model_type").is_string()) {
            return refuse(
                fmt::format("cfg-file = {} contain key 'model_type',  must be json-string", cfg_path));
        }
        const std::string type = cfg.at("model_type").get<std::string>();
        if (type == "llm") return accept(MODEL_KIND_LLM);
        if (type == "vlm") {
            if (!has_object(cfg, "vlm_model")) {
                return refuse(fmt::format(
                    "cfg-file = {} model_type is 'vlm', must contain key 'vlm_model' as json-object",
                    cfg_path));
            }
            return accept(MODEL_KIND_VLM, cfg.at("vlm_model"));
        }
        if (type == "embedding") {
            if (!has_object(cfg, "embedding_model")) {
                return refuse(
                    fmt::format("cfg-file = {} model_type is 'embedding', must contain key 'embedding_model' "
                                "as json-object",
                                cfg_path));
            }
            return accept(MODEL_KIND_EMBEDDING);
        }
        return refuse(fmt::format("cfg-file = {} model_type must be 'llm', 'vlm', or 'embedding', got '{}'",
                                  cfg_path, type));
    }
    // Without "model_type", the kind follows from the keys that are present.
    if (!has_object(cfg, "model")) {
        return refuse(fmt::format("cfg-file = {} must contain key 'model',  must be json-object", cfg_path));
    }
    if (has_object(cfg, "vlm_model")) return accept(MODEL_KIND_VLM, cfg.at("vlm_model"));
    return accept(MODEL_KIND_LLM);
}

// Returns an empty string when the template fits, or the reason it does not. The first registry
// entry with the same cfg_path is used. A model without a prompt_template_type is not checked at
// all.
std::string check_model_template(const std::string& cfg_path, int32_t kind) {
    std::string type;
    for (const auto& [id, model] : get_model_cfg_registry()) {
        if (model.cfg_path == cfg_path) {
            type = model.prompt_template_type;
            break;
        }
    }
    if (type.empty()) return {};
    const auto& kinds = get_prompt_template_kind_registry();
    const auto found = kinds.find(type);
    if (found == kinds.end()) {
        return fmt::format(
            "prompt_template_type '{}' referenced by model cfg '{}' is not defined in "
            "prompt_template_list.",
            type, cfg_path);
    }
    const std::string& template_kind = found->second;
    // Embedding models need an "embedding" template kind; LLM and VLM models need "chat".
    if (kind == MODEL_KIND_EMBEDDING) {
        if (template_kind == "embedding") return {};
        return fmt::format(
            "Model type is 'embedding' but prompt_template_type '{}' is a '{}' template. Embedding "
            "models require an embedding-style template (with classification_token/separator_token "
            "keys).",
            type, template_kind);
    }
    if (template_kind == "chat") return {};
    return fmt::format(
        "Model type is '{}' but prompt_template_type '{}' is an '{}' template. LLM/VLM models require "
        "a chat-style template (with system/user/assistant/beg keys).",
        kind == MODEL_KIND_VLM ? "vlm" : "llm", type, template_kind);
}

// Maps "248"→3, "240"→2 and "236"→1. Any other text returns 2 with `known` set false. `known` may
// be null.
int32_t backend_type_of_qnn_ver(const std::string& qnn_ver, bool* known) {
    int32_t type = 2;
    bool is_known = true;
    if (qnn_ver == "248") {
        type = 3;
    } else if (qnn_ver == "240") {
        type = 2;
    } else if (qnn_ver == "236") {
        type = 1;
    } else {
        is_known = false;
    }
    if (known) *known = is_known;
    return type;
}

// Byte size of rows × row_floats four-byte floats, or nullopt when either count is zero or the
// result overflows uint64 or size_t. Example: 4096 × 2048 = 8,388,608 floats = 33,554,432 bytes.
std::optional<uint64_t> float_buffer_bytes(uint64_t rows, uint64_t row_floats) {
    if (rows == 0 || row_floats == 0) return std::nullopt;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // Dividing first detects overflow before the multiplication can wrap.
    if (rows > max / row_floats) return std::nullopt;
    const uint64_t floats = rows * row_floats;
    // The limit is 4 because each row element is counted as a four-byte float. The size_t check
    // keeps the later cast for malloc from truncating.
    if (floats > max / 4 || floats * 4 > std::numeric_limits<size_t>::max()) return std::nullopt;
    return floats * 4;
}

namespace {

// A heap buffer of `bytes` owned by a Tensor that frees it with free(); empty Tensor when malloc fails.
pyr::Tensor allocate_tensor(uint64_t bytes) {
    // The byte count fits size_t, because float_buffer_bytes has already checked it.
    void* data = std::malloc(static_cast<size_t>(bytes));
    if (data == nullptr) return {};
    return pyr::Tensor(&std::free, data, static_cast<size_t>(bytes));
}

// Copies the "status" object out of the context's JSON configuration. Returns -1 when that text is
// not JSON or the object is missing.
int read_config_status(pyr::Context& context, ordered_json& status) {
    const std::string text = context.get_config();
    // This accept allows no comments, unlike the model configuration checks.
    if (!ordered_json::accept(text)) {
        SVR_LOG_ERROR("[SVR] %s", "pyrrow context config is invalid.");
        return -1;
    }
    const ordered_json config = ordered_json::parse(text);
    if (!config.is_object() || !has_object(config, "status")) {
        SVR_LOG_ERROR("[SVR] %s", "pyrrow context config must contain key 'status',  it must be object.");
        return -1;
    }
    status = config.at("status");
    return 0;
}

// Accepts only integers from 0 to the uint32 maximum. On false, `out` keeps its previous value.
bool read_integer(const ordered_json& status, const char* key, uint32_t& out) {
    if (!status.contains(key) || !status.at(key).is_number_integer()) return false;
    const int64_t value = status.at(key).get<int64_t>();
    if (value < 0 || value > int64_t(std::numeric_limits<uint32_t>::max())) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

// Creates and initializes one engine part of the model context; 0 or -1 (logged with name).
template <typename Part>
int create_part(std::unique_ptr<Part>& part, const std::shared_ptr<pyr::Context>& context, const char* name) {
    // The unique_ptr takes ownership of the raw pointer returned by create_instance, so a failed
    // initialize still frees the part later.
    part.reset(Part::create_instance(context, nullptr));
    if (!part) {
        SVR_LOG_ERROR("[SVR] create pyrrow %s failure", name);
        return -1;
    }
    if (part->initialize(nullptr) != 0) {
        SVR_LOG_ERROR("[SVR] pyrrow %s init failure", name);
        return -1;
    }
    return 0;
}

// The kind of the loaded model and the two flags the HTTP threads read.
void set_model_kind(server_context& context, int32_t kind) {
    context.model_kind = kind;
    context.is_llm_model = kind == MODEL_KIND_LLM;
    // Because the store uses release order, a reader that loads true with acquire also sees the
    // writes made before it.
    context.is_vlm_model.store(kind == MODEL_KIND_VLM, std::memory_order_release);
}

// A run call answers with the next token first: a failed call or an empty answer is an error.
int take_first_token(bool ran, const std::vector<int32_t>& out, const char* what, int32_t& token) {
    // The `what` text names the failing call in both log lines.
    if (!ran) {
        SVR_LOG_ERROR("[SVR] pyrrow %s failure", what);
        return -1;
    }
    if (out.empty()) {
        SVR_LOG_ERROR("[SVR] pyrrow %s failure, no token id out.", what);
        return -1;
    }
    token = out[0];
    return 0;
}

// Prefills either token ids or embedding rows (the other one empty).
int prefill(pyr::Context* context, const std::vector<int32_t>& ids, const pyr::Tensor& rows,
            int32_t& first_token) {
    std::vector<int32_t> out;
    // A null context counts as a failed run and is logged as such.
    const bool ran = context && pyr::run_generator_prefill_se(context->impl, "", ids, rows, out) == 0;
    return take_first_token(ran, out, "prefill", first_token);
}

}  // namespace

// The steps must run in this order: read and classify the configuration, check the template,
// create the context, create the parts, then read the sizes and allocate buffers. The kind flags
// are set only after every step for that kind has succeeded.
int server_context::load_model_cfg(const std::string& cfg_path) {
    std::string text;
    if (!read_whole_file(cfg_path, text)) {
        SVR_LOGF_ERROR("open model-cfg({}) failure", cfg_path);
        return -1;
    }
    // Starting from discarded sends invalid text on to classify_model_cfg, which reports it with
    // the config path.
    ordered_json cfg(ordered_json::value_t::discarded);
    if (ordered_json::accept(text, true)) cfg = ordered_json::parse(text, nullptr, false, true);
    const model_cfg_kind kind = classify_model_cfg(cfg, cfg_path);
    if (!kind.ok) {
        SVR_LOG_ERROR("[SVR] %s", kind.message.c_str());
        return -1;
    }
    const std::string template_problem = check_model_template(cfg_path, kind.kind);
    if (!template_problem.empty()) {
        SVR_LOG_ERROR("[SVR] %s", template_problem.c_str());
        return -1;
    }

    const std::string& qnn_ver = svr_params.cmdline_params.qnn_ver;
    bool known = false;
    // An unknown version still loads, using type 2, the value mapped from "240".
    const int32_t backend = backend_type_of_qnn_ver(qnn_ver, &known);
    if (known) {
        SVR_LOG_INFO("[SVR] pyrrow/fennic QNN version: %s", qnn_ver.c_str());
    } else {
        SVR_LOG_ERROR(
            "[SVR] Invalid --qnn_ver '%s', supported values: 236, 240, 248. Falling back to default: 240",
            qnn_ver.c_str());
    }

    model_context = pyr::Context::create_instance(cfg_path, pyr::ContextProperties{1, 0, 1},
                                                  static_cast<pyr::BackendType>(backend));
    if (!model_context) {
        SVR_LOG_ERROR("[SVR] create pyrrow ctx failure");
        return -1;
    }
    if (model_context->initialize(nullptr) != 0) {
        SVR_LOG_ERROR("[SVR] pyrrow ctx init failure");
        return -1;
    }
    const int32_t npu_id = svr_params.cmdline_params.bind_pyrrow_npu_id;
    // A negative id skips core binding. A failed binding only warns and loading continues.
    if (npu_id >= 0 && model_context->set_config("llm_npu-core", std::to_string(npu_id)) != 0) {
        SVR_LOG_WARN("[SVR] pyrrow bind llm npu core(=%d) failure", npu_id);
    }

    // The tokenizer is always created. Then an embedding model gets the extractor, and every other
    // kind gets the generator.
    if (create_part(tokenizer, model_context, "pyrrow_tokenizer") != 0) return -1;
    if (kind.kind == MODEL_KIND_EMBEDDING) {
        if (create_part(extractor, model_context, "ebedding_extractor") != 0) return -1;
    } else {
        if (create_part(generator, model_context, "llm_generator") != 0) return -1;
    }

    ordered_json status;
    // Sizes are read from the context status only after the parts are initialized.
    if (read_config_status(*model_context, status) != 0) return -1;
    if (!read_integer(status, "context-size", context_size)) {
        SVR_LOG_ERROR("[SVR] %s",
                      "pyrrow context config must contain key 'context-size',  it must be integer.");
        return -1;
    }
    SVR_LOG_INFO("[SVR] context-size = %d", (int)context_size);

    // LLMs need no embedding-size and no row buffer.
    if (kind.kind == MODEL_KIND_LLM) {
        set_model_kind(*this, MODEL_KIND_LLM);
        return 0;
    }

    if (!read_integer(status, "embedding-size", embedding_size)) {
        SVR_LOG_ERROR("[SVR] %s",
                      "pyrrow context config must contain key 'embedding-size',  it must be integer.");
        return -1;
    }
    SVR_LOG_INFO("[SVR] embedding-size = %d", (int)embedding_size);
    // Both the embedding output and the VLM cache hold context_size rows of embedding_size floats.
    // For example, 4096 × 2048 gives 32 MiB.
    const std::optional<uint64_t> bytes = float_buffer_bytes(context_size, embedding_size);
    if (!bytes) {
        SVR_LOG_ERROR("[SVR] buffer size of context-size %u x embedding-size %u is invalid", context_size,
                      embedding_size);
        return -1;
    }

    if (kind.kind == MODEL_KIND_EMBEDDING) {
        embedding_output = allocate_tensor(*bytes);
        if (embedding_output.data == nullptr) {
            SVR_LOG_ERROR("[SVR] alloc ebedding_task_buf cache failure, size %llu (bytes)",
                          (unsigned long long)*bytes);
            return -1;
        }
        SVR_LOG_INFO("[SVR] alloc ebedding_task_buf cache size %llu (bytes)", (unsigned long long)*bytes);
        set_model_kind(*this, MODEL_KIND_EMBEDDING);
        return 0;
    }

    // The VLM cache holds the rows of the whole conversation, up to context_size rows.
    vlm_full_context_embedding = allocate_tensor(*bytes);
    if (vlm_full_context_embedding.data == nullptr) {
        SVR_LOG_ERROR("[SVR] alloc vlm_full_context_embedding cache failure, size %llu (bytes)",
                      (unsigned long long)*bytes);
        return -1;
    }
    SVR_LOG_INFO("[SVR] alloc vlm_full_context_embedding cache size %llu (bytes)",
                 (unsigned long long)*bytes);
    // The vision set-up needs the context and embedding_size read above.
    if (load_vlm_parts(kind.vlm_model) != 0) return -1;
    set_model_kind(*this, MODEL_KIND_VLM);
    return 0;
}

// Releases the vision parts first. A failed finalize does not stop the next one, and the kind
// becomes NONE even when finalizing fails. The parts stay allocated.
int server_context::finalize_model() {
    release_vlm_parts();
    int result = 0;
    if (generator && generator->finalize(nullptr) != 0) {
        SVR_LOG_ERROR("[SVR] pyrrow llm_generator finalize failure.");
        result = -1;
    }
    if (extractor && extractor->finalize(nullptr) != 0) {
        SVR_LOG_ERROR("[SVR] pyrrow ebedding_extractor finalize failure.");
        result = -1;
    }
    set_model_kind(*this, MODEL_KIND_NONE);
    return result;
}

int server_context::tokenize_text(const std::string& text, std::vector<int32_t>& ids) {
    ids.clear();
    // A token covers at least one byte: one allocation instead of repeated doubling of a long prompt.
    ids.reserve(text.size());
    if (!tokenizer || tokenizer->encode(text, ids) != 0) {
        SVR_LOG_ERROR("[SVR] tokenizer encode failure");
        return -1;
    }
    return 0;
}

int server_context::detokenize_tokens(const std::vector<int32_t>& ids, std::string& text) {
    text.clear();
    if (!tokenizer || tokenizer->decode(ids, text) != 0) {
        SVR_LOG_ERROR("[SVR] tokenizer decode failure");
        return -1;
    }
    return 0;
}

// Returns false when no context exists.
bool server_context::is_eot_or_eos(int32_t token) {
    return model_context && pyr::run_generator_is_eot_or_eos_se(model_context->impl, token);
}

// Returns -1 when no context exists.
int server_context::get_n_past() {
    return model_context ? pyr::run_generator_get_n_past(model_context->impl) : -1;
}

// Prefills token ids with an empty row tensor.
int server_context::prefill_tokens(const std::vector<int32_t>& ids, int32_t& first_token) {
    return prefill(model_context.get(), ids, pyr::Tensor{}, first_token);
}

// Prefills embedding rows with an empty id list.
int server_context::prefill_embeddings(const pyr::Tensor& rows, int32_t& first_token) {
    return prefill(model_context.get(), {}, rows, first_token);
}

// `token` is both input and output. The last token is fed in and replaced with the next one.
int server_context::decode_token(int32_t& token) {
    std::vector<int32_t> out;
    const bool ran = model_context && pyr::run_generator_decode_se(model_context->impl, {token}, out) == 0;
    return take_first_token(ran, out, "decode", token);
}

// Appends the rows for `ids` plus one newline token at the end of the VLM cache. The mutex is not
// held during tokenizing or lookup, and the row counter advances only after the lookup succeeds.
// Example: with 4000 cached rows, 95 ids and context 4096, 4000 + 96 = 4096 is not greater than
// 4096, so the append is allowed.
int server_context::append_decode_stage_embedding(const std::vector<int32_t>& ids) {
    {
        std::lock_guard<std::mutex> lock(vlm_cache_mutex);
        if (uint64_t(vlm_cache_rows) + ids.size() + 1 > context_size) {
            SVR_LOG_ERROR("[SVR] vlm embedding buffer overflow...");
            return -1;
        }
    }
    std::vector<int32_t> newline;
    // The newline is tokenized each time, and only its first id is used.
    if (tokenize_text("\n", newline) != 0 || newline.empty()) {
        SVR_LOG_ERROR("[SVR] tokenizer encode newline failure\n");
        return -1;
    }
    std::vector<int32_t> rows = ids;
    rows.push_back(newline[0]);
    pyr::Tensor target;
    {
        std::lock_guard<std::mutex> lock(vlm_cache_mutex);
        float* base = static_cast<float*>(vlm_full_context_embedding.data);
        // The target starts right after the cached rows: vlm_cache_rows × embedding_size floats
        // into the buffer.
        target.data = base ? base + uint64_t(vlm_cache_rows) * embedding_size : nullptr;
        target.size = rows.size() * get_embedding_row_bytes();
    }
    if (convert_token_id_to_embeddings(rows, target) != 0) {
        SVR_LOG_ERROR("[SVR] vit encoder decode-stage-token failure\n");
        return -1;
    }
    std::lock_guard<std::mutex> lock(vlm_cache_mutex);
    // A failed lookup leaves the counter unchanged, so the rows it may have written are
    // overwritten by the next append.
    vlm_cache_rows += static_cast<uint32_t>(rows.size());
    return 0;
}

bool server_context::any_slot_busy() const {
    for (const auto& slot : slot_pool) {
        if (slot.is_busy()) return true;
    }
    return false;
}

// Logs on every call that finds no busy slot.
bool server_context::is_all_slots_idle() {
    if (any_slot_busy()) return false;
    SVR_LOG_INFO("[SVR] all slots are idle");
    return true;
}

// Marks the slot as stopped by an error, with a final response still to send and the message as
// the stop reason, then ends the given phase.
void server_context::set_slot_error(server_slot& slot, const std::string& message, int32_t phase) {
    SVR_LOG_ERROR("[SVR] genrate error, error info = %s", message.c_str());
    slot.stop_on_error = true;
    slot.last_response_to_send = true;
    slot.stop_reason = message;
    slot.end_phase(phase);
}

}  // namespace zelmot::drovik
