// download api: a ModelScope model into a folder.
#include "internal/command/command.h"

namespace command {

using cobra_util::Command;

CommandPtr NewApiDownloadCommand(Deps& deps) {
    // The options live in a shared_ptr captured by the Run lambda, so the struct the --dir flag
    // writes into outlives this function and the parsed value is seen at run time.
    auto opts = std::make_shared<application::ApiDownloadOptions>();
    auto cmd = std::make_unique<Command>("api [model_url]");
    cmd->Short("Download a model from ModelScope or specific URL")
        .Example(
            "  # Download to current directory\n"
            "  tarnel download api zelmot/Qwen2.5-VL-3B-392x392-8550\n\n"
            "  # Download to specific directory\n"
            "  tarnel download api zelmot/Qwen2.5-VL-3B-392x392-8550 --dir /data/models")
        .Args(cobra_util::ExactArgs(1))
        .Run([&deps, opts](Command&, const std::vector<std::string>& args) {
            // ExactArgs(1) has already rejected any other count, so args[0] is always present
            // here.
            deps.API->Download(args[0], *opts);
            return errs::Error();
        });
    // --dir (or -d) defaults to ".", the current directory.
    cmd->Flags().StringVarP(&opts->Dir, "dir", "d", ".", "Directory to save the model");
    return cmd;
}

CommandPtr NewDownloadCommand(Deps& deps) {
    auto cmd = std::make_unique<Command>("download");
    cmd->Short("Download models or resources");
    cmd->AddCommand(NewApiDownloadCommand(deps));
    return cmd;
}

}  // namespace command
