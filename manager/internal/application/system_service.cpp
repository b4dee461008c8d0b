// The system settings.
#include "internal/application/not_available.h"
#include "internal/application/services.h"

namespace application {

using detail::exitNotAvailable;
using detail::notAvailable;

void SystemService::Check(const SystemCheckOptions&) { exitNotAvailable("system"); }

}  // namespace application
