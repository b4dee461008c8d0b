// rm: remove pulled server models or knowledge bases; every argument is a name.
#include "internal/command/command.h"

namespace command {

using cobra_util::Command;

// Builds `rm` as a parent with `api` and `rag` children; the parent has no Run of its own, so the
// work happens only in a child.
CommandPtr NewDeleteCmd(Deps& deps) {
    auto cmd = std::make_unique<Command>("rm");
    cmd->Short("Delete a specified object or resource")
        .Long("Remove models, RAG datasets, or other resources from the system.")
        .Example(
            "  # Delete an API model\n  tarnel rm api my-model-v1\n\n  # Delete a RAG dataset\n  tarnel rm "
            "rag my-knowledge-base");
    auto api = std::make_unique<Command>("api [model_name]");
    api->Short("Delete an API model")
        .Example("  # Delete a specific model by name\n  tarnel rm api gpt-3.5-turbo")
        .Run([&deps](Command&, const std::vector<std::string>& args) {
            // No argument rule is set here, so the whole list, zero or more names, is passed to
            // Delete as given.
            deps.API->Delete(args);
            return errs::Error();
        });
    auto rag = std::make_unique<Command>("rag [dataset_name]");
    rag->Short("Delete a RAG dataset")
        .Example("  # Delete a specific knowledge base\n  tarnel rm rag company-docs-v1")
        .Run([&deps](Command&, const std::vector<std::string>& args) {
            // Same as the api branch: the full argument list goes to RagDelete, and the lambda
            // returns an empty error whatever the service does.
            deps.RAG->RagDelete(args);
            return errs::Error();
        });
    cmd->AddCommand(std::move(api));
    cmd->AddCommand(std::move(rag));
    return cmd;
}

}  // namespace command
