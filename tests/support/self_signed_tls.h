// Test helper: a TLS loopback server with a fresh self-signed certificate, which clients must refuse.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace drovik_test {

// A cpp-httplib TLS server whose certificate (for 127.0.0.1) is made with openssl in `dir`; null when
// openssl or the server could not be set up.
inline std::unique_ptr<httplib::SSLServer> self_signed_server(const TempDir& dir) {
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        (dir / "key.pem") + " -out " + (dir / "cert.pem") + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return nullptr;
    auto srv = std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    return srv->is_valid() ? std::move(srv) : nullptr;
}

}  // namespace drovik_test
