// The web UI package.
#include "internal/application/not_available.h"
#include "internal/application/services.h"

namespace application {

using detail::exitNotAvailable;
using detail::notAvailable;

void UIService::Install() { exitNotAvailable("install ui"); }
void UIService::Start() { exitNotAvailable("start ui"); }
void UIService::Stop() { exitNotAvailable("stop ui"); }
void UIService::Status() { exitNotAvailable("status ui"); }

}  // namespace application
