// Escaping of terminal controls in text that peers send (names, messages, URLs, file names).
#include <cstdio>

#include "pkg/strutil/strutil.h"

namespace strutil {
namespace {

// The length of the UTF-8 sequence starting at s[i] and its code point; 0 when it is not one.
size_t utf8Sequence(std::string_view s, size_t i, uint32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

void appendHex(std::string& out, uint32_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(v));
    out += buf;
}

}  // namespace

std::string Printable(std::string_view s, bool keepLines) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        size_t len = utf8Sequence(s, i, cp);
        if (len == 0) {
            appendHex(out, static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        bool kept = keepLines && (cp == '\n' || cp == '\t');
        if (!kept && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)))
            appendHex(out, cp);
        else
            out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace strutil
