// start: the API server, the RAG engine or the UI.
#include "internal/command/api_flags.h"
#include "internal/command/command.h"

namespace command {

using cobra_util::Command;

// Binds every API start option to a flag on `cmd`; start and restart both call it, so they parse
// the same names, shorthands and defaults.
void AddApiStartFlags(Command& cmd, application::ApiStartOptions& o) {
    auto& f = cmd.Flags();
    // Empty defaults for model, device and backend pass empty strings to the API service when
    // those flags are left off.
    f.StringVarP(&o.ApiModel, "model", "m", "", "Model id");
    f.BoolVarP(&o.ApiDebug, "debug", "", false, "Enable Debug mode");
    f.StringVarP(&o.Device, "device", "d", "", "Set the processor type with (cpu, gpu, dsp)");
    f.StringVarP(&o.Backend, "backend", "b", "", "Set the reasoning framework with(genie，llamacpp)");
    // Timeout defaults to 30000 ms, 30 seconds, and the port to the string "8888".
    f.IntVarP(&o.TimeOut, "timeout", "t", 30000, "android set timeout (ms)");
    f.StringVarP(&o.Port, "port", "p", "8888", "android set port");
    f.StringVarP(&o.Llamacpp, "llamacpp", "", "", "set the llamacpp value");
    f.StringVarP(&o.DbgOpt, "dbg_opt", "", "", "set the dbg_opt value");
    // dbg_opt can still be parsed but is left out of the help listing.
    f.MarkHidden("dbg_opt");
    // qnn_ver defaults to "240", one of the three versions named in its help.
    f.StringVarP(&o.QnnVer, "qnn_ver", "", "240", "Set the qnn version (236, 240, 248)");
    f.BoolVarP(&o.ShowLog, "show-log", "", false, "show log");
    f.StringVarP(&o.BindFennicNpuId, "bind_fennic_npu_id", "", "", "Set the bind fennic npu id");
    f.StringVarP(&o.BindPyrrowNpuId, "bind_pyrrow_npu_id", "", "", "Set the bind pyrrow npu id");
    f.StringVarP(&o.BindFennicNpuCoreIds, "bind_fennic_npu_core_ids", "", "",
                 "Set the bind fennic npu core ids");
    f.StringVarP(&o.BindPyrrowNpuCoreIds, "bind_pyrrow_npu_core_ids", "", "",
                 "Set the bind pyrrow npu core ids");
    // A string slice takes comma-separated values and repeated flags, as its help says; an empty
    // list is the default when the flag is absent.
    f.StringSliceVarP(
        &o.ApiKey, "api_key", "", {},
        "Set api key(s) for bearer token authentication (comma-separated or repeatable; forwarded as "
        "multiple --api_key)");
}

CommandPtr NewApiStartCommand(Deps& deps) {
    // Options are held by a shared_ptr captured in Run, so the struct the flags write into lives
    // as long as the command.
    auto opts = std::make_shared<application::ApiStartOptions>();
    auto cmd = std::make_unique<Command>("api");
    cmd->Short("Start the API service")
        .Long(
            "Launch the core API server which handles requests for \n"
            "model inference, configuration, and device-specific dispatch.")
        .Args(cobra_util::NoArgs())
        .Run([&deps, opts](Command&, const std::vector<std::string>&) {
            // Start gets the options as parsed from the command line; NoArgs has already rejected
            // any positional words.
            deps.API->Start(*opts);
            return errs::Error();
        });
    AddApiStartFlags(*cmd, *opts);
    return cmd;
}

CommandPtr NewRagStartCommand(Deps& deps) {
    auto opts = std::make_shared<application::RagStartOptions>();
    auto cmd = std::make_unique<Command>("rag");
    cmd->Short("Start the RAG engine")
        .Long("Start the Retrieval-Augmented Generation (RAG) module")
        .Args(cobra_util::NoArgs())
        .Run([&deps, opts](Command&, const std::vector<std::string>&) {
            // --name fills RagName; left off, an empty name is passed to RagStart.
            deps.RAG->RagStart(*opts);
            return errs::Error();
        });
    cmd->Flags().StringVarP(&opts->RagName, "name", "n", "", "Model name");
    return cmd;
}

// Groups api, rag and ui under `start`; ui has no options and is built inline.
CommandPtr NewStartCommand(Deps& deps) {
    auto cmd = std::make_unique<Command>("start");
    cmd->Short("Start tarnel service components")
        .Long(
            "Start core service components of tarnel such as:\n"
            "- API server (LLM model serving)\n"
            "- RAG engine (retrieval and embedding)\n"
            "- UI interface (frontend interaction)");
    cmd->AddCommand(NewApiStartCommand(deps));
    cmd->AddCommand(NewRagStartCommand(deps));
    auto ui = std::make_unique<Command>("ui");
    ui->Short("Start the UI interface server")
        .Long("Start a local or embedded UI frontend for user interaction and demonstration purposes.")
        .Args(cobra_util::NoArgs())
        .Run([&deps](Command&, const std::vector<std::string>&) {
            deps.UI->Start();
            return errs::Error();
        });
    cmd->AddCommand(std::move(ui));
    return cmd;
}

}  // namespace command
