// Server logging: the early log, the level names, the switch to the murkel logger "api_svr" and the
// size bound of redirected standard streams.
#include "common/svr_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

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

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at text[i] that ends before `end`, or 0; sets the code point.
size_t utf8_sequence(std::string_view text, size_t i, size_t end, uint32_t& cp) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > end || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 1; k < len; ++k) {
        if (!is_continuation(byte(i + k))) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    return len;
}

void append_control(std::string& out, uint32_t cp) {
    switch (cp) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            out += fmt::format("\\u{:04x}", cp);
    }
}

}  // namespace

std::string log_text(std::string_view text, size_t omitted) {
    size_t keep = text.size();
    if (keep > LOG_TEXT_LIMIT) {
        keep = LOG_TEXT_LIMIT;
        // End on a character boundary (a sequence is at most four bytes long).
        for (int back = 0; back < 3 && keep > 0 && is_continuation(static_cast<unsigned char>(text[keep]));
             ++back)
            --keep;
    }
    omitted += text.size() - keep;

    std::string out;
    out.reserve(keep + 32);
    for (size_t i = 0; i < keep;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) {
                append_control(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t len = utf8_sequence(text, i, keep, cp);
        if (len == 0) {
            out += fmt::format("\\x{:02x}", c);
            ++i;
        } else if (cp <= 0x9F) {
            append_control(out, cp);  // C1 controls
            i += len;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    if (omitted > 0) out += fmt::format("...({} more bytes)", omitted);
    return out;
}

void log_svr_text(int level, const std::string& text, const char* file, int line) {
    if (formal_log_active.load()) {
        Quorvi::Murkel::mrkl_log("", static_cast<Quorvi::Murkel::LogLevel>(level), file, line, "[SVR] %s",
                                 text.c_str());
        bound_stream_files();
    } else {
        early_log("%s\n", text.c_str());
    }
}

// Rotation of the files that the standard streams are redirected into.

namespace {

struct stream_file {
    int target_fd = -1;
    int held_fd = -1;
    std::string path;
};

struct watch_list {
    std::mutex mu;
    std::vector<stream_file> files;
    std::atomic<bool> any{false};
};

// Leaked on purpose: threads may still log while static destructors run at process exit.
watch_list& watched() {
    static watch_list* w = new watch_list();
    return *w;
}

// The size of the file both descriptors refer to, or -1 when they no longer share one.
int64_t shared_file_size(const stream_file& f) {
    struct stat target {};
    struct stat held {};
    if (fstat(f.target_fd, &target) != 0 || fstat(f.held_fd, &held) != 0) return -1;
    if (target.st_dev != held.st_dev || target.st_ino != held.st_ino || !S_ISREG(target.st_mode)) return -1;
    return static_cast<int64_t>(target.st_size);
}

// The fresh file is opened before any rename, so a failed open (no descriptor left) renames nothing;
// the full file is then emptied in place, which the append mode of both descriptors makes safe.
void rotate(const stream_file& f) {
    const std::string fresh = f.path + ".new";
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        (void)!ftruncate(f.target_fd, 0);  // nothing more to do when even that fails
        return;
    }
    for (int i = STREAM_ROTATED_FILES; i > 1; --i)
        rename((f.path + "." + std::to_string(i - 1)).c_str(), (f.path + "." + std::to_string(i)).c_str());
    rename(f.path.c_str(), (f.path + ".1").c_str());
    rename(fresh.c_str(), f.path.c_str());
    // The stream itself stays inheritable, as the first redirect left it; the held copy does not.
    dup2(fd, f.target_fd);
    dup3(fd, f.held_fd, O_CLOEXEC);
    close(fd);
}

}  // namespace

void watch_stream_file(int target_fd, int held_fd, const std::string& path) {
    watch_list& w = watched();
    std::lock_guard<std::mutex> lock(w.mu);
    stream_file entry{target_fd, held_fd, path};
    bool replaced = false;
    for (stream_file& f : w.files) {
        if (f.target_fd != target_fd) continue;
        f = entry;
        replaced = true;
    }
    if (!replaced) w.files.push_back(entry);
    w.any.store(true);
}

void bound_stream_files() {
    watch_list& w = watched();
    if (!w.any.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(w.mu);
    for (const stream_file& f : w.files) {
        if (shared_file_size(f) >= STREAM_FILE_BYTES) rotate(f);
    }
}

}  // namespace zelmot::drovik
