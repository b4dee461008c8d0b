// Server start.
#include "internal/application/not_available.h"
#include "internal/application/services.h"

namespace application {

using detail::exitNotAvailable;
using detail::notAvailable;

void APIService::Start(const ApiStartOptions&) { exitNotAvailable("start api"); }

}  // namespace application
