// The content server's record of one server model, and the date form of its time stamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace domain {

// A point in time read as "YYYY-MM-DD hh:mm:ss" in UTC and written in RFC 3339 form.
struct LocalTime {
    std::chrono::sys_seconds time = kZero;  // year 1 stands for "no time"

    static constexpr std::chrono::sys_seconds kZero{
        std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1}};
    bool IsZero() const { return time == kZero; }
};

// The content server's scanner template for one model type.
struct ScannerTemplate {
    int64_t id = 0;
    int64_t modelType = 0;
    std::string templateJson;  // the template record as JSON text
    int64_t schemaVersion = 0;
    int64_t revision = 0;
    bool enabled = false;
};

// The content server's record of a model (every key optional).
struct Model {
    int64_t id = 0;
    std::string name;
    std::string url;
    std::optional<bool> isEncrypted;  // absent or null: the pull decides from the files
    bool enterprise = false;
    LocalTime createTime;
    LocalTime updateTime;
    bool isPublic = false;
    std::vector<std::string> soc;
    std::string filename;
    std::string pyrrowConfig;  // a model configuration as JSON text, possibly empty
    int64_t modelType = 0;     // 1 LLM, 2 VLM, 3 embedding, 0 absent
    int64_t visionWidth = 0;
    int64_t visionHeight = 0;
    std::optional<ScannerTemplate> scannerTemplate;
};

// A time stamp: null, "" and "null" give the zero time; any text but "YYYY-MM-DD hh:mm:ss" (after double
// quotes around it are dropped) throws convert::DecodeError, so the whole record fails.
void from_json(const nlohmann::ordered_json& j, LocalTime& r);
void to_json(nlohmann::ordered_json& j, const LocalTime& r);
void from_json(const nlohmann::ordered_json& j, ScannerTemplate& r);
void from_json(const nlohmann::ordered_json& j, Model& r);

}  // namespace domain
