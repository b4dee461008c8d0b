// Small text helpers shared across the manager.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace strutil {

// `s` made safe to show on a terminal: C0 controls, DEL, C1 controls (U+0080-U+009F) and bytes that are not
// UTF-8 are written as "\xNN" (the code point or byte in hex); other text, any script, stays as it is.
// With `keepLines`, "\n" and "\t" stay too (multi-line messages). For text that comes from peers.
std::string Printable(std::string_view s, bool keepLines = false);

// "[a b c]", as lists of names are logged and shown.
inline std::string Bracketed(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) out += (i > 0 ? " " : "") + names[i];
    return out + "]";
}

// `s` without leading and trailing white space (space, \t, \n, \v, \f, \r).
inline std::string TrimSpace(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return "";
    size_t e = s.find_last_not_of(kSpace);
    return std::string(s.substr(b, e - b + 1));
}

// `s` trimmed, then without one trailing "/": a base address ready for a route to be appended.
inline std::string TrimBaseURL(std::string_view s) {
    std::string t = TrimSpace(s);
    if (!t.empty() && t.back() == '/') t.pop_back();
    return t;
}

// `s` with ASCII letters in lower case; other bytes, UTF-8 ones included, stay as they are.
inline std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// True when a and b are equal but for the case of ASCII letters.
inline bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace strutil
