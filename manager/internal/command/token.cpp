// token modelscope (ms): fetch the enciphered ModelScope token into system.yaml.
#include "internal/command/command.h"
#include "pkg/cobra_util/exit.h"

namespace command {

using cobra_util::Command;

// Builds the "token" parent with a single leaf, "modelscope" (alias "ms"), which takes no
// arguments; the parent is returned to the caller, who adds it to the command tree.
CommandPtr NewTokenCommand(Deps& deps) {
    auto cmd = std::make_unique<Command>("token");
    cmd->Short("Credential helpers (e.g. ModelScope token in system.yaml)");
    auto ms = std::make_unique<Command>("modelscope");
    ms->Short("Pull encrypted ModelScope token from CMS into system.yaml")
        .Long(
            "GET {ragCms}/api/v1/model/modelscope/token (response data.token = ciphertext).\n"
            "Writes system.modelScopeAccessTokenEnc in system.yaml (see configs/system.yaml).")
        .Aliases({"ms"})
        .Args(cobra_util::NoArgs())
        .Run([&deps](Command& self, const std::vector<std::string>&) {
            // The API dependency does both the fetch and the write to system.yaml. On a failed
            // refresh, a rich error with status 1, the cause and a hint about the endpoint, the
            // ragCms address and the network is ended through Exit.
            if (errs::Error err = deps.API->RefreshModelScopeToken(); err.Failed()) {
                cobra_util::NewRichError(1, "failed to refresh ModelScope token")
                    .Cause(err)
                    .Suggest(
                        "check Rag CMS endpoint /api/v1/model/modelscope/token, ragCms address in config, "
                        "and network")
                    .Exit();
            }
            // The confirmation goes to the command's own output stream rather than std::cout.
            self.Out() << "ModelScope token ciphertext has been written to system.yaml "
                          "(system.modelScopeAccessTokenEnc).\n";
            // An empty Error tells the command runner that the leaf succeeded.
            return errs::Error();
        });
    // Ownership of the leaf moves into the parent, so `ms` is empty from here on.
    cmd->AddCommand(std::move(ms));
    return cmd;
}

}  // namespace command
