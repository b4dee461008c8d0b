// The request gate and the front's other refusals: one decision per request, taken from its head, which
// the connection hub applies before a body is read and the library's pre-routing step applies again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svr/http_framer.h"
#include "svr/http_head.h"
#include "svr/http_hub.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace zelmot::drovik {

// True when `presented` equals one of `keys`. Every key is compared, in time that does not depend
// on where the texts differ, so a caller cannot learn a key byte by byte.
bool api_key_matches(std::string_view presented, const std::vector<std::string>& keys);

// The request gate, run before routing: sets the three CORS headers, answers OPTIONS (204),
// lets GET /health through without a key, checks the bearer key when keys are configured (401),
// then the method for the path (405/404). Returns true when it answered the request itself.
bool request_gate(const std::vector<std::string>& api_keys, const httplib::Request& req,
                  httplib::Response& res);

// The answer to a request that carries a body, from its head alone: the gate's (its refusals and the
// 204 of OPTIONS), else 415 for a body coding other than identity. nullopt when the request goes on, and
// for a request without body, which the library's gate answers on the same terms.
std::optional<httplib::Response> decide_on_head(const request_head& head,
                                                const std::vector<std::string>& api_keys);

// The whole reply, ending the connection, for a request being gathered: called once its head is complete
// and whenever framing refuses it (400, 414, 431; 413 after the gate). Empty when the request goes on.
std::string answer_while_gathering(const request_head& head, frame_status status,
                                   const std::vector<std::string>& api_keys, const http_limits& limits);

// The whole reply, ending the connection, of a 503 "unavailable_error" with `message`, given before any
// request of the connection was read.
std::string unavailable_reply_text(const std::string& message);

// Gives a refusal that the library made itself (a bare 400: a head it cannot read, a multipart body it
// stopped reading at its part bound) the error object and CORS headers of every other refusal; true when
// it did. Anything else, the library's bare 404 for a path without route included, stays as it is.
bool dress_library_refusal(const httplib::Request& req, httplib::Response& res);

}  // namespace zelmot::drovik
