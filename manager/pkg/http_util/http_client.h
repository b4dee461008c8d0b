// The manager's JSON-over-HTTP client: chained set-up, reply envelopes that carry their failure, downloads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"

namespace http_util {

// Header name (canonical capitalisation, e.g. "Content-Type") to its values.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// The reply envelope {code, message, data, headers}; failures travel in Error.
struct Response {
    int64_t Code = 0;             // the body's "code" (not the HTTP status) after a decoded exchange
    std::string Msg;              // the body's "message"
    nlohmann::ordered_json Data;  // the body's "data"; the body text of a refused download
    HeaderMap Headers;            // the body's "headers"; the HTTP reply headers after a download
    errs::Error Error;            // the failure, if any

    // True when 200 <= Code <= 299.
    bool IsSuccess() const { return Code >= 200 && Code <= 299; }
};

// The envelope of a download, with where it went and how much.
struct DownloadResponse : Response {
    std::string FilePath;    // the target path
    int64_t FileSize = 0;    // the reply's Content-Length, 0 when absent or unreadable
    int64_t Downloaded = 0;  // bytes written
};

// The reply of an exchange as it came: nothing decoded, the HTTP status kept.
struct RawResponse {
    // Where an exchange stopped.
    enum class Stage { None, Encode, Create, Send, ReadBody };
    long Status = 0;         // HTTP status of the final reply (0 when none arrived)
    std::string StatusText;  // its status line after the version, e.g. "500 Internal Server Error"
    HeaderMap Headers;       // reply headers
    std::string Body;        // the whole body
    Stage Failed = Stage::None;
    errs::Error Error;  // why it stopped, not yet worded by the caller

    bool Ok() const { return Failed == Stage::None; }
};

// The bounds every exchange keeps, whatever its own time limit.
struct TransferLimits {
    std::chrono::milliseconds connect{std::chrono::seconds(30)};  // to connect (TLS included)
    std::chrono::seconds stall{60};                               // a transfer under 1 byte/s over it fails
    size_t replyBody = 4 << 20;  // decoded body of an exchange held in memory (Get, Post, Do)
};

// The limits in force. Set them before any exchange; tests shorten them.
const TransferLimits& Limits();
void SetLimits(const TransferLimits& limits);

// Called after each written chunk of a download with (downloaded bytes, total bytes, percent).
using ProgressCallback = std::function<void(int64_t downloaded, int64_t total, double percent)>;

// What came back of the final reply (after redirects).
struct ReplyHead {
    long status = 0;         // HTTP status
    std::string statusText;  // the status line after the version, e.g. "500 Internal Server Error"
    HeaderMap headers;       // reply headers, canonical names
    bool complete = false;   // the final reply's header block has been read
};

// Receives the final reply of a streamed exchange: its head once, then its body in pieces. Returning
// false stops the exchange.
class BodySink {
  public:
    virtual ~BodySink() = default;
    virtual bool OnHead(const ReplyHead& head) { return true; }
    virtual bool OnData(const char* data, size_t size) = 0;
};

// The parts of an absolute address.
struct URLParts {
    std::string Scheme;       // lower case
    std::string Host;         // as written, with ":port" when the address names a port
    std::string EscapedPath;  // as written ("/" when the address has none)
    std::string Path;         // percent-decoded
};

// True when `value` holds CR, LF or NUL: as a header value it would end that header and start others.
inline bool BreaksHeaderLine(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The longest request header line servers take, its CRLF counted (ours answers 431 past it).
inline constexpr size_t kMaxHeaderLineBytes = 8192;

// True when "<name>: <value>\r\n" is at most kMaxHeaderLineBytes long.
inline bool FitsHeaderLine(std::string_view name, std::string_view value) {
    return name.size() + value.size() + 4 <= kMaxHeaderLineBytes;
}

// Splits `url`; the error names what libcurl could not read. Any scheme parses.
errs::Result<URLParts> ParseURL(const std::string& url);

// A request body: none, raw bytes sent unchanged, or a JSON value encoded (and typed application/json).
class RequestBody {
  public:
    RequestBody() = default;
    RequestBody(std::nullptr_t) {}
    RequestBody(std::string raw) : kind_(Kind::Raw), raw_(std::move(raw)) {}
    RequestBody(const char* raw) : kind_(Kind::Raw), raw_(raw) {}
    RequestBody(nlohmann::ordered_json value) : kind_(Kind::Json), json_(std::move(value)) {}
    RequestBody(const nlohmann::json& value)
        : kind_(Kind::Json),
          json_(nlohmann::ordered_json::parse(
              value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {}

    bool Empty() const { return kind_ == Kind::None; }
    bool IsJson() const { return kind_ == Kind::Json; }
    // The bytes to send; a JSON value that cannot be encoded gives an error.
    errs::Result<std::string> Encode() const;

  private:
    enum class Kind { None, Raw, Json };
    Kind kind_ = Kind::None;
    std::string raw_;
    nlohmann::ordered_json json_;
};

namespace detail {
struct CurlHandle;
}  // namespace detail

// One client per exchange: set up with the chained setters, then Get, Post or PostDownloadWithProgress.
// Not thread-safe; TLS peers are always verified; redirects are followed (at most 10).
class HTTPClient {
  public:
    HTTPClient();
    ~HTTPClient();
    HTTPClient(HTTPClient&&) noexcept;
    HTTPClient& operator=(HTTPClient&&) noexcept;

    // Prefix joined to relative request paths.
    HTTPClient& BaseURL(std::string url);
    // The time limit of a whole exchange (body included); 0 means none.
    HTTPClient& Timeout(std::chrono::milliseconds limit);
    // Removes the time limit.
    HTTPClient& NoTimeout();
    // Sets the Content-Type header.
    HTTPClient& ContentType(std::string type);
    // Sets the header `name` (canonical capitalisation) to `value`.
    HTTPClient& Header(std::string_view name, std::string value);
    // Sets Authorization to "Bearer <token>" (also for an empty token).
    HTTPClient& BearerToken(std::string_view token);
    // The receive buffer: the largest piece a streamed reply is handed in (libcurl allows up to 10 MiB).
    HTTPClient& ReadBufferSize(long bytes);
    // Extra attempts while the reply's code is not 2xx, with `wait` between them.
    HTTPClient& Retries(int maxRetries, std::chrono::milliseconds wait = std::chrono::seconds(1));

    // GET `path`; the reply envelope, or its Error.
    Response Get(const std::string& path);
    // POST `body` to `path`; the reply envelope, or its Error.
    Response Post(const std::string& path, const RequestBody& body);
    // One exchange whose reply is handed back undecoded, for callers that judge the HTTP status or word
    // each failure themselves. The body is held in memory: more than Limits().replyBody decoded bytes
    // fail at Stage::ReadBody (so do Get and Post, with "failed to read response body").
    RawResponse Do(const std::string& method, const std::string& path, const RequestBody& body);
    // POST `body` and stream an HTTP 200 reply into `savePath` (parents made 0755, file 0666 less umask,
    // never through a symbolic link), calling `callback` after each chunk. A failed copy removes the file.
    DownloadResponse PostDownloadWithProgress(const std::string& path, const RequestBody& body,
                                              const std::string& savePath, const ProgressCallback& callback);

    // Sends one request and streams the final reply into `sink`; `head` is filled as it arrives. The
    // error is the transport failure, or what cut the body ("unexpected EOF" for a body cut short); a sink
    // that stops the exchange makes it fail too.
    errs::Error Stream(const std::string& method, const std::string& path, const RequestBody& body,
                       ReplyHead& head, BodySink& sink);

    // The address of `path`: itself without a base, else base less one trailing "/" + "/" + trimmed path.
    std::string buildURL(std::string_view path) const;

  private:
    // The bytes of `body`; a JSON body also sets Content-Type "application/json" unless one is set.
    errs::Result<std::string> encodeBody(const RequestBody& body);
    Response request(const std::string& method, const std::string& path, const RequestBody& body);
    Response doRequest(const std::string& method, const std::string& url, const std::string* body);
    RawResponse exchange(const std::string& method, const std::string& url, const std::string* body);
    DownloadResponse doDownload(const std::string& url, const std::string& body, const std::string& savePath,
                                const ProgressCallback& callback);

    std::string baseURL_;
    std::map<std::string, std::string> headers_;
    std::chrono::milliseconds timeout_{std::chrono::seconds(30)};
    long bufferSize_ = 0;  // 0: the transfer's default
    int maxRetries_ = 0;
    std::chrono::milliseconds retryWait_{std::chrono::seconds(1)};
    std::unique_ptr<detail::CurlHandle> curl_;
};

// A client with the defaults: 30-second time limit, no retries.
HTTPClient NewHTTPClient();
// Same as NewHTTPClient.
HTTPClient HTTP();

// GETs `url` without an overall time limit (Limits() still apply) into `savePath` (0666 less umask, never
// through a symbolic link), printing a progress line on standard output. A failed copy keeps the partial
// file.
errs::Error DownloadFileByUrl(const std::string& url, const std::string& savePath);

// What a plain GET brought back: the HTTP status and the start of the body.
struct PlainReply {
    long Status = 0;
    std::string Body;
};

// GETs `url` with a time limit, without the JSON envelope: any HTTP reply, whatever its status, is a
// success, with at most `maxBody` bytes of its body (a body that is cut or stalls too). Only a failure
// before the reply's head is in fails.
errs::Result<PlainReply> PlainGet(const std::string& url, std::chrono::milliseconds timeout, size_t maxBody);

// The query text of `params`: names in ascending byte order, names and values form-encoded (letters,
// digits and "-_.~" as they are, a blank as "+", every other byte as %XX, so "a/b" gives "a%2Fb").
std::string EncodeQuery(const std::map<std::string, std::string>& params);

// `segment` as one element of an address's path: letters, digits and "-_.~" as they are, every other
// byte (a blank, "/", "?", "#" and "%" among them) as %XX.
std::string PathEscape(std::string_view segment);

// Prints "\rDownloading... <percent>% (<downloaded>/<total> bytes)" on standard output.
void SimpleProgressCallback(int64_t downloaded, int64_t total, double percent);
// A callback drawing a bar of `width` cells with sizes, speed and time left; keeps its own samples.
ProgressCallback DetailedProgressBarCallback(int width);

// "1023 B", "1.5 KB", "1.0 MB", ... up to EB.
std::string formatBytes(int64_t n);
// "59s", "1m5s", "1h0m0s" (whole seconds, truncated).
std::string formatDuration(std::chrono::duration<double> d);

// Header name in canonical capitalisation: "content-type" gives "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace http_util
