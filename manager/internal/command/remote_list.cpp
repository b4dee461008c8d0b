// remote-list (search, find, rlist): models and knowledge bases offered by the content server.
#include "internal/command/command.h"

namespace command {

using cobra_util::Command;

// The three aliases make `search`, `find` and `rlist` resolve to this same command, so `tarnel
// search rag` runs the rag child below.
CommandPtr NewRemoteListCmd(Deps& deps) {
    auto cmd = std::make_unique<Command>("remote-list");
    cmd->Short("Search for available models in the remote registry")
        .Long("List and search for models or datasets available for download.")
        .Aliases({"search", "find", "rlist"})
        .Example(
            "  # List all available remote API models\n  tarnel remote-list api\n\n  # Or use the alias\n  "
            "tarnel search rag");
    auto api = std::make_unique<Command>("api");
    api->Short("List available remote API models")
        .Example("  tarnel search api")
        .Args(cobra_util::NoArgs())
        .Run([&deps](Command&, const std::vector<std::string>&) {
            // NoArgs means the whole remote catalogue is listed; the search alias takes no filter
            // word.
            deps.API->RemoteList();
            return errs::Error();
        });
    auto rag = std::make_unique<Command>("rag");
    rag->Short("List available remote RAG datasets")
        .Example("  tarnel search rag")
        .Args(cobra_util::NoArgs())
        .Run([&deps](Command&, const std::vector<std::string>&) {
            // Same for knowledge bases, through the RAG service, again with no arguments.
            deps.RAG->RagRemoteList();
            return errs::Error();
        });
    cmd->AddCommand(std::move(api));
    cmd->AddCommand(std::move(rag));
    return cmd;
}

}  // namespace command
