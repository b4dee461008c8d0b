// A tree of commands with aliases, persistent flags, argument rules, help texts and the parser's error texts.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "pkg/cobra_util/flags.h"
#include "pkg/errs/error.h"

namespace cobra_util {

class Command;

// A command's action; an error is printed as "Error: <text>" with the command's usage.
using RunFunc = std::function<errs::Error(Command& cmd, const std::vector<std::string>& args)>;
// An argument rule: an error when the positional arguments don't fit.
using ArgsFunc = std::function<errs::Error(const Command& cmd, const std::vector<std::string>& args)>;

// Argument rules.
ArgsFunc NoArgs();
ArgsFunc ArbitraryArgs();
ArgsFunc ExactArgs(int n);
ArgsFunc MaximumNArgs(int n);
ArgsFunc OnlyValidArgs();  // every argument must be one of the command's valid arguments
ArgsFunc MatchAll(std::vector<ArgsFunc> rules);

// One command. Build with the chained setters, add children with AddCommand, run the root with Execute.
class Command {
  public:
    // `use` is the use line: the name, then what the help shows for arguments ("api <model_url>").
    explicit Command(std::string use);

    Command& Short(std::string s);
    Command& Long(std::string s);
    Command& Example(std::string s);
    Command& Aliases(std::vector<std::string> a);
    Command& ValidArgs(std::vector<std::string> v);
    Command& Args(ArgsFunc rule);
    Command& Run(RunFunc run);
    // Runs before the chosen command's own run, for it and every command below (the nearest one wins).
    Command& PersistentPreRun(RunFunc hook);
    // Root only: enables --version/-v, which prints "<name> version <text>".
    Command& Version(std::string v);
    // Adds a child and returns it.
    Command& AddCommand(std::unique_ptr<Command> child);

    FlagSet& Flags() { return flags_; }                      // flags of this command only
    FlagSet& PersistentFlags() { return persistentFlags_; }  // flags of this command and all below it

    // First word of the use line.
    std::string Name() const;
    // Names of the commands from the root to this one, joined by blanks.
    std::string CommandPath() const;
    // The use line with the parents' path in front and " [flags]".
    std::string UseLine() const;
    // The usage block printed after errors and at the end of help.
    std::string UsageString() const;
    // The whole help: long (or short) text, then the usage block.
    std::string HelpString() const;
    const std::string& ShortText() const { return short_; }
    const std::string& LongText() const { return long_; }
    const std::vector<std::string>& AliasList() const { return aliases_; }
    const std::vector<std::string>& ValidArgList() const { return validArgs_; }
    Command* Parent() const { return parent_; }
    Command& Root();
    // Children sorted by name.
    std::vector<Command*> Commands() const;
    bool Runnable() const { return static_cast<bool>(run_); }
    bool Hidden() const { return hidden_; }
    // Visible and either runnable or with visible children.
    bool IsAvailable() const;
    // True when the flag was given on the command line in the last parse.
    bool Changed(const std::string& name) const;
    // The flag `name` among this command's own, persistent and inherited flags, or null.
    const Flag* LookupFlag(const std::string& name) const;

    // Where help and version go (stdout unless set) and where errors go (stderr unless set).
    void SetOut(std::ostream* out) { out_ = out; }
    void SetErr(std::ostream* err) { err_ = err; }
    std::ostream& Out() const;
    std::ostream& Err() const;

    // Parses `args` (without the program name), runs the chosen command and prints a failure as
    // "Error: <text>" and the usage on the error stream. Returns the failure, or none after help.
    errs::Error Execute(const std::vector<std::string>& args);

    // Lets the built-in help and completion commands skip the persistent hook.
    Command& SkipPersistentHooks() {
        skipHooks_ = true;
        return *this;
    }

  private:
    std::vector<const Flag*> localFlags() const;
    std::vector<const Flag*> inheritedFlags() const;
    std::vector<Flag*> parseableFlags();
    void addDefaultFlags();
    void addDefaultCommands();
    errs::Error execute(const std::vector<std::string>& args);
    std::string suggestionsFor(const std::string& typed) const;

    std::string use_, short_, long_, example_, version_;
    std::vector<std::string> aliases_, validArgs_;
    ArgsFunc args_;
    RunFunc run_, preRun_;
    bool hidden_ = false;
    bool skipHooks_ = false;
    FlagSet flags_, persistentFlags_;
    std::vector<std::unique_ptr<Command>> children_;
    Command* parent_ = nullptr;
    std::ostream* out_ = nullptr;
    std::ostream* err_ = nullptr;
    bool helpFlag_ = false, versionFlag_ = false;
    bool defaultsAdded_ = false;
    bool rulesPassed_ = false;  // set once the parser's own checks passed: later errors carry others' text

    friend errs::Error legacyArgs(const Command& cmd, const std::vector<std::string>& args);
};

// "\n\nDid you mean this?\n\t<name>\n..." for the children of `cmd` close to `typed`, or "".
std::string SuggestionsText(const Command& cmd, const std::string& typed);

}  // namespace cobra_util
