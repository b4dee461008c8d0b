// Typed read of an optional JSON member that falls back to a caller's value instead of failing.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace zelmot::drovik {

// Reads `body[key]` as T (int32_t, float, bool or std::string). A body that is no object, a missing or
// null member, or a member of a type T does not accept gives `fallback` and logs the error line
// "[JSON] Wrong type supplied for parameter '<key>'. Expected '<number|boolean|string>', using default
// value". Integers take bools as 0/1, keep the low 32 bits of integers and truncate (clamped) reals;
// floats take bools and numbers. Never throws; keys compare exactly. Stateless, any thread.
template <typename T>
T read_field_or_default(const nlohmann::ordered_json& body, const std::string& key, const T& fallback);

extern template int32_t read_field_or_default<int32_t>(const nlohmann::ordered_json&, const std::string&,
                                                       const int32_t&);
extern template float read_field_or_default<float>(const nlohmann::ordered_json&, const std::string&,
                                                   const float&);
extern template bool read_field_or_default<bool>(const nlohmann::ordered_json&, const std::string&,
                                                 const bool&);
extern template std::string read_field_or_default<std::string>(const nlohmann::ordered_json&,
                                                               const std::string&, const std::string&);

// Text read with a literal fallback, e.g. read_field_or_default(body, "model", "").
inline std::string read_field_or_default(const nlohmann::ordered_json& body, const std::string& key,
                                         const char* fallback) {
    return read_field_or_default<std::string>(body, key, std::string(fallback ? fallback : ""));
}

}  // namespace zelmot::drovik
