// The stand-in engine: model context, tokenizer, generator, extractor and the run functions.
#include "engine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "codec.h"
#include "standin_log.h"

namespace zelmot::pyrrow {

using detail::engine_settings;
using detail::sdk_log_line;

// ---- Tensor ----

Tensor::Tensor(Tensor&& other) noexcept : deleter(other.deleter), data(other.data), size(other.size) {
    // Empties the source so its destructor does not free the buffer now owned here.
    other.deleter = nullptr;
    other.data = nullptr;
    other.size = 0;
}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
    if (this != &other) {
        // The buffer held before the move is freed with its own deleter before the other one is
        // taken over.
        if (deleter != nullptr && data != nullptr) deleter(data);
        deleter = other.deleter;
        data = other.data;
        size = other.size;
        other.deleter = nullptr;
        other.data = nullptr;
        other.size = 0;
    }
    return *this;
}

// Frees only when both a deleter and data are set, so a moved-from tensor or one without a deleter
// releases nothing.
Tensor::~Tensor() {
    if (deleter != nullptr && data != nullptr) deleter(data);
}

namespace detail {

float hash_unit(uint64_t a, uint64_t b) {
    // splitmix64 over both values: cheap, well mixed and the same on every run.
    uint64_t z = a * 0x9E3779B97F4A7C15ull + b + 0x632BE59BD9B4E5F5ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 24 bits divided by 2^23 fall in [0, 2); subtracting 1 moves them into [-1, 1).
    return static_cast<float>(static_cast<double>(z >> 40) / static_cast<double>(1ull << 23) - 1.0);
}

void table_row(int32_t id, uint32_t embedding_size, float* out) {
    if (embedding_size == 0) return;
    // The id itself leads the row so the engine can tell token rows from image rows exactly.
    out[0] = static_cast<float>(id);
    // The remaining values depend only on id and column, so every call rebuilds the same row,
    // which token_of_row relies on when it compares.
    for (uint32_t j = 1; j < embedding_size; ++j) out[j] = hash_unit(static_cast<uint64_t>(id), j);
}

}  // namespace detail

namespace {

// Reads the whole file as bytes; false only when it cannot be opened.
bool read_file(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    return true;
}

bool is_end_token(const engine_settings& s, int32_t token) {
    for (int32_t id : s.end_token_ids)
        if (id == token) return true;
    return false;
}

// Token id of an embedding row, or -1 for a row that is no table row (an image row).
int32_t token_of_row(const float* row, uint32_t embedding_size, std::vector<float>& scratch) {
    const float lead = row[0];
    // Refuses NaN (the first test fails for it), negatives, values at or past TABLE_ROWS and
    // fractions; every id in range is exact as a float, as TABLE_ROWS is far below 2^24.
    if (!(lead >= 0.0f) || lead >= static_cast<float>(detail::TABLE_ROWS) || lead != std::floor(lead))
        return -1;
    const auto id = static_cast<int32_t>(lead);
    scratch.resize(embedding_size);
    detail::table_row(id, embedding_size, scratch.data());
    // A row counts as a token only when every float matches the rebuilt table row bit for bit, so
    // an image row whose first value happens to be a whole number still gives -1.
    return std::memcmp(scratch.data(), row, embedding_size * sizeof(float)) == 0 ? id : -1;
}

// What a prefill was given, as the reply modes see it.
struct prompt_view {
    std::string text;    // recovered text (image rows left out)
    uint32_t items = 0;  // ids or rows
    uint32_t image_rows = 0;
};

// Takes the last user turn: after the last "<|im_start|>user\n" up to the next "<|im_end|>", or to
// the end if none follows, so "<|im_start|>user\nhi<|im_end|>" gives "You said: hi"; with no user
// marker the whole prompt is echoed.
std::string echo_text(const std::string& text) {
    static const std::string user = "<|im_start|>user\n";
    size_t at = text.rfind(user);
    std::string said;
    if (at != std::string::npos) {
        size_t from = at + user.size();
        size_t end = text.find("<|im_end|>", from);
        said = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    } else {
        said = text;
    }
    return "You said: " + said;
}

std::vector<int32_t> build_reply(const engine_settings& s, const prompt_view& p) {
    std::string text;
    // A reply_mode that matches no case leaves the text empty.
    switch (s.reply_mode) {
        case detail::REPLY_MODE_FIXED:
            text = s.reply_text;
            break;
        case detail::REPLY_MODE_ECHO:
            text = echo_text(p.text);
            break;
        case detail::REPLY_MODE_REPORT:
            // REPORT mode describes the prompt itself: item count, image rows and the last
            // report_tail characters of the recovered text.
            text = "context=" + std::to_string(p.items) + " image_rows=" + std::to_string(p.image_rows) +
                   " tail=" + detail::utf8_tail(p.text, s.report_tail);
            break;
    }
    std::vector<int32_t> body;
    detail::encode_text(text, body);
    if (s.reply_length >= 0) {
        // An empty body gets one '.' so the cycling below never takes a modulo by zero.
        if (body.empty()) body.push_back('.');
        // No reply outgrows the context, so a longer one would only cost memory: the context fills first.
        const auto length = static_cast<size_t>(std::min<int64_t>(s.reply_length, s.context_size));
        std::vector<int32_t> sized;
        sized.reserve(length + 1);
        // Repeats the body cyclically: body "ab" with reply_length 5 gives a, b, a, b, a;
        // reply_length 0 leaves only the end token.
        for (size_t i = 0; i < length; ++i) sized.push_back(body[i % body.size()]);
        body.swap(sized);
    }
    // Every reply ends with the first configured end id; front() requires end_token_ids to be
    // non-empty.
    body.push_back(s.end_token_ids.front());
    return body;
}

// Checks the prefill input and reads what it holds; empty error text when acceptable.
std::string view_prompt(ContextImpl& c, const std::vector<int32_t>& ids, const Tensor& rows, prompt_view& p) {
    const engine_settings& s = c.settings;
    // A data pointer or a nonzero size alone counts as rows given, so a size with a null pointer
    // is refused below rather than read as no input.
    const bool has_rows = rows.data != nullptr || rows.size != 0;
    if (!ids.empty() && has_rows) return "prefill given both ids and rows";
    if (!ids.empty()) {
        if (ids.size() > s.context_size) return "prefill input longer than the context";
        // Every id must have text; the first one without fails the whole prefill and the message
        // names it.
        for (int32_t id : ids)
            if (!detail::append_id_text(id, p.text))
                return "prefill id " + std::to_string(id) + " is no token";
        p.items = static_cast<uint32_t>(ids.size());
        return {};
    }
    if (!has_rows) return "prefill given no input";
    if (s.embedding_size == 0) return "prefill rows need an embedding size";
    const uint64_t row_bytes = uint64_t{s.embedding_size} * sizeof(float);
    // Rows must be whole: with embedding_size 4 a row is 16 bytes, so 48 bytes give 3 rows and 50
    // bytes are refused.
    if (rows.data == nullptr || rows.size % row_bytes != 0)
        return "prefill rows are not whole embedding rows";
    const uint64_t n = rows.size / row_bytes;
    if (n > s.context_size) return "prefill input longer than the context";
    std::vector<float> scratch;
    const auto* base = static_cast<const float*>(rows.data);
    for (uint64_t r = 0; r < n; ++r) {
        int32_t id = token_of_row(base + r * s.embedding_size, s.embedding_size, scratch);
        // A row that is no table row, or a table row whose id has no text, counts as an image row
        // and adds nothing to the text.
        if (id < 0 || !detail::append_id_text(id, p.text)) ++p.image_rows;
    }
    p.items = static_cast<uint32_t>(n);
    return {};
}

}  // namespace

// ---- Context ----

std::shared_ptr<Context> Context::create_instance(const std::string& cfg_path, const ContextProperties& props,
                                                  BackendType backend) {
    // Recorded before any check, so tests see the backend and properties even of a failed
    // creation.
    detail::record_context(backend, props);
    std::string text;
    if (!read_file(cfg_path, text)) {
        sdk_log_line(LOG_LEVEL_ERROR, "cannot read model configuration %s", cfg_path.c_str());
        return nullptr;
    }
    std::string error;
    auto settings = detail::read_settings(text, error);
    if (!settings) {
        sdk_log_line(LOG_LEVEL_ERROR, "model configuration %s refused: %s", cfg_path.c_str(), error.c_str());
        return nullptr;
    }
    // The configuration is checked before the backend, so when both are wrong only the
    // configuration error is logged.
    if (backend < BACKEND_TYPE_QNN236 || backend > BACKEND_TYPE_QNN248) {
        sdk_log_line(LOG_LEVEL_ERROR, "unknown backend type %d", static_cast<int>(backend));
        return nullptr;
    }
    if (settings->fail.create.count("context")) {
        sdk_log_line(LOG_LEVEL_ERROR, "context creation failed (failure switch)");
        return nullptr;
    }
    std::shared_ptr<Context> ctx(new Context());
    // The context owns impl and deletes it in its destructor; tokenizers, generators and
    // extractors reach it through their shared_ptr to the context.
    ctx->impl = new ContextImpl(std::move(*settings), backend);
    sdk_log_line(LOG_LEVEL_INFO, "context created from %s", cfg_path.c_str());
    return ctx;
}

int Context::initialize(void* reserved) {
    // Sets the flag that Generator::initialize and EmbeddingExtractor::initialize require, so the
    // context must be initialized before either.
    if (reserved != nullptr || impl->settings.fail.initialize.count("context")) return -1;
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->initialized = true;
    return 0;
}

int Context::set_config(const std::string& key, const std::string& value) {
    // Only key "llm_npu-core" with one to six decimal digits is accepted, e.g. "3"; "", "1234567"
    // and "3a" are refused and not recorded.
    if (impl->settings.fail.set_config || key != "llm_npu-core") return -1;
    if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    detail::record_config(key, value);
    return 0;
}

std::string Context::get_config() {
    const engine_settings& s = impl->settings;
    // A configured config_text is returned verbatim; otherwise a JSON object such as
    // {"status":{"context-size":4096,"embedding-size":1024}} is built, ordered_json keeping that
    // key order, with embedding-size left out when zero.
    if (s.config_text) return *s.config_text;
    nlohmann::ordered_json status;
    status["context-size"] = s.context_size;
    if (s.embedding_size > 0) status["embedding-size"] = s.embedding_size;
    nlohmann::ordered_json cfg;
    cfg["status"] = status;
    return cfg.dump();
}

Context::~Context() { delete impl; }

// ---- Tokenizer ----

Tokenizer* Tokenizer::create_instance(std::shared_ptr<Context> ctx, void* reserved) {
    if (!ctx || ctx->impl == nullptr || reserved != nullptr ||
        ctx->impl->settings.fail.create.count("tokenizer"))
        return nullptr;
    return new Tokenizer(std::move(ctx));
}

int Tokenizer::initialize(void* reserved) {
    if (reserved != nullptr || ctx_->impl->settings.fail.initialize.count("tokenizer")) return -1;
    ready_ = true;
    return 0;
}

int Tokenizer::encode(const std::string& text, std::vector<int32_t>& ids) {
    ids.clear();
    // ids is cleared first, so a refused call, before initialize or under the encode switch,
    // leaves it empty.
    if (!ready_ || ctx_->impl->settings.fail.encode) return -1;
    detail::encode_text(text, ids);
    return 0;
}

int Tokenizer::decode(const std::vector<int32_t>& ids, std::string& text) {
    text.clear();
    if (!ready_ || ctx_->impl->settings.fail.decode_text) return -1;
    for (int32_t id : ids) {
        // All or nothing: one id without text clears what was decoded so far.
        if (!detail::append_id_text(id, text)) {
            text.clear();
            return -1;
        }
    }
    return 0;
}

Tokenizer::~Tokenizer() = default;

// ---- Generator ----

Generator* Generator::create_instance(std::shared_ptr<Context> ctx, void* reserved) {
    if (!ctx || ctx->impl == nullptr || reserved != nullptr ||
        ctx->impl->settings.fail.create.count("generator"))
        return nullptr;
    return new Generator(std::move(ctx));
}

int Generator::initialize(void* reserved) {
    ContextImpl& c = *ctx_->impl;
    if (reserved != nullptr || c.settings.fail.initialize.count("generator")) return -1;
    std::lock_guard<std::mutex> lock(c.mu);
    // Refused until Context::initialize has run; the ready flag lives in the shared context, not
    // in the generator.
    if (!c.initialized) return -1;
    c.generator_ready = true;
    return 0;
}

int Generator::finalize(void* reserved) {
    ContextImpl& c = *ctx_->impl;
    if (c.settings.fail.finalize.count("generator")) return -1;
    std::lock_guard<std::mutex> lock(c.mu);
    c.generator_ready = false;
    return 0;
}

int Generator::reset(void* reserved) {
    // Counted before any check, so failed resets are counted too.
    detail::count_reset();
    ContextImpl& c = *ctx_->impl;
    if (c.settings.fail.reset) return -1;
    std::lock_guard<std::mutex> lock(c.mu);
    if (!c.generator_ready) return -1;
    c.n_past = 0;
    // With the reply cleared, every decode fails until the next prefill sets a new one.
    c.reply.clear();
    c.reply_pos = 0;
    c.decodes_since_prefill = 0;
    return 0;
}

int Generator::set_property(const std::string& name, const std::string& value) {
    const engine_settings& s = ctx_->impl->settings;
    if (s.fail.set_property.count(name)) return -1;
    char* end = nullptr;
    errno = 0;
    if (name == "temp" || name == "top-p") {
        double v = std::strtod(value.c_str(), &end);
        // The whole string must parse and be finite and non-negative; top-p must also be at most
        // 1, so "0.7" passes while "1.5" and "0.7x" are refused.
        if (value.empty() || *end != '\0' || !std::isfinite(v) || v < 0 || (name == "top-p" && v > 1))
            return -1;
    } else if (name == "top-k") {
        long v = std::strtol(value.c_str(), &end, 10);
        // errno catches values out of long range; a negative top-k is refused.
        if (value.empty() || *end != '\0' || errno != 0 || v < 0) return -1;
    } else {
        return -1;
    }
    detail::record_property(name, value);
    return 0;
}

Generator::~Generator() {
    // generator_ready is one flag per context, so destroying any generator of the context clears
    // it.
    std::lock_guard<std::mutex> lock(ctx_->impl->mu);
    ctx_->impl->generator_ready = false;
}

// ---- EmbeddingExtractor ----

EmbeddingExtractor* EmbeddingExtractor::create_instance(std::shared_ptr<Context> ctx, void* reserved) {
    if (!ctx || ctx->impl == nullptr || reserved != nullptr ||
        ctx->impl->settings.fail.create.count("extractor"))
        return nullptr;
    return new EmbeddingExtractor(std::move(ctx));
}

int EmbeddingExtractor::initialize(void* reserved) {
    ContextImpl& c = *ctx_->impl;
    if (reserved != nullptr || c.settings.fail.initialize.count("extractor")) return -1;
    std::lock_guard<std::mutex> lock(c.mu);
    // As with the generator, the context must be initialized first.
    if (!c.initialized) return -1;
    c.extractor_ready = true;
    return 0;
}

int EmbeddingExtractor::finalize(void* reserved) {
    ContextImpl& c = *ctx_->impl;
    if (c.settings.fail.finalize.count("extractor")) return -1;
    std::lock_guard<std::mutex> lock(c.mu);
    c.extractor_ready = false;
    return 0;
}

EmbeddingExtractor::~EmbeddingExtractor() {
    std::lock_guard<std::mutex> lock(ctx_->impl->mu);
    ctx_->impl->extractor_ready = false;
}

// ---- run functions ----

int run_generator_prefill_se(ContextImpl* impl, const std::string& text, const std::vector<int32_t>& ids,
                             const Tensor& rows, std::vector<int32_t>& out_ids) {
    // Counted before any check, so tests see failed prefills too.
    detail::count_prefill();
    out_ids.clear();
    if (impl == nullptr) return -1;
    const engine_settings& s = impl->settings;
    if (!text.empty()) {
        sdk_log_line(LOG_LEVEL_ERROR, "prefill from text is not supported");
        return -1;
    }
    if (s.fail.prefill) return -1;
    prompt_view view;
    // Input is checked and the reply built before the lock is taken; the lock only guards the
    // state change below.
    std::string error = view_prompt(*impl, ids, rows, view);
    if (!error.empty()) {
        sdk_log_line(LOG_LEVEL_ERROR, "%s", error.c_str());
        return -1;
    }
    std::vector<int32_t> reply = build_reply(s, view);
    std::lock_guard<std::mutex> lock(impl->mu);
    // Readiness is checked only here, so a prefill without a ready generator does the work above
    // but changes no state.
    if (!impl->generator_ready) return -1;
    impl->n_past = view.items;
    impl->reply = std::move(reply);
    // reply[0] is handed out by this prefill, so the first decode continues from reply[1].
    impl->reply_pos = 1;
    impl->decodes_since_prefill = 0;
    // Under prefill_no_token the state is set as usual but no first token is returned.
    if (s.fail.prefill_no_token) return 0;
    out_ids.push_back(impl->reply.front());
    return 0;
}

int run_generator_decode_se(ContextImpl* impl, const std::vector<int32_t>& in_ids,
                            std::vector<int32_t>& out_ids) {
    detail::count_decode();
    // The gate is waited on before any check, even for a null context, so a held gate stops every
    // decode at its start.
    detail::wait_decode_gate();
    out_ids.clear();
    if (impl == nullptr || in_ids.empty()) return -1;
    const engine_settings& s = impl->settings;
    {
        std::lock_guard<std::mutex> lock(impl->mu);
        if (!impl->generator_ready || impl->reply.empty()) return -1;
        // Steps count from 1 after each prefill and include calls refused below: with decode_at 3
        // the third decode after a prefill fails.
        const uint64_t step = ++impl->decodes_since_prefill;
        if (s.fail.decode_at > 0 && step == static_cast<uint64_t>(s.fail.decode_at)) return -1;
        // With context_size 8 and n_past 7, one id brings n_past to 8; the next decode would make
        // 9 and is refused without advancing n_past.
        if (uint64_t{impl->n_past} + in_ids.size() > s.context_size) {
            sdk_log_line(LOG_LEVEL_ERROR, "decode refused: the context is full");
            return -1;
        }
        impl->n_past += static_cast<uint32_t>(in_ids.size());
        // Past the end of the reply the engine starts it again (reachable when end tokens are ignored).
        const int32_t next = impl->reply[impl->reply_pos % impl->reply.size()];
        ++impl->reply_pos;
        // Under decode_no_token_at the reply position still advances past the withheld token.
        if (!(s.fail.decode_no_token_at > 0 && step == static_cast<uint64_t>(s.fail.decode_no_token_at)))
            out_ids.push_back(next);
    }
    // The delay runs after the lock is released, so other callers on this context are not held up
    // by it.
    if (s.token_delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(s.token_delay_ms));
    return 0;
}

bool run_generator_is_eot_or_eos_se(ContextImpl* impl, int32_t token) {
    // The end_of_text switch makes no token count as an end token.
    if (impl == nullptr || impl->settings.fail.end_of_text) return false;
    return is_end_token(impl->settings, token);
}

int run_generator_get_n_past(ContextImpl* impl) {
    if (impl == nullptr) return -1;
    std::lock_guard<std::mutex> lock(impl->mu);
    return static_cast<int>(impl->n_past);
}

int run_extractor_se(ContextImpl* impl, const std::vector<int32_t>& ids, Tensor& out) {
    if (impl == nullptr) return -1;
    const engine_settings& s = impl->settings;
    // The throwing switch is checked before the returning one, so with both set the call throws.
    if (s.fail.extract_throws) throw std::runtime_error("stand-in extractor failure");
    if (s.fail.extract) return -1;
    {
        std::lock_guard<std::mutex> lock(impl->mu);
        // The lock is held only for the ready check; settings are fixed after creation and read
        // without it.
        if (!impl->extractor_ready) return -1;
    }
    const uint32_t e = s.embedding_size;
    if (e == 0 || ids.empty() || ids.size() > s.context_size) return -1;
    // out must already have room for embedding_size floats; nothing is allocated here.
    if (out.data == nullptr || out.size < uint64_t{e} * sizeof(float)) return -1;
    std::vector<double> v(e, 0.0);
    for (size_t p = 0; p < ids.size(); ++p) {
        // Position enters the mix so that the order of the ids matters.
        const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(ids[p])) << 20) ^ p;
        for (uint32_t j = 0; j < e; ++j) v[j] += detail::hash_unit(key, j);
    }
    double norm = 0;
    for (double x : v) norm += x * x;
    norm = std::sqrt(norm);
    auto* dst = static_cast<float*>(out.data);
    for (uint32_t j = 0; j < e; ++j)
        dst[j] = norm > 0 ? static_cast<float>(v[j] / norm) : (j == 0 ? 1.0f : 0.0f);
    return 0;
}

int get_embedding_buff_se(ContextImpl* impl, const float*& data, uint64_t& bytes) {
    data = nullptr;
    bytes = 0;
    if (impl == nullptr) return -1;
    const engine_settings& s = impl->settings;
    if (s.fail.embedding_table || s.embedding_size == 0) return -1;
    // Refuse a table that would not fit comfortably in memory (about 1 GiB).
    if (uint64_t{detail::TABLE_ROWS} * s.embedding_size * sizeof(float) > (1ull << 30)) return -1;
    std::lock_guard<std::mutex> lock(impl->mu);
    // Built once, on the first call, under the lock; later calls lend the same buffer, which is
    // never resized afterwards and so stays valid while the context lives.
    if (impl->table.empty()) {
        impl->table.resize(uint64_t{detail::TABLE_ROWS} * s.embedding_size);
        for (int32_t id = 0; id < detail::TABLE_ROWS; ++id)
            detail::table_row(id, s.embedding_size, impl->table.data() + uint64_t(id) * s.embedding_size);
    }
    // The caller gets a view into the context's table and owns nothing.
    data = impl->table.data();
    bytes = impl->table.size() * sizeof(float);
    return 0;
}

}  // namespace zelmot::pyrrow
