// Exit printers for failed commands.
#include "pkg/cobra_util/exit.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "pkg/strutil/strutil.h"

namespace cobra_util {
namespace {

[[noreturn]] void finish(int code) { std::exit(OutputStatus(code)); }

}  // namespace

int OutputStatus(int code, int writeErrno) {
    // std::cout writes through stdout (synchronised with stdio), so stdout's error flag covers both.
    errno = 0;
    std::cout.flush();
    int seen = std::cout.fail() ? errno : 0;
    if (std::fflush(stdout) != 0) seen = errno;
    if (writeErrno == 0) writeErrno = seen;
    const bool failed = writeErrno != 0 || std::ferror(stdout) || std::cout.fail();
    if (failed && code == 0) {
        std::string reason = writeErrno != 0 ? std::strerror(writeErrno) : "write error";
        if (!reason.empty())
            reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        std::cerr << "Error: write standard output: " << reason << "\n";
        code = 1;
    }
    std::cerr.flush();
    return code;
}

[[noreturn]] void Exit(int code) { finish(code); }

// An error is one line: a line break a peer put into it is shown, not obeyed.
void ExitWithError(int code, const errs::Error& err) {
    std::cerr << "Error: " << strutil::Printable(err.Message()) << "\n";
    finish(code);
}

void ExitWithErrors(int code, const std::vector<errs::Error>& errs) {
    for (const errs::Error& e : errs) std::cerr << "Error: " << strutil::Printable(e.Message()) << "\n";
    finish(code);
}

RichError& RichError::Cause(errs::Error cause) {
    cause_ = std::move(cause);
    return *this;
}

RichError& RichError::Suggest(std::string suggestion) {
    suggestions_.push_back(std::move(suggestion));
    return *this;
}

RichError& RichError::Context(std::string name, std::string value) {
    context_.emplace_back(std::move(name), std::move(value));
    return *this;
}

std::string RichError::Text() const {
    // Messages often carry a peer's text: its terminal controls and line breaks are shown, never obeyed.
    // Only the suggestions, which are ours, may span lines.
    auto shown = [](std::string_view s) { return strutil::Printable(s); };
    std::string out = fmt::format("✗ Error: {}\n", shown(message_));
    if (cause_.Failed()) out += fmt::format("└─ Caused by: {}\n", shown(cause_.Message()));
    if (!context_.empty()) {
        out += "\nContext:\n";
        for (const auto& [k, v] : context_) out += fmt::format("  {}: {}\n", k, shown(v));
    }
    if (!suggestions_.empty()) {
        out += "\n! Suggestions:\n";
        for (size_t i = 0; i < suggestions_.size(); ++i)
            out += fmt::format("  {}. {}\n", i + 1, strutil::Printable(suggestions_[i], true));
    }
    return out;
}

void RichError::Exit() const {
    std::cerr << Text();
    finish(code_);
}

}  // namespace cobra_util
