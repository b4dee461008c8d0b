// Version functions and the SDK's own log file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "pyrrow.h"
#include "pyrrow_testing.h"
#include "standin_log.h"

namespace zelmot::pyrrow {
namespace {

struct sdk_log {
    std::mutex mu;
    int fd = -1;
    std::string path;
    int level = LOG_LEVEL_INFO;
};

sdk_log& log_state() {
    static sdk_log* s = new sdk_log();  // leaked: may be used during process exit
    return *s;
}

int open_log_file(const std::string& path, int extra_flags) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | extra_flags, 0644);
}

// Moves the full file to ".1" (older ones up, the oldest dropped) and continues in a fresh one. The fresh
// file is opened before any rename; when that fails the full file is emptied in place instead.
void rotate(sdk_log& s) {
    const std::string fresh = s.path + ".new";
    const int fd = open_log_file(fresh, O_TRUNC);
    if (fd < 0) {
        if (::ftruncate(s.fd, 0) != 0) {
            ::close(s.fd);
            s.fd = -1;
        }
        return;
    }
    for (int i = testing::LOG_ROTATED_FILES; i > 1; --i)
        ::rename((s.path + "." + std::to_string(i - 1)).c_str(), (s.path + "." + std::to_string(i)).c_str());
    ::rename(s.path.c_str(), (s.path + ".1").c_str());
    ::rename(fresh.c_str(), s.path.c_str());
    ::close(s.fd);
    s.fd = fd;
}

}  // namespace

uint32_t get_abi_version() {
    // Tests make the stand-in report another ABI to exercise the server's start-up check.
    if (const char* v = std::getenv("PYRROW_STANDIN_ABI_VERSION"); v != nullptr && *v != '\0')
        return static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    return 3;
}

std::string get_library_version() {
    if (const char* v = std::getenv("PYRROW_STANDIN_LIBRARY_VERSION"); v != nullptr && *v != '\0') return v;
    return "V2.4.0.139";
}

std::string set_log_file_prefix(const std::string& prefix) {
    sdk_log& s = log_state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.path.clear();
    if (prefix.empty()) return {};
    s.path = prefix + "_pyrrow.log";
    s.fd = open_log_file(s.path, 0);
    return s.path;
}

int set_log_level(LogLevel level) {
    if (level < LOG_LEVEL_INFO || level > LOG_LEVEL_FATAL) return -1;
    sdk_log& s = log_state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.level = level;
    return 0;
}

namespace detail {

void sdk_log_line(int level, const char* format, ...) {
    sdk_log& s = log_state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.fd < 0 || level < s.level) return;
    char line[1024];
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    size_t n = std::strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S [PYRROW] ", &local);
    va_list args;
    va_start(args, format);
    int m = std::vsnprintf(line + n, sizeof line - n - 1, format, args);
    va_end(args);
    if (m < 0) return;
    n = std::min(sizeof line - 2, n + static_cast<size_t>(m));
    line[n++] = '\n';
    // The size comes from the file itself, so lines of another process sharing it count too.
    struct stat st {};
    if (::fstat(s.fd, &st) == 0 && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) + n > testing::LOG_FILE_BYTES)
        rotate(s);
    if (s.fd < 0) return;
    ssize_t ignored = ::write(s.fd, line, n);
    (void)ignored;
}

}  // namespace detail
}  // namespace zelmot::pyrrow
