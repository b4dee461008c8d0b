// Logins to the maker's cloud services and the enciphered token file that keeps their tokens.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/token.h"
#include "internal/port/token_provider.h"
#include "pkg/cobra_util/command.h"
#include "pkg/errs/error.h"

namespace auth {

// The AES key of the token file (a build setting; never logged).
std::string_view TokenFileKey();

// Account name and the lower-case hex MD5 of the password.
struct Credentials {
    std::string account;
    std::string passwordDigest;
};

// The two entries of the token file; an absent entry is left out of the file.
struct StoredTokens {
    std::optional<domain::TokenInfo> auth;  // content-server login
    std::optional<domain::TokenInfo> aiot;  // AIoT-gateway login
};

// Logs in at the authentication service and keeps the tokens in one enciphered file. Addresses come from
// config::GlobalConf. One command thread; processes saving at once take turns on the folder lock, and each
// keeps the entries the others saved.
class AuthManager : public port::TokenProvider {
  public:
    // Login and refresh exchanges are limited to `timeoutSeconds`; tokens live at `tokenPath`, whose
    // folder must exist.
    AuthManager(int timeoutSeconds, std::string tokenPath);

    // Account from TARNEL_ACCOUNT, the --account flag or a prompt; password from TARNEL_PASSWORD or a prompt
    // (without echo on a terminal). Lines are read from standard input in turn.
    virtual errs::Result<Credentials> GetCredentials(const cobra_util::Command& cmd);
    // Logs in for the content server (server_address ragCms.address).
    virtual errs::Result<domain::TokenInfo> LoginCMS(const std::string& account, const std::string& digest);
    // Logs in for the AIoT gateway; refused when aiot.address is blank.
    virtual errs::Result<domain::TokenInfo> LoginAiot(const std::string& account, const std::string& digest);

    // Store one entry, keeping the other; a file that cannot be deciphered or decoded is not overwritten.
    virtual errs::Error UpsertAuthToken(const domain::TokenInfo& token);
    virtual errs::Error UpsertAiotToken(const domain::TokenInfo& token);
    // Replace the entry of a file that must load, keeping the other.
    errs::Error SaveToken(const domain::TokenInfo& token);
    errs::Error SaveAiotToken(const domain::TokenInfo& token);
    // The auth entry.
    virtual errs::Result<domain::TokenInfo> LoadToken();
    // Both entries; a bare token (the older file form) reads as the auth entry.
    errs::Result<StoredTokens> LoadStoredTokens();
    // Enciphers the set and replaces the file whole; the file is made 0600 on every save. Takes no lock:
    // a read-modify-write goes through the upserts and saves above, which read the file again under the
    // folder lock.
    errs::Error SaveStoredTokens(const StoredTokens& tokens);
    // Empties the file (both entries gone); a missing file is no error.
    virtual errs::Error ClearToken();

    // The AIoT access token, refreshed when it expires within five minutes.
    errs::Result<std::string> GetValidAiotToken() override;
    // The content-server access token, refreshed when it expires within five minutes.
    errs::Result<std::string> GetValidToken() override;

    const std::string& TokenPath() const { return tokenPath_; }

  private:
    errs::Result<domain::TokenInfo> loginAt(const std::string& account, const std::string& digest,
                                            const std::string& address, const std::string& serverAddress);
    errs::Result<domain::TokenInfo> refreshTokenAt(const std::string& refreshToken,
                                                   const std::string& address);
    errs::Result<StoredTokens> loadStoredTokensOrEmpty();
    // Under the folder lock: loads the set (`mustLoad`: a missing or empty file is an error, else an empty
    // set), applies `change` and saves it.
    errs::Error updateStoredTokens(bool mustLoad, const std::function<void(StoredTokens&)>& change);

    int timeoutSeconds_;
    std::string tokenPath_;
};

// True for the load errors that mean "no local login yet" (their text holds "not found" or "empty").
bool isNoLocalLoginFile(const errs::Error& err);

// GetCredentials' work: `flagAccount` is the --account value; lines come from `inFd`, prompts go to `out`.
// The password is read without echo when `inFd` is a terminal, with echo restored on SIGINT, SIGTERM and
// SIGHUP.
errs::Result<Credentials> readCredentials(const std::string& flagAccount, int inFd, std::ostream& out);

}  // namespace auth
