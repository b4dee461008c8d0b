// Server package install, stop and status.
#include "internal/application/not_available.h"
#include "internal/application/services.h"

namespace application {

using detail::exitNotAvailable;
using detail::notAvailable;

void APIService::Install() { exitNotAvailable("install api"); }
void APIService::Stop() { exitNotAvailable("stop api"); }
void APIService::Status() { exitNotAvailable("status api"); }

}  // namespace application
