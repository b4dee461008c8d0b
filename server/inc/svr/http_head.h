// What a request's head says, read the way the HTTP library will read it, so that the front can decide on
// a request before its body arrives and decide as the library's own gate would.
#pragma once

#include <string>
#include <string_view>

namespace zelmot::drovik {

// The parts of a head that decisions before the body need.
struct request_head {
    std::string method;         // as sent; read_request_line admits only the library's methods
    std::string path;           // the target up to its query, percent-decoded
    std::string authorization;  // the first "Authorization" value, percent-decoded
    bool has_authorization = false;
    bool other_coding = false;  // a "Content-Encoding" other than identity was given
    bool body = false;          // a body follows: a Content-Length above 0, or chunked
};

// Reads a request line (its CRLF removed) into head. False when the library would refuse it (400): not
// three fields, a method it does not know, a version other than HTTP/1.1 or HTTP/1.0, two queries.
bool read_request_line(std::string_view line, request_head& head);

// Splits a header line (its CRLF removed) as the library does: the name is everything before the first
// colon, the value is trimmed of blanks and tabs. False without a colon or with an empty value, which
// the library skips; name and value are set (empty without a colon) either way.
bool split_header_field(std::string_view line, std::string_view& name, std::string_view& value);

// Notes what a header field means for head (the fields it holds; others are ignored).
void note_header_field(std::string_view name, std::string_view value, request_head& head);

// Percent-decoding as the library applies it to paths and header values: "%XX" and "%uXXXX" (as UTF-8),
// anything else kept; "+" stays.
std::string decode_percent_like_library(std::string_view text);

// `s` without leading and trailing blanks and tabs, as the library trims header values and list items.
std::string_view trim_blanks(std::string_view s);

// True when the comma-separated list (a header value) holds `token`, matched without regard to case.
bool has_list_token(std::string_view list, std::string_view token);

// ASCII comparison without regard to case, as header names are matched.
bool same_text_ignoring_case(std::string_view a, std::string_view b);

}  // namespace zelmot::drovik
