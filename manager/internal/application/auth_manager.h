// Logins to the maker's cloud services and the local token file (placeholder until logins are built).
#pragma once

#include <string>

#include "internal/domain/token.h"
#include "internal/port/token_provider.h"
#include "pkg/cobra_util/command.h"
#include "pkg/errs/error.h"

namespace application {

// Account name and the lower-case hex MD5 of the password.
struct Credentials {
    std::string account;
    std::string passwordDigest;
};

class AuthManager : public port::TokenProvider {
  public:
    AuthManager(int timeoutSeconds, std::string tokenPath)
        : timeoutSeconds_(timeoutSeconds), tokenPath_(std::move(tokenPath)) {}

    // Account and password from the environment, the command's --account flag or standard input.
    virtual errs::Result<Credentials> GetCredentials(const cobra_util::Command& cmd);
    virtual errs::Result<domain::TokenInfo> LoginCMS(const std::string& account, const std::string& digest);
    virtual errs::Result<domain::TokenInfo> LoginAiot(const std::string& account, const std::string& digest);
    // Store one entry of the token file, keeping the other.
    virtual errs::Error UpsertAuthToken(const domain::TokenInfo& token);
    virtual errs::Error UpsertAiotToken(const domain::TokenInfo& token);
    // The content-server entry of the token file.
    virtual errs::Result<domain::TokenInfo> LoadToken();
    virtual errs::Error ClearToken();
    errs::Result<std::string> GetValidAiotToken() override;
    errs::Result<std::string> GetValidToken() override;

    int TimeoutSeconds() const { return timeoutSeconds_; }
    const std::string& TokenPath() const { return tokenPath_; }

  private:
    int timeoutSeconds_;
    std::string tokenPath_;
};

}  // namespace application
