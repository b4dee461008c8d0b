// status: of the API server, the RAG engine or the UI.
#include <functional>

#include "internal/command/command.h"

namespace command {

using cobra_util::Command;

namespace {

// Builds a no-argument leaf that runs `action` and returns an empty error; the three status
// children differ only in their help text and action.
CommandPtr leaf(const std::string& use, const std::string& shortHelp, const std::string& longHelp,
                std::function<void()> action) {
    auto cmd = std::make_unique<Command>(use);
    cmd->Short(shortHelp)
        .Long(longHelp)
        .Args(cobra_util::NoArgs())
        .Run([action](Command&, const std::vector<std::string>&) {
            // Whatever the status call prints is the only output; the leaf adds nothing of its
            // own.
            action();
            return errs::Error();
        });
    return cmd;
}

}  // namespace

CommandPtr NewStatusCommand(Deps& deps) {
    auto cmd = std::make_unique<Command>("status");
    cmd->Short("Get status of tarnel service components")
        .Long(
            "Check the health and running status of core service components, including:\n"
            "- API service\n"
            "- RAG engine\n"
            "- UI interface");
    // Each lambda captures deps by reference, so the container must outlive the returned command
    // tree.
    cmd->AddCommand(leaf("api", "Check API service status",
                         "Query and display the current status of the tarnel API service",
                         [&deps] { deps.API->Status(); }));
    cmd->AddCommand(leaf("rag", "Check RAG engine status",
                         "Retrieve status of the RAG (Retrieval-Augmented Generation) service",
                         [&deps] { deps.RAG->RagStatus(); }));
    cmd->AddCommand(leaf("ui", "Check UI service status",
                         "Check whether the local or embedded UI interface is active and responsive.",
                         [&deps] { deps.UI->Status(); }));
    return cmd;
}

}  // namespace command
