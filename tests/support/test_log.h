// Test helper: the manager's structured log for a test program, started once in a temporary file. The
// logger starts only once per process, so every test of one program that reads the log shares this file.
//
//   drovik_test::test_log_path();  // before the code under test logs
//   EXPECT_THAT(drovik_test::readAll(drovik_test::test_log_path()), HasSubstr("..."));
#pragma once

#include <unistd.h>

#include <string>

#include "pkg/logger/logger.h"

namespace drovik_test {

inline const std::string& test_log_path() {
    static const std::string path = [] {
        std::string p = "/tmp/drovik_test_log_" + std::to_string(::getpid()) + ".log";
        logger::Init(logger::Options{p});
        return p;
    }();
    return path;
}

}  // namespace drovik_test
