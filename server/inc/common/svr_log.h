// Server logging: the early log (plain lines on standard output until the configuration is read) and the
// formal log through the murkel logger "api_svr" afterwards.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "murkel.h"

namespace zelmot::drovik {

// Levels of the formal log, numbered as murkel numbers them (debug is the least severe).
enum svr_log_level : int {
    SVR_LOG_LEVEL_INFO = 0,
    SVR_LOG_LEVEL_WARNING = 1,
    SVR_LOG_LEVEL_ERROR = 2,
    SVR_LOG_LEVEL_FATAL = 3,
    SVR_LOG_LEVEL_DEBUG = 4,
};

// True once start-up has switched to the formal log; never cleared. Readable from any thread.
extern std::atomic<bool> formal_log_active;

// Writes "[EARLY_LOG][SVR] " and the printf-formatted message to standard output with one write; the
// whole line is cut at 511 characters. No newline is added. Thread-safe.
void early_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "INFO" 0, "WARNING" 1, "ERROR" 2, "FATAL" 3 (exact, case-sensitive); any other text 2.
int parse_log_level(const std::string& text);

// Creates the murkel logger "api_svr" on `prefix` unless it exists; an empty prefix only logs an error.
void init_svr_logger(const std::string& prefix);

// File threshold of "api_svr" (when it exists) and the console threshold, both to `level`.
void set_svr_log_level(int level);

// The one switch from the early to the formal log: appends '/' to a non-empty `log_folder` that lacks
// one, points the pyrrow log and "api_svr" at log_folder + "oai_api_svr", sets both levels from
// `log_level`, prints the switch line and sets `formal_log_active`.
void switch_to_formal_log(std::string& log_folder, const std::string& log_level);

// Logs one ready text: formal "[SVR] %s" at `level` once the formal log is active, else early "%s\n".
// For code that runs both before and after the switch (path and file helpers).
void log_svr_text(int level, const std::string& text, const char* file, int line);

// Size from which a redirected stream's file is rotated at the next check.
inline constexpr int64_t STREAM_FILE_BYTES = int64_t{8} << 20;
// Full files kept besides the current one: "<path>.1" (the newest) .. "<path>.2".
inline constexpr int STREAM_ROTATED_FILES = 2;

// From now on `target_fd` writes into the file at `path`, which `held_fd` (the redirect's own
// descriptor, kept for the crash path) also refers to. Replaces an earlier entry for `target_fd`.
// Thread-safe.
void watch_stream_file(int target_fd, int held_fd, const std::string& path);

// Rotates each watched file that has reached STREAM_FILE_BYTES: it becomes "<path>.1" (older ones move
// up, the oldest is dropped) and both descriptors continue in a fresh file at `path`. An entry whose
// descriptors no longer refer to the same file (closed or redirected elsewhere) is left alone. Called
// after each formal log line, whose console copy is the streams' steady writer; a file thus holds at
// most STREAM_FILE_BYTES plus the lines written while the check runs. Thread-safe; one atomic load
// when nothing is watched.
void bound_stream_files();

// Bytes of a client's text (a prompt, a reply, a name) that one log line shows at most.
inline constexpr size_t LOG_TEXT_LIMIT = 4096;

// A client's text as a log line may carry it: at most LOG_TEXT_LIMIT bytes of it (whole characters),
// with control characters escaped ("\n", "\r", "\t", "\u001b", C1 controls alike) and bytes that are
// no UTF-8 written as "\xNN", then "...(N more bytes)" when anything was cut. `omitted` counts bytes the
// caller already left out after `text`.
std::string log_text(std::string_view text, size_t omitted = 0);

namespace detail {
// Formats `format` with fmt and logs the result as "[SVR] %s" at `level`.
template <typename... Args>
void log_fmt_text(int level, const char* file, int line, fmt::format_string<Args...> format, Args&&... args) {
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    Quorvi::Murkel::mrkl_log("", static_cast<Quorvi::Murkel::LogLevel>(level), file, line, "[SVR] %s",
                             text.c_str());
    bound_stream_files();
}
}  // namespace detail

}  // namespace zelmot::drovik

// printf-style formal log lines with the caller's file and line; the format carries its own tag,
// e.g. SVR_LOG_INFO("[SVR] new task, id = %d", id). Every formal line is followed by the check that
// keeps the files of redirected standard streams, which receive murkel's console copy, bounded.
#define SVR_LOG(level, format, ...)                                                                     \
    (::Quorvi::Murkel::mrkl_log("", static_cast<::Quorvi::Murkel::LogLevel>(level), __FILE__, __LINE__, \
                                format __VA_OPT__(, ) __VA_ARGS__),                                     \
     ::zelmot::drovik::bound_stream_files())
#define SVR_LOG_INFO(format, ...) SVR_LOG(0, format __VA_OPT__(, ) __VA_ARGS__)
#define SVR_LOG_WARN(format, ...) SVR_LOG(1, format __VA_OPT__(, ) __VA_ARGS__)
#define SVR_LOG_ERROR(format, ...) SVR_LOG(2, format __VA_OPT__(, ) __VA_ARGS__)
#define SVR_LOG_FATAL(format, ...) SVR_LOG(3, format __VA_OPT__(, ) __VA_ARGS__)
#define SVR_LOG_DEBUG(format, ...) SVR_LOG(4, format __VA_OPT__(, ) __VA_ARGS__)

// "{}"-style lines logged as "[SVR] %s", e.g. SVR_LOGF_ERROR("model_id = {} not exsit, please check it.",
// id).
#define SVR_LOGF(level, ...) ::zelmot::drovik::detail::log_fmt_text(level, __FILE__, __LINE__, __VA_ARGS__)
#define SVR_LOGF_INFO(...) SVR_LOGF(0, __VA_ARGS__)
#define SVR_LOGF_WARN(...) SVR_LOGF(1, __VA_ARGS__)
#define SVR_LOGF_ERROR(...) SVR_LOGF(2, __VA_ARGS__)
#define SVR_LOGF_DEBUG(...) SVR_LOGF(4, __VA_ARGS__)

// Slot lines "[SLOT] %20.*s: id %2d | task %d | " + format, with the given function name.
#define SLOT_LOG_FN(level, func, slot_id, task_id, format, ...)                                         \
    (::Quorvi::Murkel::mrkl_log("", static_cast<::Quorvi::Murkel::LogLevel>(level), __FILE__, __LINE__, \
                                "[SLOT] %20.*s: id %2d | task %d | " format, 20, func, (int)(slot_id),  \
                                (int)(task_id)__VA_OPT__(, ) __VA_ARGS__),                              \
     ::zelmot::drovik::bound_stream_files())
// Slot lines named after the enclosing function.
#define SLOT_LOG(level, slot_id, task_id, format, ...) \
    SLOT_LOG_FN(level, __func__, slot_id, task_id, format __VA_OPT__(, ) __VA_ARGS__)
