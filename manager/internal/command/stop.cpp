// stop: the API server, the RAG engine or the UI.
#include <functional>

#include "internal/command/command.h"

namespace command {

using cobra_util::Command;

namespace {

// Same shape as the status helper but without long help: a no-argument command that calls `action`
// and returns an empty error.
CommandPtr leaf(const std::string& use, const std::string& shortHelp, std::function<void()> action) {
    auto cmd = std::make_unique<Command>(use);
    cmd->Short(shortHelp).Args(cobra_util::NoArgs()).Run([action](Command&, const std::vector<std::string>&) {
        action();
        return errs::Error();
    });
    return cmd;
}

}  // namespace

CommandPtr NewStopCommand(Deps& deps) {
    auto cmd = std::make_unique<Command>("stop");
    cmd->Short("Stop tarnel service components")
        .Long(
            "Gracefully stop running tarnel services, including:\n"
            "- API model server\n"
            "- RAG engine\n"
            "- UI frontend interface\n\n"
            "You can stop specific components by using subcommands.");
    // Each child stops one component; `stop` alone has no Run and only groups them, and the
    // lambdas hold deps by reference.
    cmd->AddCommand(leaf("api", "Stop the API service", [&deps] { deps.API->Stop(); }));
    cmd->AddCommand(leaf("rag", "Stop the RAG engine", [&deps] { deps.RAG->RagStop(); }));
    cmd->AddCommand(leaf("ui", "Stop the UI interface", [&deps] { deps.UI->Stop(); }));
    return cmd;
}

}  // namespace command
