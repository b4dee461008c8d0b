// SDK library-version rule and the scan for "--enable_stdio2file".
#include "svr/sdk_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "svr/stdio_redirect.h"

namespace sdk_version_test {

using zelmot::drovik::check_sdk_api_version;
using zelmot::drovik::has_stdio2file_option;

TEST(CheckSdkApiVersion, PyrrowAndFennicMinimums) {
    const struct {
        const char* text;
        int minor;
        int build;
        bool ok;
    } cases[] = {
        {"V2.4.0.139", 4, 139, true},
        {"V2.4.0.138", 4, 139, false},
        {"V2.4.1.0", 4, 139, true},
        {"V3.0.0.0", 4, 139, true},
        {"V1.99.99.999", 4, 139, false},
        {"V2.3.9.999", 4, 139, false},
        {"V2.10.0.0", 4, 139, true},   // numeric, not text, comparison
        {"2.4.0.139", 4, 139, false},  // no 'V'
        {"V2.4.0.139_beta", 4, 139, true},
        {"V2.4.0.138_999", 4, 139, false},  // the suffix is not part of the number
        {"SDK V2.4.0.140 build", 4, 139, true},
        {"V2.4", 4, 139, false},  // missing numbers count as 0
        {"V", 4, 139, false},
        {"", 4, 139, false},
        {"V2.5.0.284", 5, 284, true},
        {"V2.5.0.283", 5, 284, false},
        {"V2.6.0.0", 5, 284, true},
    };
    for (const auto& c : cases) EXPECT_EQ(check_sdk_api_version(c.text, c.minor, c.build), c.ok) << c.text;
}

// Only argv[1] onward is scanned and only the exact text matches. Other options and their values
// do not stop the scan, and argc 0 finds nothing.
TEST(HasStdio2fileOption, OnlyAfterTheProgramNameAndExact) {
    const struct {
        std::vector<std::string> args;
        bool found;
    } cases[] = {
        {{"--enable_stdio2file"}, false},  // argv[0] is the program name
        {{"api", "--enable_stdio2file"}, true},
        {{"api", "--bogus", "x", "--enable_stdio2file"}, true},
        {{"api", "--enable_stdio2file=1"}, false},
        {{"api", "--config", "c.json"}, false},
        {{"api"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        // This builds a null-terminated argv as main receives it. The strings in c.args outlive
        // the call, and the const_cast only satisfies the char** parameter.
        std::vector<char*> argv;
        for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(has_stdio2file_option(static_cast<int>(c.args.size()), argv.data()), c.found)
            << (c.args.empty() ? "" : c.args.back());
    }
}

}  // namespace sdk_version_test
