// Reading a request head as cpp-httplib 0.11.4 reads it: where its parse is lenient (repeated blanks,
// decoded header values) this follows it, so a decision made here matches the one its gate makes later.
#include "svr/http_head.h"

#include <httplib.h>
#include <strings.h>

#include <array>

namespace zelmot::drovik {

namespace {

constexpr std::array<std::string_view, 10> kLibraryMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

// Only space and tab count as blanks; other whitespace such as a carriage return is kept in the
// text.
bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// Calls fn(piece) for each non-empty piece of text between separators, as the library splits.
template <typename F>
void for_each_piece(std::string_view text, char separator, F&& fn) {
    // Empty pieces are skipped, so repeated separators collapse: "GET  /x HTTP/1.1" with two
    // spaces still yields three fields. The `<=` lets the last piece after the final separator be
    // visited.
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) fn(text.substr(start, end - start));
        start = end + 1;
    }
}

// A list that is empty or only blanks counts as identity; "gzip, identity" gives false.
bool is_identity_only(std::string_view codings) {
    bool identity = true;
    for_each_piece(codings, ',', [&identity](std::string_view coding) {
        coding = trim_blanks(coding);
        if (!coding.empty() && !same_text_ignoring_case(coding, "identity")) identity = false;
    });
    return identity;
}

}  // namespace

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank_or_tab(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank_or_tab(s.back())) s.remove_suffix(1);
    return s;
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    // The size check comes first, so a mere prefix such as "ident" never matches "identity".
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool has_list_token(std::string_view list, std::string_view token) {
    bool found = false;
    for_each_piece(list, ',', [&found, token](std::string_view item) {
        found |= same_text_ignoring_case(trim_blanks(item), token);
    });
    return found;
}

std::string decode_percent_like_library(std::string_view text) {
    return httplib::detail::decode_url(std::string(text), false);
}

bool read_request_line(std::string_view line, request_head& head) {
    // `count` counts every piece, not just the three kept, so a fourth field fails the line.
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
    // The fragment is cut off, then the path is the first non-empty piece before '?', decoded;
    // "/a?b?c" has three pieces and fails. An empty target leaves `head.path` untouched and still
    // passes.
    std::string_view target = fields[1].substr(0, fields[1].find('#'));
    size_t pieces = 0;
    for_each_piece(target, '?', [&](std::string_view piece) {
        if (pieces++ == 0) head.path = decode_percent_like_library(piece);
    });
    head.method = std::string(fields[0]);
    return pieces <= 2;
}

bool split_header_field(std::string_view line, std::string_view& name, std::string_view& value) {
    const size_t colon = line.find(':');
    // Both outputs are cleared first, so a line without a colon leaves them empty. The name is not
    // trimmed, and a field whose value is blank reports false.
    name = {};
    value = {};
    if (colon == std::string_view::npos) return false;
    name = line.substr(0, colon);
    value = trim_blanks(line.substr(colon + 1));
    return !value.empty();
}

void note_header_field(std::string_view name, std::string_view value, request_head& head) {
    if (same_text_ignoring_case(name, "Authorization")) {
        // Only the first Authorization value is kept; later ones only keep the flag set.
        if (!head.has_authorization) head.authorization = decode_percent_like_library(value);
        head.has_authorization = true;
    } else if (same_text_ignoring_case(name, "Content-Encoding")) {
        // `|=` keeps the flag once any Content-Encoding field names a coding other than identity.
        head.other_coding |= !is_identity_only(decode_percent_like_library(value));
    }
}

}  // namespace zelmot::drovik
