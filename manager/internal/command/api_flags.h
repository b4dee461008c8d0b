// The flags shared by `start api` and `restart api`.
#pragma once

#include "internal/application/options.h"
#include "pkg/cobra_util/command.h"

namespace command {

// Defines the API start flags on `cmd`, bound to the fields of `opts`.
void AddApiStartFlags(cobra_util::Command& cmd, application::ApiStartOptions& opts);

}  // namespace command
