// Request bodies as JSON: the nesting bound is checked by a flat scan before the parser builds anything.
#include "common/json_body.h"

#include <utility>

namespace zelmot::drovik {

bool json_depth_within(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::optional<nlohmann::ordered_json> parse_json_body(const std::string& content_type,
                                                      const std::string& body) {
    if (content_type.find("application/json") == std::string::npos) return std::nullopt;
    if (!json_depth_within(body, MAX_REQUEST_JSON_DEPTH)) return std::nullopt;
    nlohmann::ordered_json parsed =
        nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return std::optional<nlohmann::ordered_json>(std::move(parsed));
}

}  // namespace zelmot::drovik
