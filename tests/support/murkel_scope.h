// Test helper: a scope after which the murkel logger is as in a fresh process (no logger, console at
// INFO), for tests that create loggers or change thresholds; murkel's state is process-wide and would
// otherwise reach the tests after them.
//
//   class StandinMurkel : public ::testing::Test { drovik_test::murkel_scope murkel_; };
#pragma once

#include "murkel_testing.h"

namespace drovik_test {

class murkel_scope {
  public:
    murkel_scope() = default;
    ~murkel_scope() { Quorvi::Murkel::testing::reset(); }
    murkel_scope(const murkel_scope&) = delete;
    murkel_scope& operator=(const murkel_scope&) = delete;
};

}  // namespace drovik_test
