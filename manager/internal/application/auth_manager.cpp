// Logins and the token file (placeholder until logins are built).
#include "internal/application/auth_manager.h"

#include "internal/application/not_available.h"

namespace application {

using detail::notAvailable;

// Each login and token operation ignores its arguments and returns the notAvailable error in place
// of a result, so callers report it rather than exit.
errs::Result<Credentials> AuthManager::GetCredentials(const cobra_util::Command&) {
    return notAvailable("login");
}
errs::Result<domain::TokenInfo> AuthManager::LoginCMS(const std::string&, const std::string&) {
    return notAvailable("login tarnel-cms");
}
errs::Result<domain::TokenInfo> AuthManager::LoginAiot(const std::string&, const std::string&) {
    return notAvailable("login aiot");
}
errs::Error AuthManager::UpsertAuthToken(const domain::TokenInfo&) {
    return notAvailable("saving the login");
}
errs::Error AuthManager::UpsertAiotToken(const domain::TokenInfo&) {
    return notAvailable("saving the login");
}
// The token getters, including the two overrides of port::TokenProvider, also give a failed
// Result, so anything that needs a token fails with the "not available yet" text.
errs::Result<domain::TokenInfo> AuthManager::LoadToken() { return notAvailable("reading the login"); }
errs::Error AuthManager::ClearToken() { return notAvailable("logout"); }
errs::Result<std::string> AuthManager::GetValidAiotToken() { return notAvailable("AIoT login"); }
errs::Result<std::string> AuthManager::GetValidToken() { return notAvailable("content-server login"); }

}  // namespace application
