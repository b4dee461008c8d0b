// system: show, set or clear the platform type and SoC kept in system.yaml.
#include "internal/command/command.h"

namespace command {

using cobra_util::Command;

// A single command with no subcommands: every mode is chosen by flags, and all of them reach Check
// together in one options struct, whatever combination was given.
CommandPtr NewSystemCmd(Deps& deps) {
    auto opts = std::make_shared<application::SystemCheckOptions>();
    auto cmd = std::make_unique<Command>("system");
    cmd->Short("Set, query or clear system/soc configuration")
        .Example(
            "  # Set system to linux and soc to 8550\n"
            "  tarnel system --sys linux --soc 8550\n\n"
            "  # Only set system type\n"
            "  tarnel system --sys android\n\n"
            "  # List current configuration\n"
            "  tarnel system --list\n\n"
            "  # Clear configuration\n"
            "  tarnel system --clear")
        .Run([&deps, opts](Command&, const std::vector<std::string>&) {
            // Flags are parsed into opts before Run, so Check sees --sys, --soc, --list and
            // --clear exactly as set on the command line.
            deps.System->Check(*opts);
            return errs::Error();
        });
    auto& f = cmd->Flags();
    // The strings default to empty and the booleans to false, so an option left off reaches Check
    // only as empty or false.
    f.StringVarP(&opts->Sys, "sys", "", "", "set system type (linux/android)");
    f.StringVarP(&opts->Soc, "soc", "", "", "set soc type (8550/8650/7675/6490/8750/8625/9075)");
    f.BoolVarP(&opts->List, "list", "", false, "list current configuration");
    f.BoolVarP(&opts->Clear, "clear", "", false, "clear system and soc configuration");
    return cmd;
}

}  // namespace command
