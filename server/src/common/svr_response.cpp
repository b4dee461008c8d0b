// Reply helpers: error kinds and objects, error replies, stream events, completion ids.
#include "common/svr_response.h"

#include <httplib.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "common/field_reader.h"
#include "common/svr_log.h"

namespace zelmot::drovik {

namespace {

struct error_kind_info {
    const char* type;
    int status;
};

constexpr std::array<error_kind_info, 9> kErrorKinds{{
    {"invalid_request_error", 400},
    {"authentication_error", 401},
    {"server_error", 500},
    {"not_found_error", 404},
    {"permission_error", 403},
    {"unavailable_error", 503},
    {"not_supported_error", 405},
    {"too_many_requests", 429},
    {"conflict_error", 409},
}};

// Unsigned on purpose: a negative kind lands outside the table like any other unknown one.
const error_kind_info* find_kind(reply_error_kind kind) {
    const auto index = static_cast<uint32_t>(kind);
    return index < kErrorKinds.size() ? &kErrorKinds[index] : nullptr;
}

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kAlphabetSize = sizeof(kAlphabet) - 1;  // 62
constexpr size_t kRandomTextLength = 32;

// Fills the buffer from the kernel's random source; getrandom blocks only before the pool is seeded.
void fill_os_random(unsigned char* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = getrandom(buf + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("getrandom() failed: cannot draw a completion id");
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

int http_status_of_error_kind(reply_error_kind kind) {
    const auto* info = find_kind(kind);
    return info ? info->status : 500;
}

const char* error_type_of_error_kind(reply_error_kind kind) {
    const auto* info = find_kind(kind);
    return info ? info->type : "";
}

nlohmann::ordered_json build_error_object(std::string message, reply_error_kind kind,
                                          const std::string& param) {
    nlohmann::ordered_json error = {
        {"message", std::move(message)},
        {"type", error_type_of_error_kind(kind)},
        {"code", kind == ERROR_KIND_AUTHENTICATION ? nlohmann::ordered_json("invalid_api_key") : nullptr},
        {"param", param.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(param)},
    };
    return nlohmann::ordered_json{{"error", std::move(error)},
                                  {HTTP_STATUS_MEMBER, http_status_of_error_kind(kind)}};
}

std::string to_reply_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void send_error_object(httplib::Response& res, nlohmann::ordered_json error_object) {
    const int32_t status = read_field_or_default<int32_t>(error_object, HTTP_STATUS_MEMBER, 500);
    if (error_object.is_object()) error_object.erase(HTTP_STATUS_MEMBER);
    std::string body = to_reply_text(error_object);
    error_object = nullptr;  // it may quote a whole body: one copy at a time
    // Messages may quote the client (a model name, an image header): logged as client text.
    SVR_LOG_ERROR("[SVR] http_req error, error info: %s\n", log_text(body).c_str());
    // As set_content does, without copying a reply that may quote a whole body.
    res.body = std::move(body);
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", JSON_CONTENT_TYPE);
    res.status = status;
}

void send_error_reply(httplib::Response& res, const std::string& message, reply_error_kind kind,
                      const std::string& param) {
    send_error_object(res, build_error_object(message, kind, param));
}

bool write_stream_event(httplib::DataSink& sink, const std::string& event,
                        const nlohmann::ordered_json& data) {
    const std::string text = event + ": " + to_reply_text(data) + "\n\n";
    return sink.write(text.data(), text.size());
}

std::string random_alnum_string() {
    // Bytes of 248 and above are redrawn so that every character is equally likely (248 = 4 * 62).
    constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;
    std::string out;
    out.reserve(kRandomTextLength);
    std::array<unsigned char, 48> pool{};
    while (out.size() < kRandomTextLength) {
        fill_os_random(pool.data(), pool.size());
        for (const unsigned char byte : pool) {
            if (byte >= kLimit) continue;
            out.push_back(kAlphabet[byte % kAlphabetSize]);
            if (out.size() == kRandomTextLength) break;
        }
    }
    return out;
}

std::string make_completion_id() { return "chatcmpl-" + random_alnum_string(); }

bool is_number_array(const nlohmann::ordered_json& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value) {
        if (!element.is_number()) return false;
    }
    return true;
}

}  // namespace zelmot::drovik
