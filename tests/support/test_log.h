// Test helper: the manager's structured log in a temporary file while the object lives. The logger is
// process-wide: the object starts it on its own file and drops it again when it goes, so the next test
// (or a forked child) starts it afresh and nothing is left in the temporary folder.
//
//   drovik_test::test_log log;  // before the code under test logs
//   EXPECT_THAT(drovik_test::readAll(log.path()), HasSubstr("..."));
#pragma once

#include <filesystem>
#include <string>

#include "pkg/logger/logger.h"
#include "pkg/logger/logger_testing.h"
#include "support/temp_dir.h"

namespace drovik_test {

class test_log {
  public:
    test_log() { logger::Init(logger::Options{path()}); }
    ~test_log() { logger::testing::ResetGlobal(); }
    test_log(const test_log&) = delete;
    test_log& operator=(const test_log&) = delete;

    // The log file.
    std::string path() const { return dir_ / "tarnel.log"; }

  private:
    TempDir dir_;
};

}  // namespace drovik_test
