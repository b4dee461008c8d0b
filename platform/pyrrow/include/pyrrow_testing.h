// Test hooks of the stand-in pyrrow engine: what the server asked of it, and a gate on decoding.
// Only tests include this header; the server never does.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pyrrow.h"

namespace zelmot::pyrrow::testing {

// Size the engine's own log file never grows past: a line that would take it further first moves it to
// "<file>.1" (the older ".1" to ".2", the oldest dropped).
inline constexpr uint64_t LOG_FILE_BYTES = 4u << 20;
inline constexpr int LOG_ROTATED_FILES = 2;

// Calls made since the last clear_records(), over all contexts (failed calls included).
struct call_counts {
    uint64_t resets = 0;    // Generator::reset
    uint64_t prefills = 0;  // run_generator_prefill_se
    uint64_t decodes = 0;   // run_generator_decode_se
};
call_counts get_call_counts();

// Clears the counters and every record below (not the decode gate).
void clear_records();

// Accepted Generator::set_property calls, in order: {name, value text}.
std::vector<std::pair<std::string, std::string>> sampling_properties();

// Accepted Context::set_config calls, in order: {key, value text}.
std::vector<std::pair<std::string, std::string>> config_calls();

// Backend type and properties given to the last Context::create_instance; -1 / zeros before any.
int last_backend_type();
ContextProperties last_context_properties();

// While held, every run_generator_decode_se call waits at its start until released.
void hold_decode(bool hold);

// Decode calls now waiting at the gate.
uint32_t held_decodes();

}  // namespace zelmot::pyrrow::testing
