// Decoding of the content server's model record and its time stamps.
#include "internal/domain/model.h"

#include <fmt/format.h>

#include <cctype>

#include "pkg/convert/convert.h"

namespace domain {
namespace {

using nlohmann::ordered_json;

// The decimal number of exactly `width` digits at text[at], or -1.
int digitsAt(std::string_view text, size_t at, size_t width) {
    // Checks the bounds before reading any character. For example, digitsAt("2024-…", 0, 4) gives
    // 2024, while a sign, a space or text that is too short gives -1.
    if (at + width > text.size()) return -1;
    int n = 0;
    for (size_t i = at; i < at + width; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

// "YYYY-MM-DD hh:mm:ss" as UTC, or no value when the text does not have that form or a field is out of range.
std::optional<std::chrono::sys_seconds> parseStamp(std::string_view text) {
    // Fixes the layout first: length 19, with separators at 4, 7, 10, 13 and 16, so each digit
    // field has a known position.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':')
        return std::nullopt;
    int y = digitsAt(text, 0, 4), mo = digitsAt(text, 5, 2), d = digitsAt(text, 8, 2);
    int h = digitsAt(text, 11, 2), mi = digitsAt(text, 14, 2), s = digitsAt(text, 17, 2);
    // Hours, minutes and seconds are range-checked here, so 24 or 60 is refused. Month and day are
    // left to the calendar check below.
    if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
        return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                     std::chrono::day{static_cast<unsigned>(d)}};
    // Refuses impossible dates such as month 13, or 2023-02-29 in a non-leap year.
    if (!date.ok()) return std::nullopt;
    // Adds the time of day to midnight of the date. For example, "2024-01-02 03:04:05" becomes
    // 2024-01-02 plus 3h 4m 5s, read as UTC.
    return std::chrono::sys_days{date} + std::chrono::hours{h} + std::chrono::minutes{mi} +
           std::chrono::seconds{s};
}

}  // namespace

void from_json(const ordered_json& j, LocalTime& r) {
    // Only a text can hold a time; anything else is refused without being written out.
    if (!j.is_string() && !j.is_null()) throw convert::DecodeError("parsing time: the value is not a text");
    // A JSON null is handled as an empty text, which then gives the zero time.
    std::string text = j.is_string() ? j.get<std::string>() : "";
    // Strips any run of double quotes at either end, so "\"2024-01-02 03:04:05\"" parses; a text
    // made only of quotes becomes empty.
    size_t b = text.find_first_not_of('"');
    size_t e = text.find_last_not_of('"');
    text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
    if (text.empty() || text == "null") {
        r.time = LocalTime::kZero;
        return;
    }
    auto stamp = parseStamp(text);
    // The message repeats the stripped text and the expected form.
    if (!stamp)
        throw convert::DecodeError(fmt::format("parsing time \"{}\": want YYYY-MM-DD hh:mm:ss", text));
    r.time = *stamp;
}

void to_json(ordered_json& j, const LocalTime& r) {
    // Flooring to whole days keeps the time of day non-negative even before 1970. kZero is written
    // as 0001-01-01T00:00:00Z, and the example above as 2024-01-02T03:04:05Z.
    auto days = std::chrono::floor<std::chrono::days>(r.time);
    std::chrono::year_month_day date{days};
    std::chrono::hh_mm_ss clock{r.time - days};
    j = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                    clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

// Each snake_case JSON key is read through convert::Field into its member.
void from_json(const ordered_json& j, ScannerTemplate& r) {
    convert::Field(j, "id", r.id);
    convert::Field(j, "model_type", r.modelType);
    convert::Field(j, "template_json", r.templateJson);
    convert::Field(j, "schema_version", r.schemaVersion);
    convert::Field(j, "revision", r.revision);
    convert::Field(j, "enabled", r.enabled);
}

// create_time and update_time go through LocalTime's from_json above, so a malformed stamp throws
// out of this function. scanner_template uses the ScannerTemplate reader into the optional member.
void from_json(const ordered_json& j, Model& r) {
    convert::Field(j, "id", r.id);
    convert::Field(j, "name", r.name);
    convert::Field(j, "url", r.url);
    convert::Field(j, "is_encrypted", r.isEncrypted);
    convert::Field(j, "enterprise", r.enterprise);
    convert::Field(j, "create_time", r.createTime);
    convert::Field(j, "update_time", r.updateTime);
    convert::Field(j, "is_public", r.isPublic);
    convert::Field(j, "soc", r.soc);
    convert::Field(j, "filename", r.filename);
    convert::Field(j, "pyrrow_config", r.pyrrowConfig);
    convert::Field(j, "model_type", r.modelType);
    convert::Field(j, "vision_width", r.visionWidth);
    convert::Field(j, "vision_height", r.visionHeight);
    convert::Field(j, "scanner_template", r.scannerTemplate);
}

}  // namespace domain
