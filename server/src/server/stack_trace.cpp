// The stack-trace block, written with write() only so that a fatal-signal handler may print it.
#include "svr/stack_trace.h"

#include <execinfo.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace zelmot::drovik {

namespace {

char decimal_buf[32];

// backtrace() loads the unwinder on its first call, which allocates: do that when the library loads,
// not inside a fatal-signal handler.
[[maybe_unused]] const bool unwinder_loaded = [] {
    void* frame[1];
    return backtrace(frame, 1) >= 0;
}();

void write_all(const char* text, size_t len) {
    while (len > 0) {
        const ssize_t n = write(STDERR_FILENO, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void write_text(const char* text) { write_all(text, strlen(text)); }

constexpr char kRule[] =
    "<---------------------------------------------------------------------->"
    " \n";

}  // namespace

const char* format_decimal_static(uint64_t n, size_t* len) {
    memset(decimal_buf, 0, sizeof(decimal_buf));
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    for (size_t i = 0; i < count; ++i) decimal_buf[i] = digits[count - 1 - i];
    if (len != nullptr) *len = count;
    return decimal_buf;
}

void print_stack_trace(int sig) {
    // backtrace_symbols_fd writes each frame's text without allocating, so the block is safe to print
    // from a fatal-signal handler even when the heap is what broke.
    const int saved_errno = errno;
    void* frames[128];
    const int depth = backtrace(frames, 128);
    write_all(kRule, sizeof(kRule) - 1);
    write_text("ReceiveSignal: ");
    const char* name = strsignal(sig);
    write_text(name != nullptr ? name : "");
    write_text("\n");
    write_all(kRule, sizeof(kRule) - 1);
    write_text("STACK_TRACE(): \n");
    for (int i = 0; i < depth; ++i) {
        size_t len = 0;
        const char* digits = format_decimal_static(static_cast<uint64_t>(i), &len);
        write_text("#");
        write_all(digits, len);
        write_text(" ");
        backtrace_symbols_fd(&frames[i], 1, STDERR_FILENO);  // the symbol text and a newline
    }
    write_all(kRule, sizeof(kRule) - 1);
    errno = saved_errno;
}

}  // namespace zelmot::drovik
