// Test helper: runs the server's command-line parser as the launcher would, capturing what it prints.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/common_params.h"
#include "common/svr_cmdline.h"

namespace drovik_test {

// What one parse_cmdline call returned and printed.
struct parsed_cmdline {
    int rc;
    bool exit_requested;
    zelmot::drovik::common_params params;
    std::string out;
    std::string err;
};

// Parses `api` followed by args.
inline parsed_cmdline parse_api_cmdline(std::vector<std::string> args) {
    args.insert(args.begin(), "api");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    parsed_cmdline p{};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    p.rc =
        zelmot::drovik::parse_cmdline(static_cast<int>(argv.size()), argv.data(), p.params, p.exit_requested);
    p.err = testing::internal::GetCapturedStderr();
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

}  // namespace drovik_test
