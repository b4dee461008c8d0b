// Reading a request head as cpp-httplib 0.11.4 reads it: where its parse is lenient (repeated blanks,
// decoded header values) this follows it, so a decision made here matches the one its gate makes later.
#include "svr/http_head.h"

#include <strings.h>

#include <array>

namespace zelmot::drovik {

namespace {

constexpr std::array<std::string_view, 10> kLibraryMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// Calls fn(piece) for each non-empty piece of text between separators, as the library splits.
template <typename F>
void for_each_piece(std::string_view text, char separator, F&& fn) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) fn(text.substr(start, end - start));
        start = end + 1;
    }
}

bool read_hex(std::string_view text, size_t at, size_t digits, unsigned& value) {
    if (at + digits > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + digits; ++i) {
        const char c = text[i];
        unsigned d = 0;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        value = value * 16 + d;
    }
    return true;
}

// UTF-8 of a code point below 0x10000; surrogates give nothing, as in the library.
void append_utf8(unsigned code, std::string& out) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0xD800 || code >= 0xE000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

bool is_identity_only(std::string_view codings) {
    bool identity = true;
    for_each_piece(codings, ',', [&identity](std::string_view coding) {
        while (!coding.empty() && is_blank_or_tab(coding.front())) coding.remove_prefix(1);
        while (!coding.empty() && is_blank_or_tab(coding.back())) coding.remove_suffix(1);
        if (!coding.empty() && !same_text_ignoring_case(coding, "identity")) identity = false;
    });
    return identity;
}

}  // namespace

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string decode_percent_like_library(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        if (text[i] != '%' || i + 1 >= text.size()) {
            out.push_back(text[i]);
        } else if (text[i + 1] == 'u' && read_hex(text, i + 2, 4, value)) {
            append_utf8(value, out);
            i += 5;
        } else if (text[i + 1] != 'u' && read_hex(text, i + 1, 2, value)) {
            out.push_back(static_cast<char>(value));
            i += 2;
        } else {
            out.push_back('%');
        }
    }
    return out;
}

bool read_request_line(std::string_view line, request_head& head) {
    std::string_view fields[3];
    size_t count = 0;
    for_each_piece(line, ' ', [&](std::string_view field) {
        if (count < 3) fields[count] = field;
        ++count;
    });
    if (count != 3) return false;
    bool known = false;
    for (const auto method : kLibraryMethods) known |= fields[0] == method;
    if (!known || (fields[2] != "HTTP/1.1" && fields[2] != "HTTP/1.0")) return false;
    std::string_view target = fields[1].substr(0, fields[1].find('#'));
    size_t pieces = 0;
    for_each_piece(target, '?', [&](std::string_view piece) {
        if (pieces++ == 0) head.path = decode_percent_like_library(piece);
    });
    head.method = std::string(fields[0]);
    return pieces <= 2;
}

bool split_header_field(std::string_view line, std::string_view& name, std::string_view& value) {
    while (!line.empty() && is_blank_or_tab(line.back())) line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    while (!value.empty() && is_blank_or_tab(value.front())) value.remove_prefix(1);
    return !value.empty();
}

void note_header_field(std::string_view name, std::string_view value, request_head& head) {
    if (same_text_ignoring_case(name, "Authorization")) {
        if (!head.has_authorization) head.authorization = decode_percent_like_library(value);
        head.has_authorization = true;
    } else if (same_text_ignoring_case(name, "Content-Encoding")) {
        head.other_coding |= !is_identity_only(decode_percent_like_library(value));
    }
}

}  // namespace zelmot::drovik
