// list: installed server models and local knowledge bases.
#include "internal/command/command.h"

namespace command {

using cobra_util::Command;

// `list` itself only groups the two children; NoArgs on each child rejects extra words, so `list
// api foo` fails before List runs.
CommandPtr NewListCommand(Deps& deps) {
    auto cmd = std::make_unique<Command>("list");
    cmd->Short("List available resources (api, rag)")
        .Long("Display a list of installed models, datasets, or configurations.")
        .Example(
            "  # List all API models\n  tarnel list api\n\n  # List all RAG datasets\n  tarnel list rag");
    auto api = std::make_unique<Command>("api");
    api->Short("List installed API models")
        .Example("  # List models\n  tarnel list api")
        .Args(cobra_util::NoArgs())
        .Run([&deps](Command&, const std::vector<std::string>&) {
            // Output comes from the service; this lambda returns an empty error regardless of what
            // List finds.
            deps.API->List();
            return errs::Error();
        });
    auto rag = std::make_unique<Command>("rag");
    rag->Short("List RAG knowledge bases")
        .Example("  # List RAG datasets\n  tarnel list rag")
        .Args(cobra_util::NoArgs())
        .Run([&deps](Command&, const std::vector<std::string>&) {
            // Knowledge bases are listed by the RAG service the same way, with no arguments.
            deps.RAG->RagList();
            return errs::Error();
        });
    cmd->AddCommand(std::move(api));
    cmd->AddCommand(std::move(rag));
    return cmd;
}

}  // namespace command
