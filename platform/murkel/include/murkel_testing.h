// Test hook of the stand-in murkel logger: back to a fresh process's state between tests.
// Only tests include this header; the server never does.
#pragma once

namespace Quorvi::Murkel::testing {

// Closes and forgets every logger (so the next one created is the default again) and sets the console
// threshold back to INFO. Thread-safe; lines logged afterwards go to the console only.
void reset();

}  // namespace Quorvi::Murkel::testing
