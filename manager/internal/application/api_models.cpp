// Server model lists, removal, download and the ModelScope token refresh.
#include "internal/application/not_available.h"
#include "internal/application/services.h"

namespace application {

using detail::exitNotAvailable;
using detail::notAvailable;

void APIService::RemoteList() { exitNotAvailable("remote-list api"); }
void APIService::List() { exitNotAvailable("list api"); }
void APIService::Delete(const std::vector<std::string>&) { exitNotAvailable("rm api"); }
void APIService::Download(const std::string&, const ApiDownloadOptions&) { exitNotAvailable("download api"); }
errs::Error APIService::RefreshModelScopeToken() { return notAvailable("ModelScope token refresh"); }

}  // namespace application
