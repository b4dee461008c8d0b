// Turns a loosely typed JSON value (a reply's data) into a typed record, with forgiving member lookup.
//
// A record takes part by declaring `void from_json(const nlohmann::ordered_json& j, Record& r)` that calls
// convert::Field for each member; lists and maps of such records then work as they are.
#pragma once

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/errs/error.h"

namespace convert {

// A value that does not fit the wanted type.
class DecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

namespace detail {

// The member named `key`: an exact match first, else the first whose name matches ignoring case; or null.
const nlohmann::ordered_json* findMember(const nlohmann::ordered_json& obj, std::string_view key);

[[noreturn]] void mismatch(const nlohmann::ordered_json& value, std::string_view key, std::string_view want);

template <typename T>
void decodeValue(const nlohmann::ordered_json& v, std::string_view key, T& out) {
    if (v.is_null()) return;  // null leaves the field as it was
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) mismatch(v, key, "bool");
        out = v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (!v.is_number()) mismatch(v, key, "integer");
        if (v.is_number_float()) {
            double d = v.get<double>();
            if (d != std::trunc(d) || d < static_cast<double>(std::numeric_limits<T>::min()) ||
                d > static_cast<double>(std::numeric_limits<T>::max()))
                mismatch(v, key, "integer");
            out = static_cast<T>(d);
        } else if (v.is_number_unsigned()) {
            auto u = v.get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) mismatch(v, key, "integer");
            out = static_cast<T>(u);
        } else {
            auto i = v.get<int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (i < 0) mismatch(v, key, "unsigned integer");
            } else {
                if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
                    mismatch(v, key, "integer");
            }
            out = static_cast<T>(i);
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) mismatch(v, key, "number");
        out = v.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) mismatch(v, key, "string");
        out = v.get<std::string>();
    } else {
        v.get_to(out);
    }
}

}  // namespace detail

// The member `key` of `obj` (names match exactly, else ignoring case), or null when it is missing or null.
// `obj` must be an object or null, else DecodeError. Reaches into a value without copying it.
const nlohmann::ordered_json* Member(const nlohmann::ordered_json& obj, std::string_view key);

// Like Member, but a member whose value is null is found too (for records that tell null from absent).
const nlohmann::ordered_json* Find(const nlohmann::ordered_json& obj, std::string_view key);

// Reads member `key` of `obj` into `out`. A missing or null member leaves `out` alone; a value of the wrong
// kind throws DecodeError. Names match exactly, else ignoring case.
template <typename T>
void Field(const nlohmann::ordered_json& obj, std::string_view key, T& out) {
    if (const auto* v = Find(obj, key)) detail::decodeValue(*v, key, out);
}

// Deepest nesting of objects and arrays that ParseJson accepts.
inline constexpr int kMaxJsonDepth = 100;
// Most members of one object that ParseJson accepts: the parser finds each new member among the
// earlier ones, so an object's cost grows with the square of its members.
inline constexpr size_t kMaxJsonMembers = 10000;
// Most values (objects, arrays, strings, numbers, true/false/null; not keys) in one document that ParseJson
// accepts: each costs far more in the document than in the text, so small values alone could fill memory.
// A hub list of 10,000 rows of 19 fields fits; the densest 4 MiB reply stays under 128 MiB (bench/replies).
inline constexpr size_t kMaxJsonValues = 300000;

// An error when `text` opens more than kMaxJsonDepth arrays and objects inside each other, holds an object
// of more than kMaxJsonMembers members or more than kMaxJsonValues values (strings skipped); for outside
// text that is read by other means than ParseJson.
errs::Error CheckJsonBounds(std::string_view text);

// Parses JSON text that came from outside; text past the bounds of CheckJsonBounds is refused before
// anything can recurse on it or spend long on it. The error is the parser's text.
errs::Result<nlohmann::ordered_json> ParseJson(std::string_view text);

// The values that the documents decoded from one reply may still hold together, so that JSON texts
// inside a reply cannot multiply its bound.
struct JsonBudget {
    size_t values = kMaxJsonValues;
};

// ParseJson, the document's values taken from `budget`: one holding more than it has left is refused.
errs::Result<nlohmann::ordered_json> ParseJson(std::string_view text, JsonBudget& budget);

// The values of a document as CheckJsonBounds counts them (keys not counted). Recurses: only for
// documents that passed the bounds.
size_t CountJsonValues(const nlohmann::ordered_json& value);

// Reads member `key` into an optional: a missing or null member leaves it empty, any other value is decoded
// as for a plain T.
template <typename T>
void Field(const nlohmann::ordered_json& obj, std::string_view key, std::optional<T>& out) {
    const auto* v = Member(obj, key);
    if (v == nullptr) return;
    T value{};
    detail::decodeValue(*v, key, value);
    out = std::move(value);
}
// The kind of a decoded JSON value as messages about the maker's replies name it: "float64", "string",
// "bool", "map[string]interface {}", "[]interface {}" or "<nil>".
std::string KindName(const nlohmann::ordered_json& value);
// A value as plain text: a text as itself, anything else as compact JSON.
std::string ValueText(const nlohmann::ordered_json& value);

// Decodes `value` into a new T (null gives an empty T); a value that does not fit gives an error.
template <typename T>
errs::Result<T> Convert(const nlohmann::ordered_json& value) {
    T out{};
    try {
        detail::decodeValue(value, "", out);
    } catch (const std::exception& e) {
        return errs::Error(e.what());
    }
    return out;
}

// ParseJson, then Convert: JSON text from outside decoded into a new T.
template <typename T>
errs::Result<T> Decode(std::string_view text) {
    auto doc = ParseJson(text);
    if (!doc.Ok()) return doc.Err();
    return Convert<T>(*doc);
}

}  // namespace convert
