// Request bodies as JSON: the content-type test, a nesting bound checked before parsing, and one parse.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zelmot::drovik {

// Deepest nesting of arrays and objects accepted in a client's JSON; everything that walks a parsed
// body recursively (copies, dumps, destruction) relies on it.
inline constexpr size_t MAX_REQUEST_JSON_DEPTH = 256;

// The body as ordered JSON when `content_type` holds "application/json" and `body` is one complete JSON
// text (no comments) nested at most MAX_REQUEST_JSON_DEPTH deep; nothing otherwise. Never throws on input.
std::optional<nlohmann::ordered_json> parse_json_body(const std::string& content_type,
                                                      const std::string& body);

}  // namespace zelmot::drovik
