// Member lookup and error texts of the loose JSON-to-record conversion.
#include "pkg/convert/convert.h"

#include <cctype>

namespace convert::detail {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

const char* kindName(const nlohmann::ordered_json& v) {
    if (v.is_number()) return "number";
    if (v.is_boolean()) return "bool";
    if (v.is_array()) return "array";
    return v.type_name();  // "object", "string", "null"
}

}  // namespace

const nlohmann::ordered_json* findMember(const nlohmann::ordered_json& obj, std::string_view key) {
    auto exact = obj.find(std::string(key));
    if (exact != obj.end()) return &*exact;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (equalFold(it.key(), key)) return &*it;
    }
    return nullptr;
}

void mismatch(const nlohmann::ordered_json& value, std::string_view key, std::string_view want) {
    std::string where = key.empty() ? "" : " into field \"" + std::string(key) + "\"";
    throw DecodeError("json: cannot unmarshal " + std::string(kindName(value)) + where + " of type " +
                      std::string(want));
}

}  // namespace convert::detail

namespace convert {

errs::Result<nlohmann::ordered_json> ParseJson(std::string_view text) {
    using Json = nlohmann::ordered_json;
    // Copying, dumping and decoding a value all recurse, so depth is checked while parsing.
    auto bound = [](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth)
            throw DecodeError("json: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        return true;
    };
    try {
        return Json::parse(text, bound);
    } catch (const std::exception& e) {
        return errs::Error(e.what());
    }
}

}  // namespace convert
