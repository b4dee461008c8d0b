// restart: stop, then start, of the API server, the RAG engine or the UI.
#include "internal/command/api_flags.h"
#include "internal/command/command.h"

namespace command {

using cobra_util::Command;

// A failing stop ends the process itself, so the start never runs after one.

CommandPtr NewApiRestartCommand(Deps& deps) {
    // A separate options struct from the one behind `start api`, but filled by the same
    // AddApiStartFlags, so both commands accept identical flags and defaults.
    auto opts = std::make_shared<application::ApiStartOptions>();
    auto cmd = std::make_unique<Command>("api [options]");
    cmd->Short("api manager")
        .Example("  tarnel restart api --model llama3 --device gpu")
        .Args(cobra_util::NoArgs())
        .Run([&deps, opts](Command&, const std::vector<std::string>&) {
            // Stop runs first so the new instance is not started beside the old one; Start then
            // uses the flags parsed for this restart.
            deps.API->Stop();
            deps.API->Start(*opts);
            return errs::Error();
        });
    // Flags are bound to opts here, after Run is set; parsing later writes the values into the
    // same struct the lambda reads.
    AddApiStartFlags(*cmd, *opts);
    return cmd;
}

CommandPtr NewRagRestartCommand(Deps& deps) {
    auto opts = std::make_shared<application::RagStartOptions>();
    auto cmd = std::make_unique<Command>("rag");
    cmd->Short("rag manager")
        .Args(cobra_util::NoArgs())
        .Run([&deps, opts](Command&, const std::vector<std::string>&) {
            // RAG restart keeps the same stop-then-start order, with only the --name option.
            deps.RAG->RagStop();
            deps.RAG->RagStart(*opts);
            return errs::Error();
        });
    cmd->Flags().StringVarP(&opts->RagName, "name", "n", "", "Model name");
    return cmd;
}

// Builds the restart group: api and rag come from their own builders, while ui is a plain stop
// then start with no options.
CommandPtr NewRestartCommand(Deps& deps) {
    auto cmd = std::make_unique<Command>("restart");
    cmd->Short("Restart tarnel service components")
        .Long(
            "Restart core service components of tarnel such as:\n"
            "- API server (LLM model serving)\n"
            "- RAG engine (retrieval and embedding)\n"
            "- UI interface (frontend interaction)");
    cmd->AddCommand(NewApiRestartCommand(deps));
    cmd->AddCommand(NewRagRestartCommand(deps));
    auto ui = std::make_unique<Command>("ui");
    ui->Short("ui manager")
        .Args(cobra_util::NoArgs())
        .Run([&deps](Command&, const std::vector<std::string>&) {
            // UI restart takes no flags, so Start is called with no arguments.
            deps.UI->Stop();
            deps.UI->Start();
            return errs::Error();
        });
    cmd->AddCommand(std::move(ui));
    return cmd;
}

}  // namespace command
