// pull: a server model by its URL or a RAG knowledge base by name.
#include "internal/command/command.h"

namespace command {

using cobra_util::Command;

// Like the other group commands, `pull` has no Run; only its `api` and `rag` children do work.
CommandPtr NewPullCommand(Deps& deps) {
    auto cmd = std::make_unique<Command>("pull");
    cmd->Short("Pull models or datasets from remote sources")
        .Long("Download and install API models or RAG knowledge bases from a URL or registry.")
        .Example(
            "  # Pull an API model\n  tarnel pull api zelmot/qwen3-4B-8550\n\n  # Pull a RAG dataset\n  "
            "tarnel pull rag tesla");
    auto api = std::make_unique<Command>("api <model_url>");
    api->Short("Pull an API model by URL")
        .Example("  tarnel pull api zelmot/qwen3-4B-8550")
        .Args(cobra_util::ExactArgs(1))
        .Run([&deps](Command&, const std::vector<std::string>& args) {
            // ExactArgs(1) guarantees one argument, a model path such as zelmot/qwen3-4B-8550,
            // which goes to Pull unchanged.
            deps.API->Pull(args[0]);
            return errs::Error();
        });
    auto rag = std::make_unique<Command>("rag <name>");
    rag->Short("Pull a RAG dataset")
        .Example("  tarnel pull rag tesla")
        .Args(cobra_util::ExactArgs(1))
        .Run([&deps](Command&, const std::vector<std::string>& args) {
            // The single knowledge-base name goes to RagPull; the lambda returns an empty error
            // whatever the service does.
            deps.RAG->RagPull(args[0]);
            return errs::Error();
        });
    cmd->AddCommand(std::move(api));
    cmd->AddCommand(std::move(rag));
    return cmd;
}

}  // namespace command
