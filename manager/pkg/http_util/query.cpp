// Query texts and path segments of the content server's requests.
#include <fmt/format.h>

#include "pkg/http_util/http_client.h"

namespace http_util {
namespace {

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// Letters, digits and "-_.~" stay; a blank becomes "+" in a form, "%20" elsewhere; every other byte is
// written as %XX.
std::string escape(std::string_view text, bool form) {
    std::string out;
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ' && form) {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) out += '&';
        out += escape(name, true) + "=" + escape(value, true);
    }
    return out;
}

std::string PathEscape(std::string_view segment) { return escape(segment, false); }

}  // namespace http_util
