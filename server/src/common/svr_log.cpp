// Server logging: the early log, the level names and the switch to the murkel logger "api_svr".
#include "common/svr_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pyrrow.h"

namespace zelmot::drovik {

std::atomic<bool> formal_log_active{false};

namespace {
constexpr char kEarlyPrefix[] = "[EARLY_LOG][SVR] ";
constexpr size_t kEarlyBufSize = 512;
constexpr const char* kLoggerName = "api_svr";
}  // namespace

void early_log(const char* format, ...) {
    char buf[kEarlyBufSize];
    const size_t prefix_len = sizeof(kEarlyPrefix) - 1;
    memcpy(buf, kEarlyPrefix, prefix_len);
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the message and always leaves the closing zero inside the buffer.
    int n = vsnprintf(buf + prefix_len, kEarlyBufSize - prefix_len, format, args);
    va_end(args);
    if (n < 0) n = 0;
    size_t len = prefix_len + std::min(static_cast<size_t>(n), kEarlyBufSize - prefix_len - 1);
    size_t off = 0;
    while (off < len) {
        ssize_t w = write(STDOUT_FILENO, buf + off, len - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
}

int parse_log_level(const std::string& text) {
    if (text == "INFO") return SVR_LOG_LEVEL_INFO;
    if (text == "WARNING") return SVR_LOG_LEVEL_WARNING;
    if (text == "ERROR") return SVR_LOG_LEVEL_ERROR;
    if (text == "FATAL") return SVR_LOG_LEVEL_FATAL;
    return SVR_LOG_LEVEL_ERROR;
}

void init_svr_logger(const std::string& prefix) {
    if (prefix.empty()) {
        SVR_LOG_ERROR("[TARNEL] log_file can't be empty!");
        return;
    }
    if (!Quorvi::Murkel::is_logger_exists(kLoggerName)) Quorvi::Murkel::mrklger(kLoggerName, prefix, 2);
}

void set_svr_log_level(int level) {
    const auto lvl = static_cast<Quorvi::Murkel::LogLevel>(level);
    if (Quorvi::Murkel::is_logger_exists(kLoggerName)) Quorvi::Murkel::mrkl_set_log_level(kLoggerName, lvl);
    Quorvi::Murkel::mrkl_set_console_level(lvl);
}

void switch_to_formal_log(std::string& log_folder, const std::string& log_level) {
    if (!log_folder.empty() && log_folder.back() != '/') log_folder.push_back('/');
    const std::string prefix = log_folder + "oai_api_svr";
    (void)zelmot::pyrrow::set_log_file_prefix(prefix);
    init_svr_logger(prefix);
    const int level = parse_log_level(log_level);
    zelmot::pyrrow::set_log_level(static_cast<zelmot::pyrrow::LogLevel>(level));
    set_svr_log_level(level);
    early_log("formal logging system is now active, switching from early_log.\n");
    formal_log_active.store(true);
    SVR_LOG_INFO("[SVR] formal logging system started.");
}

void log_svr_text(int level, const std::string& text, const char* file, int line) {
    if (formal_log_active.load()) {
        Quorvi::Murkel::mrkl_log("", static_cast<Quorvi::Murkel::LogLevel>(level), file, line, "[SVR] %s",
                                 text.c_str());
    } else {
        early_log("%s\n", text.c_str());
    }
}

}  // namespace zelmot::drovik
