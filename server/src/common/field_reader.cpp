// Typed field reader: one generic lookup, four value conversions.
#include "common/field_reader.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/svr_log.h"

namespace zelmot::drovik {

namespace {

using ojson = nlohmann::ordered_json;

// Each conversion gives no value when the JSON type is not one that T accepts.
template <typename T>
struct field_conv;

template <>
struct field_conv<int32_t> {
    static constexpr const char* expected = "number";
    static std::optional<int32_t> from(const ojson& v) {
        // Booleans are taken as numbers: true gives 1, false gives 0.
        if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
        // Integers keep their low 32 bits (two's complement).
        if (v.is_number_unsigned()) return static_cast<int32_t>(static_cast<uint32_t>(v.get<uint64_t>()));
        if (v.is_number_integer()) return static_cast<int32_t>(static_cast<uint32_t>(v.get<int64_t>()));
        if (v.is_number_float()) {
            const double d = v.get<double>();
            // NaN gives 0. Values at or past the int32 bounds clamp, so 1e12 gives 2147483647.
            // Others truncate, so 2.9 gives 2 and -2.9 gives -2.
            if (std::isnan(d)) return 0;
            if (d >= static_cast<double>(std::numeric_limits<int32_t>::max()))
                return std::numeric_limits<int32_t>::max();
            if (d <= static_cast<double>(std::numeric_limits<int32_t>::min()))
                return std::numeric_limits<int32_t>::min();
            return static_cast<int32_t>(d);  // truncates toward zero
        }
        return std::nullopt;
    }
};

template <>
struct field_conv<float> {
    static constexpr const char* expected = "number";
    static std::optional<float> from(const ojson& v) {
        if (v.is_boolean()) return v.get<bool>() ? 1.0f : 0.0f;
        // Integers beyond 2^24 in magnitude can round to the nearest float, e.g. 16777217 becomes
        // 16777216.
        if (v.is_number_unsigned()) return static_cast<float>(v.get<uint64_t>());
        if (v.is_number_integer()) return static_cast<float>(v.get<int64_t>());
        if (v.is_number_float()) return static_cast<float>(v.get<double>());
        return std::nullopt;
    }
};

template <>
struct field_conv<bool> {
    static constexpr const char* expected = "boolean";
    static std::optional<bool> from(const ojson& v) {
        // Only a JSON boolean is accepted; 0, 1 or the string "true" all fall back to the default.
        if (v.is_boolean()) return v.get<bool>();
        return std::nullopt;
    }
};

template <>
struct field_conv<std::string> {
    static constexpr const char* expected = "string";
    static std::optional<std::string> from(const ojson& v) {
        if (v.is_string()) return v.get_ref<const std::string&>();
        return std::nullopt;
    }
};

}  // namespace

template <typename T>
T read_field_or_default(const nlohmann::ordered_json& body, const std::string& key, const T& fallback) {
    // A body that is not an object, a missing key, an explicit null and a value of the wrong type
    // all reach the same log line and return fallback.
    if (body.is_object()) {
        auto it = body.find(key);  // first member of that exact name, in stored order
        if (it != body.end() && !it->is_null()) {
            if (auto value = field_conv<T>::from(*it)) return *value;
        }
    }
    SVR_LOG_ERROR("[JSON] Wrong type supplied for parameter '%s'. Expected '%s', using default value",
                  key.c_str(), field_conv<T>::expected);
    return fallback;
}

// Only these four types are instantiated here, and field_conv has no general definition, so any
// other T fails to link.
template int32_t read_field_or_default<int32_t>(const nlohmann::ordered_json&, const std::string&,
                                                const int32_t&);
template float read_field_or_default<float>(const nlohmann::ordered_json&, const std::string&, const float&);
template bool read_field_or_default<bool>(const nlohmann::ordered_json&, const std::string&, const bool&);
template std::string read_field_or_default<std::string>(const nlohmann::ordered_json&, const std::string&,
                                                        const std::string&);

}  // namespace zelmot::drovik
