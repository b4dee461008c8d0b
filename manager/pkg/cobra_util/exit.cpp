// Exit printers for failed commands, the output status and the standard descriptors behind it.
#include "pkg/cobra_util/exit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>

#include "pkg/file_util/file_util.h"
#include "pkg/strutil/strutil.h"

namespace cobra_util {
namespace {

[[noreturn]] void finish(int code) { std::exit(OutputStatus(code)); }

int firstWriteErrno = 0;  // of the first write to standard output that failed

// Writes stdio's buffer to descriptor 1, keeping the errno of a failure: stdio keeps only its error flag,
// and a caller that flushes without looking loses the reason.
ssize_t writeOutput(void*, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (firstWriteErrno == 0) firstWriteErrno = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// std::cout's buffer: like libstdc++'s synchronised one it writes straight into stdout, whichever stream
// stdout is now, so std::cout and stdio keep their order.
class stdoutBuffer : public std::streambuf {
  protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? traits_type::not_eof(c) : c;
        return std::fputc(c, stdout) == EOF ? traits_type::eof() : c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<size_t>(n), stdout));
    }
    int sync() override { return std::fflush(stdout) == 0 ? 0 : -1; }
};

}  // namespace

errs::Error HoldStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Not close-on-exec: a child's standard descriptors are taken as well. The lower ones are open, so
        // the open takes this number.
        int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held < 0) return file_util::PathError("open", "/dev/null", errno);
        if (held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
    return {};
}

void NoteStandardOutputErrors() {
    FILE* noted = ::fopencookie(nullptr, "w", {nullptr, writeOutput, nullptr, nullptr});
    if (noted == nullptr) return;
    std::fflush(stdout);
    // Buffered as stdio buffers descriptor 1 itself: by line on a terminal, else in blocks.
    std::setvbuf(noted, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = noted;
    // Never destroyed: std::cout is flushed at exit, after static objects have gone.
    static auto* buffer = new stdoutBuffer;
    std::cout.rdbuf(buffer);
}

int OutputStatus(int code, int writeErrno) {
    // std::cout writes through stdout, so stdout's error flag covers both.
    errno = 0;
    std::cout.flush();
    int seen = std::cout.fail() ? errno : 0;
    if (std::fflush(stdout) != 0) seen = errno;
    if (writeErrno == 0) writeErrno = seen;
    if (writeErrno == 0) writeErrno = firstWriteErrno;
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
