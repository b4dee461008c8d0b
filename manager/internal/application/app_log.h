// The manager's log as the application's services write to it.
#pragma once

#include "pkg/logger/logger.h"

namespace application {

inline logger::Logger& log() { return logger::GlobalLogger(); }

}  // namespace application
