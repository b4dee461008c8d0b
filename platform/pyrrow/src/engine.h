// Internal: the stand-in engine's per-context state and the test records it keeps.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pyrrow.h"
#include "settings.h"

namespace zelmot::pyrrow {

// State of one model context. Every member below `mu` is guarded by it.
class ContextImpl {
  public:
    explicit ContextImpl(detail::engine_settings s, BackendType b) : settings(std::move(s)), backend(b) {}

    const detail::engine_settings settings;  // fixed after creation
    const BackendType backend;

    std::mutex mu;
    bool initialized = false;
    bool generator_ready = false;  // a generator is initialized and not finalized
    bool extractor_ready = false;  // an extractor is initialized and not finalized
    uint32_t n_past = 0;           // items held in the model context
    std::vector<int32_t> reply;    // the reply of the last prefill, ending with the end token
    uint64_t reply_pos = 0;        // next reply index to hand out
    uint64_t decodes_since_prefill = 0;
    std::vector<float> table;  // token-embedding table, built on first loan
};

namespace detail {

// Deterministic value in [-1, 1) for (a, b).
float hash_unit(uint64_t a, uint64_t b);

// Row `id` of the token-embedding table (embedding_size floats): the id itself, then hashed values.
void table_row(int32_t id, uint32_t embedding_size, float* out);

// Test records (pyrrow_testing.h).
void record_context(BackendType backend, const ContextProperties& props);
void record_config(const std::string& key, const std::string& value);
void record_property(const std::string& name, const std::string& value);
void count_reset();
void count_prefill();
void count_decode();
// Blocks while the decode gate is held.
void wait_decode_gate();

}  // namespace detail
}  // namespace zelmot::pyrrow
