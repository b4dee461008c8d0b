// Member lookup and error texts of the loose JSON-to-record conversion.
#include "pkg/convert/convert.h"

#include <array>
#include <cctype>

#include "pkg/strutil/strutil.h"

namespace convert::detail {
namespace {

// Names the value's kind for mismatch messages: numbers, bools and arrays get fixed words, and
// every other kind falls back to the library's own type name.
const char* kindName(const nlohmann::ordered_json& v) {
    if (v.is_number()) return "number";
    if (v.is_boolean()) return "bool";
    if (v.is_array()) return "array";
    return v.type_name();  // "object", "string", "null"
}

}  // namespace

// The exact lookup runs first, so a member named exactly `key` wins even when an earlier member
// differs from it only in case. Otherwise a linear scan returns the first case-insensitive match
// in document order.
const nlohmann::ordered_json* findMember(const nlohmann::ordered_json& obj, std::string_view key) {
    auto exact = obj.find(std::string(key));
    if (exact != obj.end()) return &*exact;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (strutil::EqualFold(it.key(), key)) return &*it;
    }
    return nullptr;
}

// The "into field" clause appears only for a non-empty key. For example, the string value at key
// "port" wanted as "integer" gives: json: cannot unmarshal string into field "port" of type
// integer.
void mismatch(const nlohmann::ordered_json& value, std::string_view key, std::string_view want) {
    std::string where = key.empty() ? "" : " into field \"" + std::string(key) + "\"";
    throw DecodeError("json: cannot unmarshal " + std::string(kindName(value)) + where + " of type " +
                      std::string(want));
}

}  // namespace convert::detail

namespace convert {

const nlohmann::ordered_json* Find(const nlohmann::ordered_json& obj, std::string_view key) {
    // A null object counts as having no members, so a null sub-record decodes as missing instead
    // of failing.
    if (obj.is_null()) return nullptr;
    if (!obj.is_object()) detail::mismatch(obj, "", "object");
    return detail::findMember(obj, key);
}

const nlohmann::ordered_json* Member(const nlohmann::ordered_json& obj, std::string_view key) {
    const auto* v = Find(obj, key);
    // A member that is present with a null value is reported as missing, unlike Find.
    return v == nullptr || v->is_null() ? nullptr : v;
}

namespace {

// CheckJsonBounds with at most `maxValues` values; on success `counted` holds the values seen.
errs::Error checkBounds(std::string_view text, size_t maxValues, size_t& counted) {
    // A scan that skips strings: the parser itself recurses while it builds, so the bounds come first.
    // Per open container: whether it is an object, and the commas seen in it.
    std::array<bool, kMaxJsonDepth + 1> isObject{};
    std::array<size_t, kMaxJsonDepth + 1> commas{};
    int depth = 0;
    size_t values = 0;
    bool inString = false, expectValue = true;  // a value (not a key) may start at the next token
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // Inside a string, a backslash skips the next character, so an escaped quote does not
            // end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        // A token that starts where a value may start counts once; ']' is excluded so that "[]"
        // counts only itself. For "[1,2]": '[' counts, '1' counts after '[', ',' inside the array
        // re-arms the check, and '2' counts, giving 3, as CountJsonValues does.
        if (expectValue && c != ']' && ++values > maxValues)
            return errs::Error("JSON document with more than " + std::to_string(kMaxJsonValues) + " values");
        // Inside an object a comma comes before a key, so it does not arm the count; ':' does. A
        // '{' does not arm it either, since a key follows. Digits and letters after the first
        // disarm it, so "12" or "true" counts once.
        expectValue = c == '[' || c == ':' || (c == ',' && depth > 0 && !isObject[depth]);
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Depth is checked before it indexes the per-level arrays, which hold levels 1 through
            // kMaxJsonDepth.
            if (++depth > kMaxJsonDepth)
                return errs::Error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
            isObject[depth] = c == '{';
            commas[depth] = 0;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closer at depth 0 is ignored here and left for the parser to reject.
            --depth;
        } else if (c == ',' && depth > 0 && isObject[depth] && ++commas[depth] >= kMaxJsonMembers) {
            return errs::Error("JSON object with more than " + std::to_string(kMaxJsonMembers) + " members");
        }
    }
    // `counted` is written only on success.
    counted = values;
    return {};
}

}  // namespace

errs::Error CheckJsonBounds(std::string_view text) {
    size_t counted = 0;
    return checkBounds(text, kMaxJsonValues, counted);
}

size_t CountJsonValues(const nlohmann::ordered_json& value) {
    size_t n = 1;
    if (value.is_structured())
        for (const auto& element : value) n += CountJsonValues(element);
    return n;
}

errs::Result<nlohmann::ordered_json> ParseJson(std::string_view text, JsonBudget& budget) {
    size_t counted = 0;
    // The budget's remaining values are the limit, so a document needing more than is left fails
    // before the parser runs.
    if (auto err = checkBounds(text, budget.values, counted); err.Failed()) return err;
    try {
        auto doc = nlohmann::ordered_json::parse(text);
        // The budget is charged only after a successful parse, so a failed parse costs nothing.
        budget.values -= counted;
        return doc;
    } catch (const std::exception& e) {
        return errs::Error(e.what());
    }
}

errs::Result<nlohmann::ordered_json> ParseJson(std::string_view text) {
    // A fresh budget gives the full kMaxJsonValues.
    JsonBudget budget;
    return ParseJson(text, budget);
}

std::string KindName(const nlohmann::ordered_json& v) {
    if (v.is_object()) return "map[string]interface {}";
    if (v.is_array()) return "[]interface {}";
    if (v.is_string()) return "string";
    if (v.is_number()) return "float64";
    if (v.is_boolean()) return "bool";
    return "<nil>";
}

std::string ValueText(const nlohmann::ordered_json& v) {
    // The replace handler makes invalid UTF-8 come out replaced instead of making dump throw.
    return v.is_string() ? v.get<std::string>()
                         : v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace convert
