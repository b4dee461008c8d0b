// The manager's command tree: one builder per top-level command, and Execute, which runs the tree.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "internal/bootstrap/container.h"
#include "internal/domain/token.h"
#include "internal/domain/trovella.h"
#include "pkg/cobra_util/command.h"
#include "pkg/errs/error.h"

namespace command {

using CommandPtr = std::unique_ptr<cobra_util::Command>;
using Deps = bootstrap::Dependencies;

// Builds the tree over `deps`, parses `args` (without the program name) and runs the chosen command.
// Help and errors go to `out`/`err` when given, else to stdout/stderr. Returns the failure, if any.
errs::Error Execute(Deps& deps, const std::vector<std::string>& args, std::ostream* out = nullptr,
                    std::ostream* err = nullptr);

// The root command with every subcommand.
CommandPtr NewRootCmd(Deps& deps);
// The root's long help: the banner with the version and the list of what the tool manages.
std::string RootLongHelp();

CommandPtr NewLoginCommand(Deps& deps);
CommandPtr NewLogoutCommand(Deps& deps);
CommandPtr NewLoginStatusCommand(Deps& deps);
CommandPtr NewStartCommand(Deps& deps);
CommandPtr NewApiStartCommand(Deps& deps);
CommandPtr NewRagStartCommand(Deps& deps);
CommandPtr NewStopCommand(Deps& deps);
CommandPtr NewRestartCommand(Deps& deps);
CommandPtr NewApiRestartCommand(Deps& deps);
CommandPtr NewRagRestartCommand(Deps& deps);
CommandPtr NewStatusCommand(Deps& deps);
CommandPtr NewInstallCmd(Deps& deps);
CommandPtr NewPullCommand(Deps& deps);
CommandPtr NewRemoteListCmd(Deps& deps);
CommandPtr NewListCommand(Deps& deps);
CommandPtr NewDeleteCmd(Deps& deps);
CommandPtr NewSystemCmd(Deps& deps);
CommandPtr NewDownloadCommand(Deps& deps);
CommandPtr NewApiDownloadCommand(Deps& deps);
CommandPtr NewTokenCommand(Deps& deps);
CommandPtr NewTrovellaCommand(Deps& deps);

// What `login_status` prints for a loaded token (or a load error) at time `now`.
std::string LoginStatusText(const errs::Result<domain::TokenInfo>& token,
                            std::chrono::system_clock::time_point now);

// Prints the end of a `trovella` command and returns its exit status: an error, a missing reply,
// the reply's own exit code with its message on `err`, or its message (and the saved file) on `out`.
int TrovellaOutcome(const domain::TrovellaAPIResponse* reply, const std::string& savedPath,
                    const errs::Error& error, std::ostream& out, std::ostream& err);

// TrovellaOutcome on stdout/stderr, then ends the process with its status.
[[noreturn]] void ExitTrovella(const domain::TrovellaAPIResponse* reply, const std::string& savedPath,
                               const errs::Error& error);

}  // namespace command
