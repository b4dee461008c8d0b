// A small table-driven command-line parser: options with handlers, usage layout, error blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "stopwatch.h"

namespace my_utils {

// What every option handler receives. The record the options fill is the caller's: its handlers
// capture it, so the parser knows nothing of it.
struct CMDLineTarget {
    bool exit_requested = false;  // help met: usage is printed after the pass
    bool halt_requested = false;  // stop the pass now, print nothing more, exit 0
};

// One option. Exactly one handler is set; handler_void options take no value.
struct CMDLineOption {
    std::vector<const char*> names;    // exact argument texts; the first is shown first in the usage
    const char* value_hint = nullptr;  // "STRING", "INT" or none
    const char* env = nullptr;         // environment variable that also supplies the option, or none
    std::string help;                  // usage text
    std::function<void(CMDLineTarget&)> handler_void;
    std::function<void(CMDLineTarget&, const std::string&)> handler_string;
    std::function<void(CMDLineTarget&, int)> handler_int;
    std::function<void(CMDLineTarget&, uint64_t)> handler_uint64;
    std::function<void(CMDLineTarget&, double)> handler_double;
    std::function<void(CMDLineTarget&, bool)> handler_bool;
    bool secret = false;  // never echo an unknown argument that begins with a name of this option
};

struct CMDLineContext {
    CMDLineTarget* target = nullptr;
    std::vector<CMDLineOption> options;               // in registration (= usage) order
    std::function<void(int, char**)> usage_callback;  // called after the usage, when set
};

// Result of a base-10 integer conversion: value when ok, else the reason in error.
struct IntParse {
    int64_t value = 0;
    bool ok = false;
    Result error;  // code 1 and the reason when !ok
};

// Builds the context (help first, then define's options) and applies argv[1..] to target.
// True when applied (usage printed when help was met); false after writing the error to stderr.
bool ArgumentParser(const std::function<void(CMDLineContext&)>& define, int argc, char** argv,
                    CMDLineTarget& target, std::function<void(int, char**)> usage_callback = {});

// Applies the environment, then the arguments, to ctx's options; stops at the first failure
// or when a handler sets halt_requested. Code 0 on success, 1 and the error text otherwise.
Result apply_cmdline_args(int argc, char** argv, CMDLineContext& ctx);

// Usage block of one option: names, hint, help text from column 40, refilled under 71 columns.
std::string format_option_usage(const CMDLineOption& option);

// Copies the option's environment value into out when it has one that is set.
bool read_option_env(const CMDLineOption& option, std::string& out);
// True when the option has an environment variable that is set.
bool has_option_env(const CMDLineOption& option);

// strtoll base 10: "No digits were found" / "Invalid characters after number"; no range check.
IntParse parse_int_text(const char* text);

}  // namespace my_utils
