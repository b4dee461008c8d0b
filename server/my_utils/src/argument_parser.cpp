// The generic command-line parser of my_utils: applies an option table to argv and prints usage.
#include "argument_parser.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <unordered_map>

namespace my_utils {
namespace {

// Help text of every usage block starts at this column; a head that reaches column 38 is put on
// its own line and the help starts on the next line at this column.
constexpr size_t help_column = 40;
// Help lines of this length or more are split at whitespace by refill_line so each piece stays
// under it.
constexpr size_t help_width = 71;

Result fail(std::string message) { return Result(1, std::move(message)); }

// The built-in help option only sets exit_requested, so the pass goes on and checks later
// arguments too; ArgumentParser prints the usage once the whole pass has succeeded.
CMDLineOption make_help_option() {
    CMDLineOption opt;
    opt.names = {"-h", "--help", "--usage"};
    opt.help = "print usage and exit";
    opt.handler_void = [](CMDLineTarget& t) { t.exit_requested = true; };
    return opt;
}

// Greedy refill of one help line into pieces shorter than help_width.
std::vector<std::string> refill_line(const std::string& line) {
    // A line under the limit is kept exactly, spacing included; only longer lines are split into
    // words.
    if (line.size() < help_width) return {line};
    std::vector<std::string> out;
    std::istringstream words(line);
    std::string word, current;
    // Reading with >> splits at any whitespace, so runs of spaces collapse to one in a refilled
    // line, and a single word of 71 or more characters becomes a piece of its own that is longer
    // than the limit.
    while (words >> word) {
        if (current.empty()) {
            current = word;
        } else if (current.size() + 1 + word.size() < help_width) {
            current += ' ' + word;
        } else {
            out.push_back(current);
            current = word;
        }
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

// An unknown argument is echoed, except what follows the name of a secret option (e.g. "--api_key=...").
std::string shown_argument(const std::string& arg, const CMDLineContext& ctx) {
    // The match is on the prefix only: with a secret option named "--api_key", the unknown
    // argument "--api_key=abc" is shown as "--api_key***". Arguments that match no secret name are
    // echoed unchanged.
    for (const auto& opt : ctx.options) {
        if (!opt.secret) continue;
        for (const char* name : opt.names) {
            const std::string n(name);
            if (arg.compare(0, n.size(), n) == 0) return n + "***";
        }
    }
    return arg;
}

// The error names the argument and the reason, then shows only this option's usage block and
// points to -h for the rest.
Result conversion_error(const std::string& arg, const std::string& reason, const CMDLineOption& opt) {
    return fail(fmt::format(
        "error while handling argument \"{}\": {}\n\nusage:\n{}\n\nto show complete usage, run with -h", arg,
        reason, format_option_usage(opt)));
}

// Integer handlers take an int: a value the int cannot hold is refused rather than cut.
Result checked_int(const IntParse& parsed, int& out) {
    if (!parsed.ok) return parsed.error;
    // parse_int_text works in int64, so for example "3000000000" parses as a number but is refused
    // here rather than wrapped.
    if (parsed.value < INT_MIN || parsed.value > INT_MAX) return fail("Number out of int range");
    out = static_cast<int>(parsed.value);
    return {};
}

Result parse_uint64_text(const char* text, uint64_t& out) {
    char* end = nullptr;
    out = std::strtoull(text, &end, 10);
    // end == text means nothing was converted, as for "" or "abc"; a trailing rest such as "12k"
    // is refused below rather than read as 12.
    if (end == text) return fail("No digits were found");
    if (*end != '\0') return fail("Invalid characters after number");
    return {};
}

Result parse_double_text(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    if (end == text) return fail("No digits were found");
    if (*end != '\0') return fail("Invalid characters after number");
    // An overflowing text such as "1e400", and "inf" or "nan", convert without a format error but
    // are refused here.
    if (!std::isfinite(out)) return fail("Number out of double range");
    return {};
}

// Applies one option's value with the first handler that is set.
Result apply_value(CMDLineTarget& target, const CMDLineOption& opt, const std::string& arg,
                   const char* value) {
    // Only the first handler set in this order is used: string, int, uint64, double, bool. With
    // none of them set, the value is consumed and ignored.
    if (opt.handler_string) {
        opt.handler_string(target, value);
    } else if (opt.handler_int) {
        int v = 0;
        Result r = checked_int(parse_int_text(value), v);
        if (r.code != 0) return conversion_error(arg, r.message, opt);
        opt.handler_int(target, v);
    } else if (opt.handler_uint64) {
        uint64_t v = 0;
        Result r = parse_uint64_text(value, v);
        if (r.code != 0) return conversion_error(arg, r.message, opt);
        opt.handler_uint64(target, v);
    } else if (opt.handler_double) {
        double v = 0;
        Result r = parse_double_text(value, v);
        if (r.code != 0) return conversion_error(arg, r.message, opt);
        opt.handler_double(target, v);
    } else if (opt.handler_bool) {
        // Only the exact lowercase texts are accepted; "True", "1" or "yes" give an error.
        const std::string v(value);
        if (v != "true" && v != "false") {
            return fail(
                fmt::format("error while handling argument \"{}\": {}\n\nusage: only support 'true'/'false'",
                            arg, format_option_usage(opt)));
        }
        opt.handler_bool(target, v == "true");
    }
    return {};
}

// Applies each option that has a set environment variable, in registration order. Only void, int
// and string options take a value from the environment here; an option with any other handler is
// passed over.
Result apply_env(CMDLineContext& ctx) {
    for (const auto& opt : ctx.options) {
        std::string value;
        if (!read_option_env(opt, value)) continue;
        if (opt.handler_void) {
            // A void option from the environment fires only for "1" or "true"; any other text is
            // ignored without an error.
            if (value == "1" || value == "true") opt.handler_void(*ctx.target);
        } else if (opt.handler_int) {
            int v = 0;
            Result r = checked_int(parse_int_text(value.c_str()), v);
            if (r.code != 0) {
                return fail(fmt::format("error while handling environment variable \"{}\": {}\n\n", opt.env,
                                        r.message));
            }
            opt.handler_int(*ctx.target, v);
        } else if (opt.handler_string) {
            opt.handler_string(*ctx.target, value);
        }
        // A handler that sets halt_requested ends the environment pass, and apply_cmdline_args
        // then skips the arguments.
        if (ctx.target->halt_requested) break;
    }
    return {};
}

void print_usage(const CMDLineContext& ctx) {
    std::string text = "----- common params -----\n\n";
    for (const auto& opt : ctx.options) text += format_option_usage(opt);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

IntParse parse_int_text(const char* text) {
    IntParse out;
    char* end = nullptr;
    // The value strtoll produced is kept even on failure, so "12ab" gives value 12 with ok false.
    // strtoll clamps overflowing text to the int64 limits without an error here.
    out.value = std::strtoll(text, &end, 10);
    if (end == text) {
        out.error = fail("No digits were found");
    } else if (*end != '\0') {
        out.error = fail("Invalid characters after number");
    } else {
        out.ok = true;
    }
    return out;
}

bool has_option_env(const CMDLineOption& option) {
    // Only tests for presence; an empty value still counts as set.
    return option.env != nullptr && std::getenv(option.env) != nullptr;
}

bool read_option_env(const CMDLineOption& option, std::string& out) {
    if (option.env == nullptr) return false;
    const char* value = std::getenv(option.env);
    if (value == nullptr) return false;
    out = value;
    return true;
}

std::string format_option_usage(const CMDLineOption& option) {
    std::string head;
    for (size_t i = 0; i < option.names.size(); ++i) {
        head += option.names[i];
        if (i + 1 < option.names.size()) head += ", ";
        // Pads the first name and its comma to 7 characters so second names line up: {"-h",
        // "--help", "--usage"} gives "-h,    --help, --usage", 22 characters.
        if (i == 0 && option.names.size() > 1 && head.size() < 7) head.append(7 - head.size(), ' ');
    }
    if (option.value_hint != nullptr) {
        head += ' ';
        head += option.value_hint;
    }
    // A 22-character head is padded with 18 spaces so the help starts at column 40; a head of 38
    // or more gets a newline and 40 spaces instead.
    if (head.size() < help_column - 2) {
        head.append(help_column - head.size(), ' ');
    } else {
        head += '\n';
        head.append(help_column, ' ');
    }

    std::vector<std::string> lines;
    std::istringstream help(option.help);
    std::string line;
    // Each line of the help text is refilled on its own, so explicit newlines in help are kept as
    // line breaks.
    while (std::getline(help, line)) {
        for (auto& piece : refill_line(line)) lines.push_back(std::move(piece));
    }
    std::string out = head;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Lines after the first are indented to the help column so they sit under the first one.
        if (i > 0) out.append(help_column, ' ');
        out += lines[i];
        out += '\n';
    }
    return out;
}

Result apply_cmdline_args(int argc, char** argv, CMDLineContext& ctx) {
    CMDLineTarget& target = *ctx.target;
    // Names map to pointers into ctx.options, so the vector must not change during the pass. A
    // name registered twice maps to the later option, so an option from define named "-h" replaces
    // the built-in help.
    std::unordered_map<std::string, const CMDLineOption*> by_name;
    for (const auto& opt : ctx.options) {
        for (const char* name : opt.names) by_name[name] = &opt;
    }

    // The environment is applied first, so a command-line argument for the same option runs its
    // handler later and overrides it.
    Result env = apply_env(ctx);
    if (env.code != 0 || target.halt_requested) return env;

    for (int i = 1; i < argc; ++i) {
        const std::string arg(argv[i]);
        auto found = by_name.find(arg);
        if (found == by_name.end())
            return fail(fmt::format("error: invalid argument: {}", shown_argument(arg, ctx)));
        const CMDLineOption& opt = *found->second;
        // Warns when the option also has a set environment variable, since the argument will
        // replace the value taken from it.
        if (has_option_env(opt)) {
            std::fprintf(
                stderr,
                "warn: %s environment variable is set, but will be overwritten by command line argument %s\n",
                opt.env, arg.c_str());
        }
        if (opt.handler_void) {
            opt.handler_void(target);
        } else {
            // The next argv entry is taken as the value whatever it looks like: "--port --help"
            // passes "--help" to the port option. Only a value option in the last position fails
            // here.
            if (i + 1 >= argc) return fail(fmt::format("argument: {}, {}", arg, "expected value"));
            Result r = apply_value(target, opt, arg, argv[++i]);
            if (r.code != 0) return r;
        }
        // --version and a refused NPU binding end the run here: nothing after them is looked at.
        if (target.halt_requested) break;
    }
    return {};
}

bool ArgumentParser(const std::function<void(CMDLineContext&)>& define, int argc, char** argv,
                    CMDLineTarget& target, std::function<void(int, char**)> usage_callback) {
    try {
        CMDLineContext ctx;
        ctx.target = &target;
        ctx.usage_callback = std::move(usage_callback);
        ctx.options.push_back(make_help_option());
        define(ctx);

        // If the pass fails, exit_requested is set back, so a help met before the bad argument
        // neither prints usage nor stays set for the caller.
        const bool saved_exit = target.exit_requested;
        Result r = apply_cmdline_args(argc, argv, ctx);
        if (r.code != 0) {
            target.exit_requested = saved_exit;
            std::fprintf(stderr, "%s\n", r.message.c_str());
            return false;
        }
        // The usage is printed only when help was met and no handler halted. The result is still
        // true, so the caller must check exit_requested to know it should stop.
        if (target.halt_requested || !target.exit_requested) return true;
        print_usage(ctx);
        if (ctx.usage_callback) ctx.usage_callback(argc, argv);
        return true;
    } catch (const std::exception& e) {
        // Exceptions thrown by define, a handler or the usage callback are written to stdout, and
        // the call returns false like a parse error.
        std::printf("ArgumentParser: Exception: %s\n", e.what());
    } catch (...) {
        std::printf("ArgumentParser: Unkown Exception\n");
    }
    std::fflush(stdout);
    return false;
}

}  // namespace my_utils
