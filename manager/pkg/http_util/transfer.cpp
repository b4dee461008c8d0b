// libcurl plumbing shared by the JSON exchanges and the downloads.
#include "pkg/http_util/transfer.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "pkg/strutil/strutil.h"

namespace http_util {
namespace {

constexpr long kMaxRedirects = 10;
constexpr long kBufferSize = 32 * 1024;
// Shown of a refused Content-Length value.
constexpr size_t kShownLengthText = 32;

TransferLimits& limits() {
    static TransferLimits l;
    return l;
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const char* envFirst(const char* a, const char* b) {
    const char* v = a ? std::getenv(a) : nullptr;
    if (v && *v) return v;
    v = std::getenv(b);
    return (v && *v) ? v : nullptr;
}

bool isLoopback(const std::string& host) {
    if (strutil::ToLower(host) == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// NO_PROXY entries: "*", host names (a leading "." or not matches the name and its sub-domains), ":port".
bool excludedByNoProxy(const std::string& host, const std::string& port) {
    const char* list = envFirst("NO_PROXY", "no_proxy");
    if (!list) return false;
    std::string h = strutil::ToLower(host);
    std::string_view rest(list);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string entry = strutil::ToLower(strutil::TrimSpace(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        std::string entryPort;
        size_t colon = entry.rfind(':');
        if (colon != std::string::npos && entry.find(']') == std::string::npos && entry.find(':') == colon) {
            entryPort = entry.substr(colon + 1);
            entry = entry.substr(0, colon);
        }
        if (!entryPort.empty() && entryPort != port) continue;
        if (entry.front() == '.') entry.erase(0, 1);
        if (h == entry ||
            (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
             h[h.size() - entry.size() - 1] == '.'))
            return true;
    }
    return false;
}

size_t onHeader(char* data, size_t size, size_t count, void* user);
size_t onBody(char* data, size_t size, size_t count, void* user);

struct Context {
    detail::CurlHandle* handle;
    ReplyHead* head;
    BodySink* sink;
    bool aborted = false;
};

bool followedRedirect(const ReplyHead& head) {
    switch (head.status) {
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            return head.headers.count("Location") > 0;
        default:
            return false;
    }
}

// A declared length must be a decimal number that fits: libcurl reads past one that overflows as if the
// reply had none, and a file cut short would then pass for complete.
bool declaredLengthFits(const HeaderMap& headers, std::string& refused) {
    auto it = headers.find("Content-Length");
    if (it == headers.end()) return true;
    for (const std::string& v : it->second) {
        int64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (v.empty() || v.front() == '-' || ec != std::errc() || end != v.data() + v.size()) {
            refused = "bad Content-Length \"" + v.substr(0, kShownLengthText) + "\"";
            return false;
        }
    }
    return true;
}

// A header value with CR, LF or NUL would end the header early and start another: such a request is
// never sent.
bool headerValuesClean(const std::map<std::string, std::string>& headers, std::string& refused) {
    for (const auto& [name, value] : headers) {
        if (BreaksHeaderLine(value)) {
            refused = "invalid header field value for \"" + name + "\"";
            return false;
        }
    }
    return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* ctx = static_cast<Context*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new reply (interim, redirect or final) starts its own header block.
        ctx->head->headers.clear();
        curl_easy_getinfo(ctx->handle->easy, CURLINFO_RESPONSE_CODE, &ctx->head->status);
        size_t blank = line.find(' ');
        std::string text = blank == std::string_view::npos ? "" : strutil::TrimSpace(line.substr(blank + 1));
        // HTTP/2 (and a terse HTTP/1.1 peer) sends the code alone: callers show "<code> <phrase>".
        std::string_view phrase = detail::StatusText(ctx->head->status);
        if (text.find(' ') == std::string::npos && !phrase.empty())
            text = std::to_string(ctx->head->status) + " " + std::string(phrase);
        ctx->head->statusText = std::move(text);
        return line.size();
    }
    std::string text = strutil::TrimSpace(line);
    if (text.empty()) {
        ReplyHead& head = *ctx->head;
        if (head.status >= 200 && !followedRedirect(head)) {
            if (!declaredLengthFits(head.headers, ctx->handle->refused)) {
                ctx->aborted = true;
                return 0;
            }
            // Transparently decoded bodies no longer match the announced length or encoding.
            auto enc = head.headers.find("Content-Encoding");
            if (enc != head.headers.end() && !enc->second.empty() &&
                strutil::ToLower(enc->second.front()) == "gzip") {
                head.headers.erase("Content-Encoding");
                head.headers.erase("Content-Length");
            }
            head.complete = true;
            if (!ctx->sink->OnHead(head)) {
                ctx->aborted = true;
                return 0;
            }
        }
        return line.size();
    }
    size_t colon = text.find(':');
    if (colon != std::string::npos)
        ctx->head->headers[CanonicalHeaderKey(strutil::TrimSpace(text.substr(0, colon)))].push_back(
            strutil::TrimSpace(text.substr(colon + 1)));
    return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* ctx = static_cast<Context*>(user);
    if (!ctx->sink->OnData(data, size * count)) {
        ctx->aborted = true;
        return 0;
    }
    return size * count;
}

// One part of a parsed address; "" when the address has none.
std::string urlPart(CURLU* u, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK) return "";
    std::string out = text;
    curl_free(text);
    return out;
}

}  // namespace

namespace detail {

CurlHandle::CurlHandle() {
    globalInit();
    easy = curl_easy_init();
}

CurlHandle::~CurlHandle() {
    if (headerList) curl_slist_free_all(headerList);
    if (easy) curl_easy_cleanup(easy);
}

std::string ProxyFor(const std::string& url) {
    CURLU* u = curl_url();
    std::string scheme, host, port;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        scheme = strutil::ToLower(urlPart(u, CURLUPART_SCHEME));
        host = urlPart(u, CURLUPART_HOST);
        port = urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    }
    curl_url_cleanup(u);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (host.empty() || isLoopback(host)) return "";
    const char* proxy = nullptr;
    if (scheme == "https") {
        proxy = envFirst("HTTPS_PROXY", "https_proxy");
    } else if (scheme == "http") {
        // Under CGI the upper-case name can be set by a client's "Proxy:" header.
        proxy = envFirst(std::getenv("REQUEST_METHOD") ? nullptr : "HTTP_PROXY", "http_proxy");
    }
    if (!proxy || excludedByNoProxy(host, port)) return "";
    return proxy;
}

std::string HeaderNames(const std::map<std::string, std::string>& headers) {
    std::string out = "[";
    for (const auto& [name, value] : headers) {
        if (out.size() > 1) out += ' ';
        out += name;
    }
    return out + "]";
}

namespace {

bool startsHttps(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    return url.size() >= scheme.size() && strutil::EqualFold(url.substr(0, scheme.size()), scheme);
}

}  // namespace

CURLcode Perform(CurlHandle& h, const RequestSpec& req, ReplyHead& head, BodySink& sink) {
    if (!h.easy) return CURLE_FAILED_INIT;
    CURL* c = h.easy;
    curl_easy_reset(c);
    if (h.headerList) {
        curl_slist_free_all(h.headerList);
        h.headerList = nullptr;
    }
    h.errbuf[0] = '\0';
    h.refused.clear();
    head = ReplyHead{};
    if (!headerValuesClean(req.headers, h.refused)) return CURLE_BAD_FUNCTION_ARGUMENT;
    Context ctx{&h, &head, &sink};

    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A reply reached over https must not come from a plain-text peer after a redirect.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, startsHttps(req.url) ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, req.bufferSize > 0 ? req.bufferSize : kBufferSize);
    // A range applies to the bytes as sent: asked of a compressed body it would not resume the file.
    if (!req.headers.count("Range")) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    const TransferLimits& lim = limits();
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(lim.connect.count()));
    // Less than a byte a second for the whole stall time: the peer stopped.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(lim.stall.count()));
    std::string proxy = ProxyFor(req.url);
    curl_easy_setopt(c, CURLOPT_PROXY,
                     proxy.c_str());  // "" also stops libcurl reading the environment itself

    if (req.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        if (req.method == "POST") {
            curl_easy_setopt(c, CURLOPT_POST, 1L);
        } else {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }
        const std::string empty;
        const std::string& body = req.body ? *req.body : empty;
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }

    // Send only what the caller set: no default Accept, form Content-Type or Expect from libcurl.
    std::map<std::string, std::string> headers = {{"Accept", ""}, {"Expect", ""}, {"Content-Type", ""}};
    for (const auto& [name, value] : req.headers) headers[name] = value;
    for (const auto& [name, value] : headers) {
        std::string line =
            value.empty() ? (req.headers.count(name) ? name + ";" : name + ":") : name + ": " + value;
        h.headerList = curl_slist_append(h.headerList, line.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headerList);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ctx);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
    return curl_easy_perform(c);
}

errs::Error BodyReadError(const RequestSpec& req, const CurlHandle& h, CURLcode code) {
    if (code == CURLE_PARTIAL_FILE) return errs::Error("unexpected EOF");
    return errs::Error(TransportError(req, h, code));
}

std::string TransportError(const RequestSpec& req, const CurlHandle& h, CURLcode code) {
    std::string method = strutil::ToLower(req.method);
    if (!method.empty()) method[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(method[0])));
    std::string reason = !h.refused.empty() ? h.refused
                         : h.errbuf[0]      ? std::string(h.errbuf)
                                            : std::string(curl_easy_strerror(code));
    return method + " \"" + req.url + "\": " + reason;
}

}  // namespace detail

const TransferLimits& Limits() { return limits(); }

void SetLimits(const TransferLimits& l) { limits() = l; }

errs::Result<URLParts> ParseURL(const std::string& url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u) return errs::Error("parse " + url + ": out of memory");
    // Any scheme parses so that the caller can name the one it refuses; dots stay as written.
    CURLUcode rc =
        curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK) return errs::Error("parse \"" + url + "\": " + curl_url_strerror(rc));
    URLParts parts;
    parts.Scheme = strutil::ToLower(urlPart(u.get(), CURLUPART_SCHEME));
    // libcurl takes "http:///h/p" and "http:/h/p" as host h; without "//" and a name there is no host.
    size_t colon = url.find(':');
    bool hasAuthority = colon != std::string::npos && url.compare(colon + 1, 2, "//") == 0 &&
                        colon + 3 < url.size() && url[colon + 3] != '/';
    parts.Host = hasAuthority ? urlPart(u.get(), CURLUPART_HOST) : "";
    std::string port = urlPart(u.get(), CURLUPART_PORT);
    if (!parts.Host.empty() && !port.empty()) parts.Host += ":" + port;
    parts.EscapedPath = urlPart(u.get(), CURLUPART_PATH);
    parts.Path = urlPart(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
    return parts;
}

}  // namespace http_util
