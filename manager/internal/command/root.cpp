// The root command: banner, version, the start-up hook and the list of top-level commands.
#include <algorithm>

#include "internal/command/command.h"
#include "pkg/version/version.h"

namespace command {
namespace {

// Five-row capital letters; each glyph is as wide as its widest row.
const std::vector<std::vector<std::string>> kGlyphs = {
    {" _____ ", "|_   _|", "  | |  ", "  | |  ", "  |_|  "},                 // T
    {"    _    ", "   / \\   ", "  / _ \\  ", " / ___ \\ ", "/_/   \\_\\"},  // A
    {" ____  ", "|  _ \\ ", "| |_) |", "|  _ < ", "|_| \\_\\"},              // R
    {" _   _ ", "| \\ | |", "|  \\| |", "| |\\  |", "|_| \\_|"},             // N
    {" _____ ", "| ____|", "|  _|  ", "| |___ ", "|_____|"},                 // E
    {" _     ", "| |    ", "| |    ", "| |___ ", "|_____|"},                 // L
};

// Removes trailing spaces only, so each glyph row keeps its leading indentation.
std::string rtrim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

std::string RootLongHelp() {
    // Five rows, one per glyph line; each glyph appends its r-th row so the letters sit side by
    // side.
    std::vector<std::string> rows(5);
    for (const auto& glyph : kGlyphs)
        for (size_t r = 0; r < rows.size(); ++r) rows[r] += glyph[r];
    size_t width = 0;
    // Trims each row in place and records the longest trimmed width, which sets the column where
    // the side text starts.
    for (auto& r : rows) width = std::max(width, (r = rtrim(r)).size());
    // Pads the first two rows to that width plus three spaces, so the name and the version start
    // in one column whatever each row's own length.
    rows[0] += std::string(width - rows[0].size() + 3, ' ') + "Drovik";
    rows[1] += std::string(width - rows[1].size() + 3, ' ') + "v" + version::kVersion;

    std::string out = "\n";
    for (const auto& r : rows) out += r + "\n";
    out +=
        "\n"
        "tarnel is a powerful CLI tool designed to orchestrate local AI services.\n"
        "It helps you manage:\n"
        "  * API Servers (Llama, Genie)\n"
        "  * RAG Engines (Knowledge base management)\n"
        "  * UI Dashboards";
    return out;
}

CommandPtr NewRootCmd(Deps& deps) {
    auto root = std::make_unique<cobra_util::Command>("tarnel");
    root->Short("All-in-one CLI for Local LLM & RAG management")
        .Long(RootLongHelp())
        .Version(version::Text())
        .PersistentPreRun([&deps](cobra_util::Command&, const std::vector<std::string>&) {
            // A persistent pre-run on the root runs before any subcommand's Run; a failing
            // Initialize stops the command, and an empty hook counts as success, so a container
            // without it can still run commands.
            return deps.Initialize ? deps.Initialize() : errs::Error();
        });
    root->AddCommand(NewLoginCommand(deps));
    root->AddCommand(NewLogoutCommand(deps));
    root->AddCommand(NewLoginStatusCommand(deps));
    root->AddCommand(NewStartCommand(deps));
    root->AddCommand(NewStopCommand(deps));
    root->AddCommand(NewRestartCommand(deps));
    root->AddCommand(NewStatusCommand(deps));
    root->AddCommand(NewInstallCmd(deps));
    root->AddCommand(NewPullCommand(deps));
    root->AddCommand(NewRemoteListCmd(deps));
    root->AddCommand(NewListCommand(deps));
    root->AddCommand(NewDeleteCmd(deps));
    root->AddCommand(NewSystemCmd(deps));
    root->AddCommand(NewDownloadCommand(deps));
    root->AddCommand(NewTokenCommand(deps));
    root->AddCommand(NewTrovellaCommand(deps));
    return root;
}

// A new tree is built on every call, so flag values from an earlier Execute never carry over into
// the next.
errs::Error Execute(Deps& deps, const std::vector<std::string>& args, std::ostream* out, std::ostream* err) {
    CommandPtr root = NewRootCmd(deps);
    if (out) root->SetOut(out);
    if (err) root->SetErr(err);
    return root->Execute(args);
}

}  // namespace command
