// How services that call the cloud obtain a current access token, refreshed when about to expire.
#pragma once

#include <string>

#include "pkg/errs/error.h"

namespace port {

class TokenProvider {
  public:
    virtual ~TokenProvider() = default;
    // Access token of the AIoT gateway login.
    virtual errs::Result<std::string> GetValidAiotToken() = 0;
    // Access token of the content-server login.
    virtual errs::Result<std::string> GetValidToken() = 0;
};

}  // namespace port
