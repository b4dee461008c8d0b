// Reading the model hub's replies: the reply record, an object among log text, and the download data.
#include <initializer_list>

#include "internal/application/trovella_service.h"
#include "pkg/convert/convert.h"
#include "pkg/strutil/strutil.h"

namespace application {
namespace {

using Json = nlohmann::ordered_json;

// Keeps "data" as its compact JSON text whatever its type, with invalid UTF-8 replaced instead of
// throwing; any exception raised while reading the fields becomes the returned error.
errs::Result<domain::TrovellaAPIResponse> decodeReply(std::string_view text) {
    auto j = convert::ParseJson(text);
    if (!j.Ok()) return j.Err();
    domain::TrovellaAPIResponse r;
    try {
        convert::Field(*j, "code", r.code);
        convert::Field(*j, "exit_code", r.exitCode);
        convert::Field(*j, "message", r.message);
        if (const Json* data = convert::Find(*j, "data"))
            r.data = data->dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return errs::Error(e.what());
    }
    return r;
}

// The first non-blank text among `keys` of `obj`, trimmed; "" when none holds one.
std::string firstText(const Json& obj, std::initializer_list<const char*> keys) {
    // The order of `keys` is the priority: non-string values and blank strings are skipped, so
    // {"download_url": "  ", "url": "x"} with keys download_url, url gives "x".
    for (const char* key : keys) {
        auto it = obj.find(key);
        if (it == obj.end() || !it->is_string()) continue;
        std::string value = strutil::TrimSpace(it->get<std::string>());
        if (!value.empty()) return value;
    }
    return "";
}

// firstText of `obj`, else of its object-valued members in turn.
std::string findText(const Json& obj, std::initializer_list<const char*> keys) {
    if (std::string value = firstText(obj, keys); !value.empty()) return value;
    // Searches only one level deep, visiting members in the reply's own order, since ordered_json
    // keeps insertion order.
    for (const auto& member : obj) {
        if (!member.is_object()) continue;
        if (std::string value = firstText(member, keys); !value.empty()) return value;
    }
    return "";
}

// The object that download data stands for: the data itself, the first of a list, or the content of
// a JSON text holding either. Null stands for none.
errs::Result<Json> dataObject(Json data) {
    // A string is taken as JSON text and parsed once, so data sent as an escaped object string is
    // unwrapped; a blank string stands for none.
    if (data.is_string()) {
        std::string inner = strutil::TrimSpace(data.get<std::string>());
        if (inner.empty()) return Json();
        auto parsed = convert::ParseJson(inner);
        if (!parsed.Ok()) return parsed.Err();
        data = std::move(*parsed);
    }
    // An array whose first element is not an object stays an array and is rejected below; an empty
    // array is rejected too.
    if (data.is_array() && !data.empty() && data.front().is_object()) data = data.front();
    if (data.is_null() || data.is_object()) return data;
    // Any other type is reported through the exception that convert::detail::mismatch throws for a
    // value that is not an object.
    try {
        convert::detail::mismatch(data, "", "object");
    } catch (const std::exception& e) {
        return errs::Error(e.what());
    }
}

}  // namespace

// Scans from the first '{' and counts depth only outside strings; inside a string a backslash
// skips the next character. For example, `log {"a":"}"} tail` gives `{"a":"}"}`. Square brackets
// are not counted, and an opening brace that never closes gives nothing.
std::optional<std::string> extractFirstJSONObject(std::string_view text) {
    std::string t = strutil::TrimSpace(text);
    size_t start = t.find('{');
    if (start == std::string::npos) return std::nullopt;
    int depth = 0;
    bool inString = false;
    for (size_t i = start; i < t.size(); ++i) {
        char c = t[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            return t.substr(start, i - start + 1);
        }
    }
    return std::nullopt;
}

// When the embedded object fails too, the error from the whole body is returned, so the message
// describes what the hub actually sent.
errs::Result<domain::TrovellaAPIResponse> unmarshalTrovellaResponse(std::string_view body) {
    auto whole = decodeReply(body);
    if (whole.Ok()) return whole;
    auto object = extractFirstJSONObject(body);
    if (!object) return whole.Err();
    auto inner = decodeReply(*object);
    return inner.Ok() ? inner : whole.Err();
}

// Blank text or null data gives an empty target instead of an error; Download then reports the
// missing address.
errs::Result<TrovellaDownloadTarget> parseTrovellaDownloadData(std::string_view data) {
    std::string text = strutil::TrimSpace(data);
    if (text.empty()) return TrovellaDownloadTarget{};
    auto parsed = convert::ParseJson(text);
    if (!parsed.Ok()) return parsed.Err();
    auto obj = dataObject(std::move(*parsed));
    if (!obj.Ok()) return obj.Err();
    if (obj->is_null()) return TrovellaDownloadTarget{};
    return TrovellaDownloadTarget{findText(*obj, {"download_url", "downloadUrl", "downloadURL", "url"}),
                                  findText(*obj, {"filename", "fileName", "file_name"})};
}

}  // namespace application
