// Server model pull.
#include "internal/application/not_available.h"
#include "internal/application/services.h"

namespace application {

using detail::exitNotAvailable;
using detail::notAvailable;

void APIService::Pull(const std::string&) { exitNotAvailable("pull api"); }

}  // namespace application
