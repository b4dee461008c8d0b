// Structured log records: encoding, levels and the process-wide logger.
#include "pkg/logger/logger.h"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "pkg/logger/logger_testing.h"
#include "pkg/logger/rotating_file.h"

namespace logger {
namespace {

// Records below this level are dropped in write, so Debug calls never reach the file.
constexpr Level kMinLevel = Level::Info;
constexpr uint64_t kDefaultMaxMb = 100;

// Maps each level to its lowercase name for the record's "level" key.
const char* levelName(Level level) {
    switch (level) {
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warn:
            return "warn";
        case Level::Error:
            return "error";
    }
    // Reached only if a Level holds a value outside the four enumerators; such a record is
    // labelled as info.
    return "info";
}

// Dumps the text as a JSON string literal with quotes and escapes, replacing invalid UTF-8 instead
// of throwing, so a bad byte in a message cannot stop a record from being written.
std::string quote(std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// 2026-08-27T14:20:45.123+0800 in local time.
std::string localTimeText(std::chrono::system_clock::time_point when) {
    time_t secs = std::chrono::system_clock::to_time_t(when);
    // The remainder is negative for times before the epoch, so it is shifted back into 0..999.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    // Seconds east of UTC; for example, 28800 gives sign '+', 28800/3600 = 8 hours and 0 minutes,
    // written "+0800".
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{}{:02d}{:02d}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms),
                       sign, off / 3600, (off % 3600) / 60);
}

// Strings are quoted as JSON, while integers and seconds are written bare as JSON numbers.
std::string fieldValue(const Field& f) {
    if (const auto* s = std::get_if<std::string>(&f.value)) return quote(*s);
    if (const auto* i = std::get_if<int64_t>(&f.value)) return std::to_string(*i);
    return fmt::format("{}", std::get<Seconds>(f.value).count());  // shortest form: 2, not 2.0
}

// A function-local static, so the slot exists before any first use, whatever the order in which
// statics are initialized.
std::unique_ptr<Logger>& globalSlot() {
    static std::unique_ptr<Logger> slot;
    return slot;
}

// Guards building and (in tests) dropping the global logger.
std::mutex initMutex;

}  // namespace

Field String(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
Field Int(std::string key, int64_t value) { return {std::move(key), value}; }
Field Err(const errs::Error& err) { return {"error", err.Message()}; }
Field Duration(std::string key, Seconds value) { return {std::move(key), value}; }
Field Secret(std::string key, std::string_view secret) {
    return {std::move(key) + "Len", static_cast<int64_t>(secret.size())};
}

std::string CallerText(const std::source_location& loc) {
    std::filesystem::path p(loc.file_name());
    std::string dir = p.parent_path().filename().string();
    std::string file = p.filename().string();
    return fmt::format("{}{}:{}", dir.empty() ? "" : dir + "/", file, loc.line());
}

std::string EncodeRecord(Level level, std::chrono::system_clock::time_point when, std::string_view file,
                         std::string_view msg, const std::vector<Field>& fields) {
    // The doubled braces are fmt escapes for a literal "{"; level and time need no quoting, while
    // file and msg pass through quote.
    std::string out = fmt::format(R"({{"level":"{}","time":"{}","file":{},"msg":{},"appName":"tarnel")",
                                  levelName(level), localTimeText(when), quote(file), quote(msg));
    for (const Field& f : fields) out += fmt::format(",{}:{}", quote(f.key), fieldValue(f));
    out += "}";
    return out;
}

Logger::Logger() = default;

Logger::Logger(const Options& opts) {
    detail::RotationSettings s;
    s.path = opts.filePath;
    // Nothing configured: a file named after the program in the temporary folder.
    if (s.path.empty()) s.path = (std::filesystem::temp_directory_path() / "tarnel.log").string();
    uint64_t mb = opts.maxSizeMb > 0 ? static_cast<uint64_t>(opts.maxSizeMb) : kDefaultMaxMb;
    constexpr uint64_t kMb = 1024 * 1024;
    // A size too large to count in bytes means no practical limit, never a wrap to zero.
    s.maxBytes = mb > UINT64_MAX / kMb ? UINT64_MAX : mb * kMb;
    // Negative settings are treated like 0, which turns that limit off.
    s.maxAgeDays = opts.maxAgeDays > 0 ? opts.maxAgeDays : 0;
    s.maxBackups = opts.maxBackups > 0 ? opts.maxBackups : 0;
    file_ = std::make_unique<detail::RotatingFile>(std::move(s));
}

Logger::~Logger() = default;

void Logger::Debug(std::string_view msg, std::vector<Field> fields, std::source_location loc) {
    write(Level::Debug, msg, fields, loc);
}
void Logger::Info(std::string_view msg, std::vector<Field> fields, std::source_location loc) {
    write(Level::Info, msg, fields, loc);
}
void Logger::Warn(std::string_view msg, std::vector<Field> fields, std::source_location loc) {
    write(Level::Warn, msg, fields, loc);
}
void Logger::Error(std::string_view msg, std::vector<Field> fields, std::source_location loc) {
    write(Level::Error, msg, fields, loc);
}

void Logger::WaitForHousekeeping() {
    if (file_) file_->WaitIdle();
}

void Logger::write(Level level, std::string_view msg, const std::vector<Field>& fields,
                   const std::source_location& loc) {
    // A default-built logger has no file, so every record it receives is dropped here.
    if (level < kMinLevel || !file_) return;
    std::string line = EncodeRecord(level, std::chrono::system_clock::now(), CallerText(loc), msg, fields);
    line += '\n';
    file_->Write(line);
}

void Init(const Options& opts) {
    std::lock_guard<std::mutex> lock(initMutex);
    // Only the first call builds the logger; later options are ignored even if they differ.
    if (!globalSlot()) globalSlot() = std::make_unique<Logger>(opts);
}

void testing::ResetGlobal() {
    std::lock_guard<std::mutex> lock(initMutex);
    // Background pruning and compression finish before the logger and its file are destroyed.
    if (globalSlot()) globalSlot()->WaitForHousekeeping();
    globalSlot().reset();
}

Logger& GlobalLogger() {
    // Returned until Init runs; having no file, it drops every record, so callers never need to
    // check for null.
    static Logger dropAll;
    auto& slot = globalSlot();
    return slot ? *slot : dropAll;
}

}  // namespace logger
