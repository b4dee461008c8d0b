// install: the server package, the RAG package or the UI package.
#include "internal/command/command.h"

namespace command {

using cobra_util::Command;

// Argument checks combine an exact count of one with membership in ValidArgs, so anything other
// than api, rag or ui is rejected before Run.
CommandPtr NewInstallCmd(Deps& deps) {
    auto cmd = std::make_unique<Command>("install [pkg]");
    cmd->Short("Install a package (api, rag, ui)")
        .Example(
            "  # Install the API service\n  tarnel install api\n\n  # Install the UI dashboard\n  tarnel "
            "install ui")
        .ValidArgs({"api", "rag", "ui"})
        .Args(cobra_util::MatchAll({cobra_util::ExactArgs(1), cobra_util::OnlyValidArgs()}))
        .Run([&deps](Command&, const std::vector<std::string>& args) {
            // Because the value is already limited to three names, the final else only ever sees
            // "ui".
            if (args[0] == "api")
                deps.API->Install();
            else if (args[0] == "rag")
                deps.RAG->RagInstall();
            else
                deps.UI->Install();
            return errs::Error();
        });
    return cmd;
}

}  // namespace command
