// One libcurl exchange with the client's defaults (redirects, proxies from the environment, gzip, TLS
// checks).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "pkg/http_util/http_client.h"

namespace http_util::detail {

// An easy handle with its header list and error buffer; reused across attempts of one client.
struct CurlHandle {
    CurlHandle();
    ~CurlHandle();
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;

    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string refused;  // why this side refused the request or the reply's head, if it did
};

// What to send.
struct RequestSpec {
    std::string method;                          // "GET", "POST", ...
    std::string url;                             // absolute address
    const std::string* body = nullptr;           // null: no body
    std::map<std::string, std::string> headers;  // canonical name to value
    std::chrono::milliseconds timeout{0};        // 0: none
    long bufferSize = 0;                         // receive buffer in bytes; 0: 32 KiB
};

// Runs the exchange under Limits(); `head` is filled as the reply arrives. The result is libcurl's code.
// A header value holding CR, LF or NUL is never sent, and a final reply whose Content-Length is not a
// number that fits is refused before its body: both fail as transport failures.
CURLcode Perform(CurlHandle& h, const RequestSpec& req, ReplyHead& head, BodySink& sink);

// The standard reason phrase of `code` ("Internal Server Error" for 500); "" for a code without one.
std::string_view StatusText(long code);

// `<Method> "<url>": <reason>` for a failed exchange.
std::string TransportError(const RequestSpec& req, const CurlHandle& h, CURLcode code);

// The reason a transfer stopped once the reply's head was in: "unexpected EOF" for a body cut short.
errs::Error BodyReadError(const RequestSpec& req, const CurlHandle& h, CURLcode code);

// The proxy for `url` from HTTP_PROXY/HTTPS_PROXY/NO_PROXY (and lower-case forms); "" for none.
// Loopback hosts are never proxied.
std::string ProxyFor(const std::string& url);

// The header names of `headers`, as "[A B]".
std::string HeaderNames(const std::map<std::string, std::string>& headers);

}  // namespace http_util::detail
