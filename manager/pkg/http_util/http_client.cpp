// The JSON client: set-up, the request/retry loop and decoding of the reply envelope.
#include "pkg/http_util/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "pkg/convert/convert.h"
#include "pkg/http_util/transfer.h"
#include "pkg/logger/logger.h"

namespace http_util {
namespace {

// Collects the reply body in memory, at most `limit` (decoded) bytes: past that the exchange is ended.
class StringSink : public BodySink {
  public:
    explicit StringSink(size_t limit) : limit_(limit) {}
    // Appends only up to the room left, so body never grows past limit_. For example, with limit
    // 10, 8 bytes held and a 5-byte chunk, room is 2 and 2 bytes are kept; over becomes true and
    // false is returned, so the transfer stops there. A chunk that exactly fills the room leaves
    // over false.
    bool OnData(const char* data, size_t size) override {
        size_t room = limit_ - body.size();
        body.append(data, std::min(size, room));
        over = size > room;
        return !over;
    }
    std::string body;
    bool over = false;  // more than the limit came

  private:
    size_t limit_;
};

// The reply body decoded into the envelope: JSON that does not parse, is nested too deep or does not fit
// gives the decoder's error.
errs::Result<Response> decodeEnvelope(const std::string& body) {
    // A parse failure is passed back unchanged; doRequest wraps it with "failed to unmarshal
    // response body".
    auto j = convert::ParseJson(body);
    if (!j.Ok()) return j.Err();
    Response resp;
    // A JSON null decodes to a default Response, whose Code 0 fails IsSuccess, so request treats
    // it like any other failed attempt.
    if (j->is_null()) return resp;
    // Any exception thrown while reading the fields ends the decode, and its message becomes the
    // returned error.
    try {
        convert::Field(*j, "code", resp.Code);
        convert::Field(*j, "message", resp.Msg);
        // Moved, not copied: a copy would hold a second document as large as the reply's.
        if (const auto* data = convert::Find(*j, "data"))
            resp.Data = std::move(const_cast<nlohmann::ordered_json&>(*data));
        convert::Field(*j, "headers", resp.Headers);
        if (const auto* err = convert::Member(*j, "error")) convert::detail::mismatch(*err, "error", "error");
    } catch (const std::exception& e) {
        return errs::Error(e.what());
    }
    return resp;
}

}  // namespace

// None gives an empty string, Raw gives its bytes, and Json gives a compact dump; only the Json
// case can fail.
errs::Result<std::string> RequestBody::Encode() const {
    switch (kind_) {
        case Kind::None:
            return std::string();
        case Kind::Raw:
            return raw_;
        case Kind::Json:
            try {
                // An indent of -1 gives the one-line form, and the replace handler substitutes
                // invalid UTF-8 instead of throwing on it.
                return json_.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            } catch (const std::exception& e) {
                return errs::Error(e.what());
            }
    }
    return std::string();
}

// Upper-cases the first character and each one after a '-', and lower-cases the rest. For example,
// "x-REQUEST-id" gives "X-Request-Id".
std::string CanonicalHeaderKey(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
        upper = c == '-';
    }
    return out;
}

// The easy handle inside may be null if libcurl set-up failed; Stream and exchange check it before
// sending.
HTTPClient::HTTPClient() : curl_(std::make_unique<detail::CurlHandle>()) {}
HTTPClient::~HTTPClient() = default;
HTTPClient::HTTPClient(HTTPClient&&) noexcept = default;
HTTPClient& HTTPClient::operator=(HTTPClient&&) noexcept = default;

HTTPClient NewHTTPClient() { return HTTPClient(); }
HTTPClient HTTP() { return HTTPClient(); }

HTTPClient& HTTPClient::BaseURL(std::string url) {
    baseURL_ = std::move(url);
    return *this;
}

HTTPClient& HTTPClient::Timeout(std::chrono::milliseconds limit) {
    timeout_ = limit;
    return *this;
}

// A limit of 0 reaches libcurl as CURLOPT_TIMEOUT_MS 0, which places no overall limit; the connect
// and stall limits from Limits() still apply.
HTTPClient& HTTPClient::NoTimeout() { return Timeout(std::chrono::milliseconds(0)); }

HTTPClient& HTTPClient::ContentType(std::string type) {
    // The key is already canonical, so it shares the entry that Header("content-type", ...) would
    // write; the last call wins, and encodeBody's JSON default is skipped.
    headers_["Content-Type"] = std::move(type);
    return *this;
}

HTTPClient& HTTPClient::Header(std::string_view name, std::string value) {
    headers_[CanonicalHeaderKey(name)] = std::move(value);
    return *this;
}

HTTPClient& HTTPClient::BearerToken(std::string_view token) {
    headers_["Authorization"] = "Bearer " + std::string(token);
    return *this;
}

// A value of 0 or below makes Perform use its own default buffer.
HTTPClient& HTTPClient::ReadBufferSize(long bytes) {
    bufferSize_ = bytes;
    return *this;
}

HTTPClient& HTTPClient::Retries(int maxRetries, std::chrono::milliseconds wait) {
    // A negative count is clamped to 0, so request still makes exactly one attempt.
    maxRetries_ = maxRetries < 0 ? 0 : maxRetries;
    retryWait_ = wait;
    return *this;
}

std::string HTTPClient::buildURL(std::string_view path) const {
    if (baseURL_.empty()) return std::string(path);
    std::string_view base = baseURL_;
    if (base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::string(base) + "/" + std::string(path);
}

Response HTTPClient::Get(const std::string& path) { return request("GET", path, RequestBody()); }

Response HTTPClient::Post(const std::string& path, const RequestBody& body) {
    return request("POST", path, body);
}

// The default Content-Type is stored in headers_, so it stays on this client for every later
// request, including those without a body.
errs::Result<std::string> HTTPClient::encodeBody(const RequestBody& body) {
    auto encoded = body.Encode();
    if (encoded.Ok() && body.IsJson() && !headers_.count("Content-Type"))
        headers_["Content-Type"] = "application/json";
    return encoded;
}

errs::Error HTTPClient::Stream(const std::string& method, const std::string& path, const RequestBody& body,
                               ReplyHead& head, BodySink& sink) {
    std::string url = buildURL(path);
    auto encoded = encodeBody(body);
    if (!encoded.Ok()) return errs::Error::Wrap("json marshal body err", encoded.Err());
    // The pointer targets the local `encoded`, which outlives Perform. Unlike exchange, this call
    // passes bufferSize_.
    detail::RequestSpec req{method, url, body.Empty() ? nullptr : &*encoded, headers_, timeout_, bufferSize_};
    if (!curl_->easy) return errs::Error("failed to create request: curl initialisation failed");
    CURLcode rc = detail::Perform(*curl_, req, head, sink);
    if (rc == CURLE_OK) return {};
    // Once the final reply's head is in, the failure is one of reading the body; a body cut short
    // reads as "unexpected EOF".
    if (head.complete) return detail::BodyReadError(req, *curl_, rc);
    return errs::Error(detail::TransportError(req, *curl_, rc));
}

Response HTTPClient::request(const std::string& method, const std::string& path, const RequestBody& body) {
    std::string url = buildURL(path);
    auto encoded = encodeBody(body);
    if (!encoded.Ok()) {
        Response r;
        r.Error = errs::Error::Wrap("json marshal body err", encoded.Err());
        return r;
    }
    // The body is encoded once, and the same bytes are resent on every attempt.
    const std::string* payload = body.Empty() ? nullptr : &*encoded;

    Response resp;
    // There are maxRetries_ + 1 attempts. With Retries(2), that is 3 attempts, with a sleep before
    // the 2nd and 3rd and a warning after the 1st and 2nd.
    for (int attempt = 0; attempt <= maxRetries_; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(retryWait_);
        resp = doRequest(method, url, payload);
        // Success is judged on Code only. Transport and decode failures leave Code 0, so they are
        // retried too.
        if (resp.IsSuccess()) break;
        if (attempt < maxRetries_) {
            logger::GlobalLogger().Warn(
                "Request failed, retrying...",
                {logger::Int("attempt", attempt + 1), logger::Int("max_retries", maxRetries_),
                 logger::Int("status_code", resp.Code)});
        }
    }
    // The last attempt's Response is returned whether or not it succeeded.
    return resp;
}

RawResponse HTTPClient::Do(const std::string& method, const std::string& path, const RequestBody& body) {
    std::string url = buildURL(path);
    auto encoded = encodeBody(body);
    if (!encoded.Ok()) {
        RawResponse raw;
        // Nothing is sent when the body cannot be encoded.
        raw.Failed = RawResponse::Stage::Encode;
        raw.Error = encoded.Err();
        return raw;
    }
    return exchange(method, url, body.Empty() ? nullptr : &*encoded);
}

RawResponse HTTPClient::exchange(const std::string& method, const std::string& url, const std::string* body) {
    detail::RequestSpec req{method, url, body, headers_, timeout_};
    // Only the header names are logged, never their values.
    logger::GlobalLogger().Info("HTTP Request", {logger::String("method", method), logger::String("url", url),
                                                 logger::String("headers", detail::HeaderNames(headers_))});
    RawResponse raw;
    if (!curl_->easy) {
        raw.Failed = RawResponse::Stage::Create;
        raw.Error = errs::Error("curl initialisation failed");
        return raw;
    }
    ReplyHead head;
    // The limit is read on each exchange, so SetLimits affects later calls.
    const size_t limit = Limits().replyBody;
    StringSink sink(limit);
    CURLcode rc = detail::Perform(*curl_, req, head, sink);
    // The head's fields are copied even when the exchange fails; Status stays 0 if no reply head
    // arrived.
    raw.Status = head.status;
    raw.StatusText = std::move(head.statusText);
    raw.Headers = std::move(head.headers);
    raw.Body = std::move(sink.body);
    // This is checked before rc, because the sink's refusal makes libcurl fail with a write error
    // that would otherwise hide the size cause.
    if (sink.over) {
        raw.Failed = RawResponse::Stage::ReadBody;
        raw.Error = errs::Error(fmt::format("response body exceeds {} bytes", limit));
    } else if (rc != CURLE_OK) {
        // A complete head means the failure came while reading the body; otherwise the request
        // never got a full reply.
        raw.Failed = head.complete ? RawResponse::Stage::ReadBody : RawResponse::Stage::Send;
        raw.Error = errs::Error(detail::TransportError(req, *curl_, rc));
    }
    return raw;
}

Response HTTPClient::doRequest(const std::string& method, const std::string& url, const std::string* body) {
    RawResponse raw = exchange(method, url, body);
    Response resp;
    switch (raw.Failed) {
        case RawResponse::Stage::None:
            break;
        case RawResponse::Stage::ReadBody:
            // Here Code carries the HTTP status rather than an envelope code.
            resp.Code = raw.Status;
            resp.Headers = std::move(raw.Headers);
            resp.Error = errs::Error::Wrap("failed to read response body", raw.Error);
            return resp;
        case RawResponse::Stage::Send:
            resp.Error = errs::Error::Wrap("request failed", raw.Error);
            return resp;
        // This case also covers Create; exchange itself never reports Encode.
        default:
            resp.Error = errs::Error::Wrap("failed to create request", raw.Error);
            return resp;
    }
    // The HTTP status is not consulted. A non-2xx reply with a valid envelope decodes normally,
    // and its body's code decides success.
    auto decoded = decodeEnvelope(raw.Body);
    if (!decoded.Ok()) {
        resp.Error = errs::Error::Wrap("failed to unmarshal response body", decoded.Err());
        return resp;
    }
    resp = std::move(*decoded);
    // This is logged only for a decoded reply; failures return earlier without it.
    logger::GlobalLogger().Info(
        "HTTP Response",
        {logger::String("method", method), logger::String("url", url), logger::Int("status_code", resp.Code),
         logger::Int("body_size", static_cast<int64_t>(raw.Body.size()))});
    return resp;
}

errs::Result<PlainReply> PlainGet(const std::string& url, std::chrono::milliseconds timeout, size_t maxBody) {
    // Each call uses its own handle and sends no caller headers; Perform still applies the proxy
    // and Limits().
    detail::CurlHandle handle;
    detail::RequestSpec req{"GET", url, nullptr, {}, timeout};
    ReplyHead head;
    StringSink sink(maxBody);
    CURLcode rc = detail::Perform(handle, req, head, sink);
    // Any answer counts, also one whose body runs past the limit, is cut or stalls.
    if (rc != CURLE_OK && !head.complete) return errs::Error(detail::TransportError(req, handle, rc));
    // The sink's over flag is ignored, so Body is simply the first maxBody bytes.
    return PlainReply{head.status, std::move(sink.body)};
}

}  // namespace http_util
