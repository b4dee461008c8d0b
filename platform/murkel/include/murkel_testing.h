// Test hook of the stand-in murkel logger: back to a fresh process's state between tests.
// Only tests include this header; the server never does.
#pragma once

#include <cstddef>

namespace Quorvi::Murkel::testing {

// Size at which a logger's file is rotated: `<prefix>.log` never grows past it.
inline constexpr size_t FILE_BYTES = 8u << 20;
// Full files kept besides the current one: `<prefix>.log.1` (the newest) .. `<prefix>.log.2`.
inline constexpr int ROTATED_FILES = 2;
// Longest line, newline included; a longer message is cut to fit.
inline constexpr size_t LINE_BYTES = 64u << 10;

// Closes and forgets every logger (so the next one created is the default again) and sets the console
// threshold back to INFO. Thread-safe; lines logged afterwards go to the console only.
void reset();

}  // namespace Quorvi::Murkel::testing
