// Shell-completion scripts for a command tree and the built-in "completion" command that prints them.
#pragma once

#include <memory>
#include <string>

#include "pkg/cobra_util/command.h"

namespace cobra_util {

// Script for `shell` ("bash", "zsh", "fish" or "powershell") completing the tree under `root`.
std::string CompletionScript(const Command& root, const std::string& shell, bool descriptions);

// The "completion" command with one subcommand per shell.
std::unique_ptr<Command> NewCompletionCommand(const Command& root);

}  // namespace cobra_util
