// What an operation that is not built yet answers: a clear error, or the end of the command.
#pragma once

#include <string>

#include "pkg/cobra_util/exit.h"
#include "pkg/errs/error.h"

namespace application::detail {

inline errs::Error notAvailable(const std::string& what) {
    return errs::Error(what + " is not available yet");
}

[[noreturn]] inline void exitNotAvailable(const std::string& what) {
    cobra_util::ExitWithError(1, notAvailable(what));
}

}  // namespace application::detail
