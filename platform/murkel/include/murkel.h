// murkel: the device's small line logger (our stand-in for the platform's libmurkel.so).
#pragma once

#include <string>

namespace Quorvi::Murkel {

// Log levels as numbered by the platform. Severity order is DEBUG < INFO < WARNING < ERROR < FATAL,
// although DEBUG carries the highest number.
enum LogLevel : int {
    LOG_LEVEL_INFO = 0,
    LOG_LEVEL_WARNING = 1,
    LOG_LEVEL_ERROR = 2,
    LOG_LEVEL_FATAL = 3,
    LOG_LEVEL_DEBUG = 4,
};

// True when a logger of that name has been created in this process. Thread-safe.
bool is_logger_exists(const std::string& name);

// Creates the named logger; its lines go to the file `<prefix>.log` (appended, created 0644; the folder
// must exist). A line that would take the file past 8 MiB first moves it to `<prefix>.log.1` (the older
// `.1` to `.2`, the oldest dropped), so one logger's files never exceed 24 MiB. The first logger created
// becomes the default one. `mode` is accepted for compatibility and ignored. Returns false when the name
// already exists or the file cannot be opened (the logger then still exists and writes to the console only).
// Thread-safe.
bool mrklger(const std::string& name, const std::string& prefix, int mode);

// File threshold of the named logger (lines less severe are not written to its file); default INFO.
// Unknown names are ignored. Thread-safe.
void mrkl_set_log_level(const std::string& name, LogLevel level);

// Console threshold shared by all loggers (lines less severe are not printed); default INFO. Thread-safe.
void mrkl_set_console_level(LogLevel level);

// Writes one printf-formatted line (cut to 64 KiB). An empty or unknown tag selects the default logger.
// Each line is written whole with one write to the logger's file (at or above its threshold) and one to
// standard output (at or above the console threshold). Before any logger exists lines go to the console only.
// Callable from any thread. A level outside 0..4 is treated as ERROR.
void mrkl_log(const char* tag, LogLevel level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace Quorvi::Murkel
