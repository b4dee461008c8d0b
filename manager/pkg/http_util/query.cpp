// Query texts of the content server's requests.
#include <fmt/format.h>

#include "pkg/http_util/http_client.h"

namespace http_util {
namespace {

// Letters, digits and "-_.~" stay; a blank becomes "+"; every other byte is written as %XX.
std::string formEscape(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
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
        out += formEscape(name) + "=" + formEscape(value);
    }
    return out;
}

}  // namespace http_util
