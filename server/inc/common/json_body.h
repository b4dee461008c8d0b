// Request bodies as JSON: the content-type test and one parse, bounded in nesting and in values.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zelmot::drovik {

// Deepest nesting of arrays and objects accepted in a client's JSON; everything that walks a parsed
// body recursively (copies, dumps, destruction) relies on it.
inline constexpr size_t MAX_REQUEST_JSON_DEPTH = 256;

// Most values (every array, object, string, number, literal) accepted in one client's JSON text. A
// document tree costs 16 bytes and often a heap block per value, 20 to 40 times the text of `1,` or
// `{},`; this bound keeps a tree within 64 MiB beyond its text, while a long conversation or a base64
// image (one string) stays far below it.
inline constexpr size_t MAX_REQUEST_JSON_VALUES = 500000;

// A client's JSON body, or why it was refused.
struct parsed_json_body {
    std::optional<nlohmann::ordered_json> value;  // the body; empty when refused
    std::string error;                            // the refusal's message when `value` is empty
};

// The body as ordered JSON when `content_type` holds "application/json" and `body` is one complete JSON
// text (no comments) nested at most MAX_REQUEST_JSON_DEPTH deep; "no valid json data found." otherwise,
// and "json data has more than <bound> values." past MAX_REQUEST_JSON_VALUES. A top-level object has
// room for a few more members, so a handler adds its own without the ordered map copying every member.
// Never throws on input.
parsed_json_body parse_json_body(const std::string& content_type, const std::string& body);

}  // namespace zelmot::drovik
