// The stack-trace block a fatal signal or a caught exception prints, written without allocating.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelmot::drovik {

// Writes the stack-trace block for `sig` to descriptor 2 without allocating (safe in a fatal handler).
void print_stack_trace(int sig);

// Decimal digits of `n` in a static 32-byte buffer (no allocation); `len` gets their count.
const char* format_decimal_static(uint64_t n, size_t* len);

}  // namespace zelmot::drovik
