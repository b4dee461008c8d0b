// Reply helpers shared by every reply path: error kinds, error objects, stream events, completion ids.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace httplib {
struct Response;
class DataSink;
}  // namespace httplib

namespace zelmot::drovik {

// Error kind of a reply; each has a type text and an HTTP status (see http_status_of_error_kind).
enum reply_error_kind : int32_t {
    ERROR_KIND_INVALID_REQUEST = 0,    // "invalid_request_error", 400
    ERROR_KIND_AUTHENTICATION = 1,     // "authentication_error", 401, code "invalid_api_key"
    ERROR_KIND_SERVER = 2,             // "server_error", 500
    ERROR_KIND_NOT_FOUND = 3,          // "not_found_error", 404
    ERROR_KIND_PERMISSION = 4,         // "permission_error", 403
    ERROR_KIND_UNAVAILABLE = 5,        // "unavailable_error", 503
    ERROR_KIND_NOT_SUPPORTED = 6,      // "not_supported_error", 405
    ERROR_KIND_TOO_MANY_REQUESTS = 7,  // "too_many_requests", 429
    ERROR_KIND_CONFLICT = 8,           // "conflict_error", 409
};

// Member of an error object that carries the HTTP status inside the server; erased before sending.
inline constexpr const char* HTTP_STATUS_MEMBER = "_http_status";

// Content type of every JSON reply.
inline constexpr const char* JSON_CONTENT_TYPE = "application/json; charset=utf-8";

// HTTP status of a kind; 500 for any value outside the known kinds (negative ones included).
int http_status_of_error_kind(reply_error_kind kind);

// Type text of a kind ("invalid_request_error", ...); the empty text for an unknown kind.
const char* error_type_of_error_kind(reply_error_kind kind);

// {"error": {message, type, code, param}, "_http_status": status}; an empty param becomes null.
nlohmann::ordered_json build_error_object(std::string message, reply_error_kind kind,
                                          const std::string& param);

// Compact JSON text as replies carry it: UTF-8 unescaped, invalid UTF-8 replaced by U+FFFD. Never throws.
std::string to_reply_text(const nlohmann::ordered_json& value);

// Sends an error object as the whole reply: status from "_http_status" (500 when missing), that
// member erased, compact body with the JSON content type; logs the body at error level.
void send_error_object(httplib::Response& res, nlohmann::ordered_json error_object);

// Builds the error object of (message, kind, param) and sends it with send_error_object.
void send_error_reply(httplib::Response& res, const std::string& message, reply_error_kind kind,
                      const std::string& param);

// Writes "<event>: <compact json>\n\n" to the sink in one write; returns what the sink's write returns.
bool write_stream_event(httplib::DataSink& sink, const std::string& event,
                        const nlohmann::ordered_json& data);

// 32 characters of [0-9A-Za-z] drawn from the operating system's random source. Thread-safe.
std::string random_alnum_string();

// "chatcmpl-" followed by random_alnum_string(): 41 characters, the id of one chat completion.
std::string make_completion_id();

// True when the value is an array whose elements are all numbers (an empty array counts).
bool is_number_array(const nlohmann::ordered_json& value);

}  // namespace zelmot::drovik
