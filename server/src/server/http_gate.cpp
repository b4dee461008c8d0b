// Request gate and front refusals: what is answered before a route runs, decided once from the head.
#include "svr/http_gate.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <utility>

#include "common/svr_log.h"
#include "common/svr_response.h"

namespace zelmot::drovik {

namespace {

constexpr const char* kMethodRefused = "Not support method, Please check your request.";
constexpr const char* kEndpointRefused = "Not support method or endpoint, Please check your request.";
constexpr const char* kKeyRefused = "Invalid or missing API key. Use 'Authorization: Bearer <key>' header.";
constexpr const char* kCodingRefused = "Request body encoding not supported, only identity is accepted.";
constexpr const char* kBadHead = "Malformed request head.";
constexpr const char* kBadFraming = "Malformed request body framing.";
constexpr const char* kTooManyParts = "Multipart body has too many parts.";
constexpr const char* kSlowBody = "Request body arrived too slowly.";

// The library stops reading a multipart body at this many parts, and refuses it with a bare 400.
constexpr size_t kLibraryMultipartParts = 1024;
static_assert(kLibraryMultipartParts == CPPHTTPLIB_MULTIPART_FORM_DATA_FILE_MAX_COUNT,
              "the part count at which the library refuses a multipart body");

// What the gate sees of a request, whichever parse it came from.
struct gate_view {
    std::string_view method;
    std::string_view path;
    std::string_view authorization;  // the first Authorization value, empty when none
};

// The gate's answer: status 0 passes the request on; 204 answers it without a body; else a refusal.
struct gate_verdict {
    int status = 0;
    const char* message = nullptr;
    reply_error_kind kind = ERROR_KIND_INVALID_REQUEST;
};

bool is_post_path(std::string_view path) {
    return path == "/chat/completions" || path == "/v1/chat/completions" || path == "/chat/completed" ||
           path == "/v1/chat/completed" || path == "/embeddings" || path == "/v1/embeddings";
}

bool is_models_path(std::string_view path) { return path == "/models" || path == "/v1/models"; }

// Which switch prefix the path starts with, if any; the route itself is not served.
size_t switch_prefix_length(std::string_view path) {
    for (const std::string_view prefix : {"/models/switch/", "/v1/models/switch/"}) {
        if (path.substr(0, prefix.size()) == prefix) return prefix.size();
    }
    return 0;
}

bool has_valid_bearer(std::string_view auth, const std::vector<std::string>& keys) {
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.size() <= kBearer.size() || auth.substr(0, kBearer.size()) != kBearer) return false;
    return api_key_matches(auth.substr(kBearer.size()), keys);
}

gate_verdict refused(reply_error_kind kind, const char* message) {
    return {http_status_of_error_kind(kind), message, kind};
}

// Step of the gate after the key check: the method that each known path accepts.
gate_verdict gate_method_by_path(const gate_view& req) {
    const size_t switch_len = switch_prefix_length(req.path);
    bool allowed = false;
    if (is_post_path(req.path)) {
        allowed = req.method == "POST";
    } else if (is_models_path(req.path)) {
        allowed = req.method == "GET";
    } else if (switch_len > 0) {
        allowed = req.method == "GET" && req.path.size() > switch_len;
    } else {
        return refused(ERROR_KIND_NOT_FOUND, kEndpointRefused);
    }
    return allowed ? gate_verdict{} : refused(ERROR_KIND_NOT_SUPPORTED, kMethodRefused);
}

gate_verdict decide_at_gate(const gate_view& req, const std::vector<std::string>& api_keys) {
    if (req.method == "OPTIONS") return {204, nullptr, ERROR_KIND_INVALID_REQUEST};
    if (req.path == "/health") {
        return req.method == "GET" ? gate_verdict{} : refused(ERROR_KIND_NOT_SUPPORTED, kMethodRefused);
    }
    if (!api_keys.empty() && !has_valid_bearer(req.authorization, api_keys)) {
        return refused(ERROR_KIND_AUTHENTICATION, kKeyRefused);
    }
    return gate_method_by_path(req);
}

void log_gate_entry(const gate_view& req) {
    SVR_LOG_DEBUG("[SVR] req-path = %s, req-method = %s", std::string(req.path).c_str(),
                  std::string(req.method).c_str());
}

// They stay on every reply the gate sees, error replies included; set once, however often this runs for
// one reply (a browser refuses a doubled "*").
void set_cors_headers(httplib::Response& res) {
    static constexpr std::pair<const char*, const char*> kCors[] = {
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
        {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
    };
    for (const auto& [name, value] : kCors) {
        res.headers.erase(name);
        res.set_header(name, value);
    }
}

void answer_verdict(const gate_verdict& verdict, httplib::Response& res) {
    if (verdict.message == nullptr) {
        res.status = verdict.status;
    } else {
        send_error_reply(res, verdict.message, verdict.kind, "");
    }
}

// A refusal of the front whose status is not an error kind's: the error object of every refusal.
void send_front_refusal(httplib::Response& res, int status, const std::string& message) {
    set_cors_headers(res);
    nlohmann::ordered_json error = build_error_object(message, ERROR_KIND_INVALID_REQUEST, "");
    error[HTTP_STATUS_MEMBER] = status;
    send_error_object(res, std::move(error));
}

httplib::Response front_refusal(int status, const std::string& message) {
    httplib::Response res;
    send_front_refusal(res, status, message);
    return res;
}

const char* reason_phrase(int status) {
    static constexpr std::pair<int, const char*> kPhrases[] = {
        {204, "No Content"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {431, "Request Header Fields Too Large"},
        {503, "Service Unavailable"},
    };
    for (const auto& [code, phrase] : kPhrases) {
        if (code == status) return phrase;
    }
    return "Error";
}

// The reply as it goes on the wire; the connection closes after it, so the body's end is never in doubt.
std::string reply_text(const httplib::Response& res) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reason_phrase(res.status));
    for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
    if (res.status != 204) out += fmt::format("Content-Length: {}\r\n", res.body.size());
    out += "Connection: close\r\n\r\n";
    return out + res.body;
}

httplib::Response refusal_of_framing(frame_status status, const http_limits& limits) {
    switch (status) {
        case frame_status::BAD_HEAD:
            return front_refusal(400, kBadHead);
        case frame_status::LINE_TOO_LONG:
            return front_refusal(
                414, fmt::format("Request line too long, maximum is {} bytes.", HTTP_MAX_LINE_BYTES));
        case frame_status::HEAD_TOO_LARGE:
            return front_refusal(
                431, fmt::format("Request header fields too large, maximum is {} bytes, {} per line.",
                                 limits.buffer_bytes, HTTP_MAX_LINE_BYTES));
        case frame_status::BODY_TOO_LARGE:
            return front_refusal(
                413, fmt::format("Request body too large, maximum is {} bytes.", limits.max_body_bytes));
        case frame_status::BODY_TOO_SLOW:
            return front_refusal(408, kSlowBody);
        default:
            return front_refusal(400, kBadFraming);
    }
}

}  // namespace

bool api_key_matches(std::string_view presented, const std::vector<std::string>& keys) {
    unsigned matched = 0;
    for (const auto& key : keys) {
        // Walk the longer of the two texts completely; only the lengths decide the loop's length.
        const size_t n = std::max(key.size(), presented.size());
        unsigned diff = key.size() == presented.size() ? 0u : 1u;
        for (size_t i = 0; i < n; ++i) {
            const auto a = static_cast<unsigned char>(i < presented.size() ? presented[i] : 0);
            const auto b = static_cast<unsigned char>(i < key.size() ? key[i] : 0);
            diff |= static_cast<unsigned>(a ^ b);
        }
        matched |= static_cast<unsigned>(diff == 0);
    }
    return matched != 0;
}

bool request_gate(const std::vector<std::string>& api_keys, const httplib::Request& req,
                  httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    const gate_view view{req.method, req.path, auth};
    log_gate_entry(view);
    set_cors_headers(res);
    const gate_verdict verdict = decide_at_gate(view, api_keys);
    if (verdict.status == 0) return false;
    answer_verdict(verdict, res);
    return true;
}

std::optional<httplib::Response> decide_on_head(const request_head& head,
                                                const std::vector<std::string>& api_keys) {
    if (!head.body) return std::nullopt;
    const gate_view view{head.method, head.path, head.authorization};
    const gate_verdict verdict = decide_at_gate(view, api_keys);
    if (verdict.status != 0) {
        log_gate_entry(view);
        httplib::Response res;
        set_cors_headers(res);
        answer_verdict(verdict, res);
        return res;
    }
    if (head.other_coding) return front_refusal(415, kCodingRefused);
    return std::nullopt;
}

std::string answer_while_gathering(const request_head& head, frame_status status,
                                   const std::vector<std::string>& api_keys, const http_limits& limits) {
    if (status == frame_status::NEED_MORE || status == frame_status::COMPLETE ||
        status == frame_status::BODY_TOO_LARGE) {
        // A body over the bound is refused only once the gate has passed the head.
        if (auto res = decide_on_head(head, api_keys)) return reply_text(*res);
        if (status != frame_status::BODY_TOO_LARGE) return {};
    }
    return reply_text(refusal_of_framing(status, limits));
}

std::string unavailable_reply_text(const std::string& message) {
    httplib::Response res;
    set_cors_headers(res);
    send_error_reply(res, message, ERROR_KIND_UNAVAILABLE, "");
    return reply_text(res);
}

bool dress_library_refusal(const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty() || res.status != 400) return false;
    const bool too_many_parts = req.is_multipart_form_data() && req.files.size() >= kLibraryMultipartParts;
    send_front_refusal(res, res.status, too_many_parts ? kTooManyParts : kBadHead);
    return true;
}

}  // namespace zelmot::drovik
