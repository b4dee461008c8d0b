// Stand-in for libmurkel: named loggers writing whole lines to a file and to the console.
#include "murkel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "murkel_testing.h"

namespace Quorvi::Murkel {
namespace {

struct logger {
    int fd = -1;
    std::string path;  // the current file, "<prefix>.log"
    LogLevel file_level = LOG_LEVEL_INFO;
};

struct registry {
    std::mutex mu;
    std::map<std::string, logger> loggers;
    std::string default_name;
    LogLevel console_level = LOG_LEVEL_INFO;
    // The least severity a sink takes: a line below it is dropped before it is formatted or locked.
    std::atomic<int> least_wanted{1};
};

// Leaked on purpose: threads may still log while static destructors run at process exit.
registry& reg() {
    static registry* r = new registry();
    return *r;
}

// Rank by severity: debug is least severe although it carries the highest number.
int severity(LogLevel level) {
    switch (level) {
        case LOG_LEVEL_DEBUG:
            return 0;
        case LOG_LEVEL_INFO:
            return 1;
        case LOG_LEVEL_WARNING:
            return 2;
        case LOG_LEVEL_ERROR:
            return 3;
        case LOG_LEVEL_FATAL:
            return 4;
    }
    return 3;
}

const char* level_name(LogLevel level) {
    switch (level) {
        case LOG_LEVEL_DEBUG:
            return "D";
        case LOG_LEVEL_INFO:
            return "I";
        case LOG_LEVEL_WARNING:
            return "W";
        case LOG_LEVEL_ERROR:
            return "E";
        case LOG_LEVEL_FATAL:
            return "F";
    }
    return "E";
}

LogLevel normalise(LogLevel level) {
    int v = static_cast<int>(level);
    return (v >= 0 && v <= 4) ? level : LOG_LEVEL_ERROR;
}

// Under the registry's lock, whenever a level or a logger changes.
void note_levels(registry& r) {
    int least = severity(r.console_level);
    for (const auto& entry : r.loggers) least = std::min(least, severity(entry.second.file_level));
    r.least_wanted.store(least, std::memory_order_relaxed);
}

const char* base_name(const char* path) {
    if (path == nullptr) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void write_all(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

int open_log_file(const std::string& path, int extra_flags) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | extra_flags, 0644);
}

// Moves the full file to ".1" (and each older one a number up, the last dropped) and continues in a fresh
// file. The fresh file is opened before any rename, so a failed open (no descriptor left) renames nothing;
// the full file is then emptied in place instead, which keeps the bound.
void rotate(logger& lg) {
    const std::string fresh = lg.path + ".new";
    const int fd = open_log_file(fresh, O_TRUNC);
    if (fd < 0) {
        if (::ftruncate(lg.fd, 0) != 0) {
            ::close(lg.fd);
            lg.fd = -1;
        }
        return;
    }
    for (int i = testing::ROTATED_FILES; i > 1; --i)
        ::rename((lg.path + "." + std::to_string(i - 1)).c_str(),
                 (lg.path + "." + std::to_string(i)).c_str());
    ::rename(lg.path.c_str(), (lg.path + ".1").c_str());
    ::rename(fresh.c_str(), lg.path.c_str());
    ::close(lg.fd);
    lg.fd = fd;
}

// Appends one line, rotating first when it would take the file past FILE_BYTES. The size is read from the
// file itself, so lines appended by another process sharing the file count too.
void write_line(logger& lg, const std::string& text) {
    struct stat st {};
    if (::fstat(lg.fd, &st) == 0 && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) + text.size() > testing::FILE_BYTES)
        rotate(lg);
    if (lg.fd >= 0) write_all(lg.fd, text);
}

std::string format_message(const char* format, va_list args) {
    if (format == nullptr) return {};
    char small[1024];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, args);
    big.resize(static_cast<size_t>(n));
    return big;
}

// "2026-12-14 15:20:01.123 I 12345 file.cpp:42 message\n"
std::string layout(LogLevel level, const char* file, int line, const std::string& message) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char stamp[64];
    size_t len = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + len, sizeof stamp - len, ".%03ld", ts.tv_nsec / 1000000);
    char head[160];
    std::snprintf(head, sizeof head, "%s %s %ld %s:%d ", stamp, level_name(level),
                  static_cast<long>(::syscall(SYS_gettid)), base_name(file), line);
    std::string out = head;
    out += message;
    // One line never outgrows its file, nor a redirected console's margin.
    if (out.size() >= testing::LINE_BYTES) {
        size_t keep = testing::LINE_BYTES - 1;
        while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
        out.resize(keep);
    }
    out += '\n';
    return out;
}

}  // namespace

bool is_logger_exists(const std::string& name) {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.loggers.count(name) != 0;
}

bool mrklger(const std::string& name, const std::string& prefix, int /*mode*/) {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.loggers.count(name) != 0) return false;
    logger lg;
    lg.path = prefix + ".log";
    lg.fd = open_log_file(lg.path, 0);
    if (lg.fd < 0) {
        std::string msg = "murkel: cannot open log file " + lg.path + ": " + std::strerror(errno) + "\n";
        write_all(2, msg);
    }
    r.loggers.emplace(name, lg);
    note_levels(r);
    if (r.default_name.empty()) r.default_name = name;
    return lg.fd >= 0;
}

void mrkl_set_log_level(const std::string& name, LogLevel level) {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) it->second.file_level = normalise(level);
    note_levels(r);
}

void mrkl_set_console_level(LogLevel level) {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    r.console_level = normalise(level);
    note_levels(r);
}

void mrkl_log(const char* tag, LogLevel level, const char* file, int line, const char* format, ...) {
    level = normalise(level);
    registry& r = reg();
    if (severity(level) < r.least_wanted.load(std::memory_order_relaxed)) return;
    va_list args;
    va_start(args, format);
    std::string message = format_message(format, args);
    va_end(args);
    std::string text = layout(level, file, line, message);

    // One lock around both writes keeps the file and the console in the same line order.
    std::lock_guard<std::mutex> lock(r.mu);
    logger* lg = nullptr;
    if (tag != nullptr && tag[0] != '\0') {
        auto it = r.loggers.find(tag);
        if (it != r.loggers.end()) lg = &it->second;
    }
    if (lg == nullptr && !r.default_name.empty()) lg = &r.loggers.at(r.default_name);
    if (lg != nullptr && lg->fd >= 0 && severity(level) >= severity(lg->file_level)) write_line(*lg, text);
    if (severity(level) >= severity(r.console_level)) write_all(1, text);
}

namespace testing {

void reset() {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    for (auto& entry : r.loggers) {
        if (entry.second.fd >= 0) ::close(entry.second.fd);
    }
    r.loggers.clear();
    r.default_name.clear();
    r.console_level = LOG_LEVEL_INFO;
    note_levels(r);
}

}  // namespace testing

}  // namespace Quorvi::Murkel
