// Internal: the engine's settings, read from the "standin" block of the model configuration file.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelmot::pyrrow::detail {

enum reply_mode_value { REPLY_MODE_FIXED, REPLY_MODE_ECHO, REPLY_MODE_REPORT };

// Failure switches: each makes one operation fail so every error path of a caller can be reached.
struct failure_switches {
    std::set<std::string> create;  // "context", "tokenizer", "generator", "extractor": create_instance null
    std::set<std::string> initialize;    // the same names: initialize returns -1
    std::set<std::string> finalize;      // "generator", "extractor": finalize returns -1
    std::set<std::string> set_property;  // "temp", "top-p", "top-k": set_property returns -1
    bool set_config = false;             // Context::set_config returns -1
    bool encode = false;                 // Tokenizer::encode returns -1
    bool decode_text = false;            // Tokenizer::decode returns -1
    bool reset = false;                  // Generator::reset returns -1
    bool prefill = false;                // prefill returns -1
    bool prefill_no_token = false;       // prefill returns 0 with no output id
    int64_t decode_at = 0;               // the k-th decode after a prefill returns -1 (0 = never)
    int64_t decode_no_token_at = 0;      // the k-th decode after a prefill returns 0 with no output id
    bool end_of_text = false;            // is_eot_or_eos never reports an end token
    bool extract = false;                // run_extractor_se returns -1
    bool extract_throws = false;         // run_extractor_se throws std::runtime_error
    bool embedding_table = false;        // get_embedding_buff_se returns -1
};

struct engine_settings {
    uint32_t context_size = 4096;  // tokens (or rows) the model context holds
    uint32_t embedding_size = 64;  // floats per embedding row; 0 = not reported, no embeddings
    std::vector<int32_t> end_token_ids{151645, 151643};  // the first one ends every reply
    reply_mode_value reply_mode = REPLY_MODE_FIXED;
    std::string reply_text = "Hello from the stand-in engine.";
    int64_t reply_length = -1;               // tokens before the end token; -1 = the reply once
    double token_delay_ms = 0;               // sleep per decoded token
    uint32_t report_tail = 64;               // characters of recovered text in a "report" reply
    std::optional<std::string> config_text;  // replaces what Context::get_config returns
    failure_switches fail;
};

// Reads the settings from the text of a model configuration file (JSON, comments allowed). The
// "standin" block is optional; unknown keys or wrong types in it are errors. Empty optional on error,
// with the reason in `error`.
std::optional<engine_settings> read_settings(const std::string& cfg_text, std::string& error);

}  // namespace zelmot::pyrrow::detail
