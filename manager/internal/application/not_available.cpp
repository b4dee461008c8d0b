// Service operations that later work fills in: each ends the command with a clear "not available yet".
#include "internal/application/auth_manager.h"
#include "internal/application/services.h"
#include "pkg/cobra_util/exit.h"

namespace application {
namespace {

// The message is the name followed by " is not available yet", for example "start api is not
// available yet".
errs::Error notAvailable(const std::string& what) { return errs::Error(what + " is not available yet"); }

// ExitWithError is called with status 1; because this function is marked noreturn, each void
// command below ends the process here.
[[noreturn]] void exitNotAvailable(const std::string& what) {
    cobra_util::ExitWithError(1, notAvailable(what));
}

}  // namespace

// Every command of this class whose return type is void exits the process through
// exitNotAvailable.
void APIService::Install() { exitNotAvailable("install api"); }
void APIService::Start(const ApiStartOptions&) { exitNotAvailable("start api"); }
void APIService::Stop() { exitNotAvailable("stop api"); }
void APIService::Status() { exitNotAvailable("status api"); }
void APIService::Pull(const std::string&) { exitNotAvailable("pull api"); }
void APIService::RemoteList() { exitNotAvailable("remote-list api"); }
void APIService::List() { exitNotAvailable("list api"); }
void APIService::Delete(const std::vector<std::string>&) { exitNotAvailable("rm api"); }
void APIService::Download(const std::string&, const ApiDownloadOptions&) { exitNotAvailable("download api"); }
// Returns the error instead of exiting, so the command that asked for the refresh can report the
// outcome itself.
errs::Error APIService::RefreshModelScopeToken() { return notAvailable("ModelScope token refresh"); }

// The RAG commands end the same way, each under the name of its own command.
void RAGService::RagInstall() { exitNotAvailable("install rag"); }
void RAGService::RagStart(const RagStartOptions&) { exitNotAvailable("start rag"); }
void RAGService::RagStop() { exitNotAvailable("stop rag"); }
void RAGService::RagStatus() { exitNotAvailable("status rag"); }
void RAGService::RagPull(const std::string&) { exitNotAvailable("pull rag"); }
void RAGService::RagRemoteList() { exitNotAvailable("remote-list rag"); }
void RAGService::RagList() { exitNotAvailable("list rag"); }
void RAGService::RagDelete(const std::vector<std::string>&) { exitNotAvailable("rm rag"); }

// The UI commands end the same way.
void UIService::Install() { exitNotAvailable("install ui"); }
void UIService::Start() { exitNotAvailable("start ui"); }
void UIService::Stop() { exitNotAvailable("stop ui"); }
void UIService::Status() { exitNotAvailable("status ui"); }

// The system check ignores its options and exits under the name "system".
void SystemService::Check(const SystemCheckOptions&) { exitNotAvailable("system"); }

// The Trovella operations return the error inside a Result instead of exiting, leaving the caller
// to handle it.
errs::Result<domain::TrovellaAPIResponse> TrovellaService::List(const TrovellaListOptions&) {
    return notAvailable("trovella list");
}
errs::Result<TrovellaDownloadResult> TrovellaService::Download(const TrovellaDownloadOptions&) {
    return notAvailable("trovella download");
}

// These login and token operations also return errors rather than exiting, with the same names
// shown in the message.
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
errs::Result<domain::TokenInfo> AuthManager::LoadToken() { return notAvailable("reading the login"); }
errs::Error AuthManager::ClearToken() { return notAvailable("logout"); }
// Both TokenProvider getters fail, so no valid token is ever produced.
errs::Result<std::string> AuthManager::GetValidAiotToken() { return notAvailable("AIoT login"); }
errs::Result<std::string> AuthManager::GetValidToken() { return notAvailable("content-server login"); }

}  // namespace application
