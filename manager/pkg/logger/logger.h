// Process-wide structured log: one JSON object per line in a size-rotated, pruned and gzip-compressed file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errs/error.h"

namespace logger {

// Seconds, written as a JSON number.
using Seconds = std::chrono::duration<double>;

// One named value of a record. Build them with String, Int, Err, Duration or Secret.
struct Field {
    std::string key;
    std::variant<std::string, int64_t, Seconds> value;
};

// A text field.
Field String(std::string key, std::string value);
// An integer field, written as a JSON number.
Field Int(std::string key, int64_t value);
// The error's text under the key "error".
Field Err(const errs::Error& err);
// A time span under `key`, written as seconds.
Field Duration(std::string key, Seconds value);
// Never the secret itself: `<key>Len` with its length in bytes, so a record can show a token was there.
Field Secret(std::string key, std::string_view secret);

// Where and how the log is written; taken from the `log` section of system.yaml.
struct Options {
    std::string filePath;    // the active file; empty means <temp dir>/tarnel.log
    int64_t maxSizeMb = 0;   // rotate before a write would reach this size; 0 means 100
    int64_t maxAgeDays = 0;  // rotated files older than this are removed; 0 keeps all for age
    int64_t maxBackups = 0;  // rotated files kept, newest first; 0 keeps them all
};

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

namespace detail {
class RotatingFile;
}

// A structured logger at the fixed level info. Thread-safe: each record is written whole under a lock.
// A record that cannot be written is lost silently; logging never stops a command.
class Logger {
  public:
    // A logger that drops everything (what GlobalLogger() is before Init).
    Logger();
    // A logger writing to the file described by `opts`.
    explicit Logger(const Options& opts);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Dropped at the fixed level; kept so callers can leave diagnostic calls in place.
    void Debug(std::string_view msg, std::vector<Field> fields = {},
               std::source_location loc = std::source_location::current());
    void Info(std::string_view msg, std::vector<Field> fields = {},
              std::source_location loc = std::source_location::current());
    void Warn(std::string_view msg, std::vector<Field> fields = {},
              std::source_location loc = std::source_location::current());
    void Error(std::string_view msg, std::vector<Field> fields = {},
               std::source_location loc = std::source_location::current());

    // Blocks until background pruning and compression of rotated files have finished.
    void WaitForHousekeeping();

  private:
    void write(Level level, std::string_view msg, const std::vector<Field>& fields,
               const std::source_location& loc);

    std::unique_ptr<detail::RotatingFile> file_;
};

// Builds GlobalLogger from `opts` on the first call; later calls do nothing.
void Init(const Options& opts);

// The process-wide logger; drops every record until Init has run.
Logger& GlobalLogger();

// "<directory>/<file>:<line>" of a source location: the last directory, the file name and the line.
std::string CallerText(const std::source_location& loc);

// Encodes one record line (without the newline): level, time, file, msg, appName, then the fields.
std::string EncodeRecord(Level level, std::chrono::system_clock::time_point when, std::string_view file,
                         std::string_view msg, const std::vector<Field>& fields);

}  // namespace logger
