// Command tree: finding the command, flag parsing, argument rules, hooks, help and usage texts.
#include "pkg/cobra_util/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "pkg/cobra_util/completion.h"
#include "pkg/strutil/strutil.h"

namespace cobra_util {
namespace {

// The narrowest column the names under "Available Commands" get; a longer child name widens the
// column for every row.
constexpr size_t kMinNamePadding = 11;
// The largest edit distance still counted as a likely typo: "stauts" against "status" needs two
// substitutions, so it is suggested.
constexpr size_t kSuggestionDistance = 2;

std::string trimRight(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// Levenshtein distance kept in two rows: prev holds the row for the first i-1 letters of `a`, and
// after each swap it holds the row just finished, which is why the result is read from prev. An
// empty `a` gives b.size(). For example, "hlep" against "help" gives 2.
size_t distance(const std::string& a, const std::string& b) {
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// The first flag whose long name (or, with `shorthand`, whose shorthand) equals `name` wins, so
// the order of `flags` decides between flags of the same name.
const Flag* findFlag(const std::vector<const Flag*>& flags, const std::string& name, bool shorthand) {
    for (const Flag* f : flags)
        if ((shorthand ? f->shorthand : f->name) == name) return f;
    return nullptr;
}

// True when "-x"/"--name" at this position consumes the next argument as its value.
bool takesValue(const std::string& s, const std::vector<const Flag*>& flags) {
    // "--out=x" and "-o=x" carry their value inline. A flag not in `flags` is assumed to take a
    // value, so the word after it is never read as a subcommand name.
    if (s.find('=') != std::string::npos) return false;
    if (startsWith(s, "--")) {
        const Flag* f = findFlag(flags, s.substr(2), false);
        return !f || f->type != FlagType::Bool;
    }
    // Only a lone letter such as "-o" is looked up; grouped shorthands like "-abc" are treated as
    // taking no value.
    if (s.size() == 2 && s[0] == '-') {
        const Flag* f = findFlag(flags, s.substr(1), true);
        return !f || f->type != FlagType::Bool;
    }
    return false;
}

// The words of `args` that are not flags or flag values, which name subcommands.
std::vector<std::string> stripFlags(const std::vector<std::string>& args,
                                    const std::vector<const Flag*>& flags) {
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        if (s == "--") break;
        if (startsWith(s, "-") && takesValue(s, flags)) {
            // When the flag is the last argument or its value is, nothing can follow that could
            // name a subcommand, so the scan stops.
            if (args.size() - i <= 2) break;
            ++i;
            continue;
        }
        // A lone "-" and empty arguments are not words.
        if (!s.empty() && s[0] != '-') words.push_back(s);
    }
    return words;
}

// `args` without the first plain occurrence of `word`.
std::vector<std::string> withoutFirst(const std::vector<std::string>& args, const std::string& word,
                                      const std::vector<const Flag*>& flags) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        if (s == "--") break;
        // Unlike stripFlags, there is no bound check here: skipping past the end simply ends the
        // loop.
        if (startsWith(s, "-") && takesValue(s, flags)) {
            ++i;
            continue;
        }
        // Only a plain occurrence is dropped, never a flag value. With --name taking a value,
        // ["--name", "run", "run"] loses its second "run".
        if (!startsWith(s, "-") && s == word) {
            std::vector<std::string> out(args.begin(), args.begin() + static_cast<long>(i));
            out.insert(out.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            return out;
        }
    }
    // When `word` never appears plainly, the arguments come back unchanged.
    return args;
}

std::string backquotedList(const std::vector<std::string>& v) {
    std::string out = "[";
    // For example, {"a", "b"} becomes "[`a` `b`]".
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " `" : "`") + v[i] + "`";
    return out + "]";
}

}  // namespace

// ---- argument rules ----

errs::Error legacyArgs(const Command& cmd, const std::vector<std::string>& args) {
    // The rule used when a command sets none. A command without children accepts any arguments,
    // and so does a non-root command with children. Only a root with children rejects a leftover
    // word, naming it as an unknown command with suggestions.
    if (cmd.children_.empty()) return {};
    if (!cmd.parent_ && !args.empty())
        return errs::Error(fmt::format("unknown command {} for {}{}", Quote(args[0]),
                                       Quote(cmd.CommandPath()), SuggestionsText(cmd, args[0])));
    return {};
}

ArgsFunc NoArgs() {
    return [](const Command& cmd, const std::vector<std::string>& args) {
        // Only the first extra argument is named in the error.
        if (args.empty()) return errs::Error();
        return errs::Error(
            fmt::format("unknown command {} for {}", Quote(args[0]), Quote(cmd.CommandPath())));
    };
}

ArgsFunc ArbitraryArgs() {
    return [](const Command&, const std::vector<std::string>&) { return errs::Error(); };
}

ArgsFunc ExactArgs(int n) {
    return [n](const Command&, const std::vector<std::string>& args) {
        if (static_cast<int>(args.size()) == n) return errs::Error();
        return errs::Error(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    };
}

ArgsFunc MaximumNArgs(int n) {
    return [n](const Command&, const std::vector<std::string>& args) {
        if (static_cast<int>(args.size()) <= n) return errs::Error();
        return errs::Error(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
    };
}

ArgsFunc OnlyValidArgs() {
    return [](const Command& cmd, const std::vector<std::string>& args) {
        // An empty valid list rejects every argument. The first argument not in the list stops the
        // check.
        const auto& valid = cmd.ValidArgList();
        for (const std::string& a : args)
            if (std::find(valid.begin(), valid.end(), a) == valid.end())
                return errs::Error(fmt::format("invalid argument {} for {}{}", Quote(a),
                                               Quote(cmd.CommandPath()), SuggestionsText(cmd, args[0])));
        return errs::Error();
    };
}

// Rules run in the given order and the first failure is returned; an empty list accepts anything.
ArgsFunc MatchAll(std::vector<ArgsFunc> rules) {
    return [rules = std::move(rules)](const Command& cmd, const std::vector<std::string>& args) {
        for (const ArgsFunc& r : rules)
            if (errs::Error e = r(cmd, args); e.Failed()) return e;
        return errs::Error();
    };
}

// Matching ignores case. A child is suggested when it is close by edit distance or when its name
// starts with what was typed, so "ver" suggests "version". Unavailable children are skipped, and
// the order follows Commands(), that is by name.
std::string SuggestionsText(const Command& cmd, const std::string& typed) {
    std::string out;
    for (const Command* c : cmd.Commands()) {
        if (!c->IsAvailable()) continue;
        bool close = distance(strutil::ToLower(typed), strutil::ToLower(c->Name())) <= kSuggestionDistance;
        if (close || startsWith(strutil::ToLower(c->Name()), strutil::ToLower(typed)))
            out += "\t" + c->Name() + "\n";
    }
    return out.empty() ? "" : "\n\nDid you mean this?\n" + out;
}

// ---- the command ----

Command::Command(std::string use) : use_(std::move(use)) {}

Command& Command::Short(std::string s) {
    short_ = std::move(s);
    return *this;
}
Command& Command::Long(std::string s) {
    long_ = std::move(s);
    return *this;
}
Command& Command::Example(std::string s) {
    example_ = std::move(s);
    return *this;
}
Command& Command::Aliases(std::vector<std::string> a) {
    aliases_ = std::move(a);
    return *this;
}
Command& Command::ValidArgs(std::vector<std::string> v) {
    validArgs_ = std::move(v);
    return *this;
}
Command& Command::Args(ArgsFunc rule) {
    args_ = std::move(rule);
    return *this;
}
Command& Command::Run(RunFunc run) {
    run_ = std::move(run);
    return *this;
}
Command& Command::PersistentPreRun(RunFunc hook) {
    preRun_ = std::move(hook);
    return *this;
}
Command& Command::Version(std::string v) {
    version_ = std::move(v);
    return *this;
}

// The child is owned through a unique_ptr, so the returned reference stays valid when children_
// grows.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
    child->parent_ = this;
    children_.push_back(std::move(child));
    return *children_.back();
}

// "api <model_url>" gives "api"; a use line without a blank is the name as a whole.
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const { return parent_ ? parent_->CommandPath() + " " + Name() : Name(); }

std::string Command::UseLine() const {
    // " [flags]" is appended only when the use line doesn't already mention it.
    std::string line = parent_ ? parent_->CommandPath() + " " + use_ : use_;
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    return line;
}

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }

// The list is a sorted copy and still includes hidden children; callers filter with IsAvailable.
std::vector<Command*> Command::Commands() const {
    std::vector<Command*> out;
    for (const auto& c : children_) out.push_back(c.get());
    std::sort(out.begin(), out.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    return out;
}

bool Command::IsAvailable() const {
    // The built-in help command is marked by SkipPersistentHooks, so it never counts as available,
    // yet UsageString still lists it by name.
    if (hidden_ || (parent_ && Name() == "help" && skipHooks_)) return false;
    if (Runnable()) return true;
    // A non-runnable command is available only through a child that is available itself, checked
    // recursively.
    return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsAvailable(); });
}

// A stream set on the root reaches every command below it that has none of its own.
std::ostream& Command::Out() const {
    if (out_) return *out_;
    return parent_ ? parent_->Out() : std::cout;
}

std::ostream& Command::Err() const {
    if (err_) return *err_;
    return parent_ ? parent_->Err() : std::cerr;
}

// Own flags come before persistent ones, so findFlag prefers an own flag when names clash.
std::vector<const Flag*> Command::localFlags() const {
    std::vector<const Flag*> out;
    for (const auto& f : flags_.All()) out.push_back(f.get());
    for (const auto& f : persistentFlags_.All()) out.push_back(f.get());
    return out;
}

// Ancestors are walked nearest first, and a name already taken by a closer ancestor hides the same
// name farther up.
std::vector<const Flag*> Command::inheritedFlags() const {
    std::vector<const Flag*> out;
    for (const Command* p = parent_; p; p = p->parent_)
        for (const auto& f : p->persistentFlags_.All())
            if (!findFlag(out, f->name, false)) out.push_back(f.get());
    return out;
}

std::vector<Flag*> Command::parseableFlags() {
    std::vector<Flag*> out;
    // The const_cast is needed because parsing writes the flags' values and changed marks.
    for (const Flag* f : localFlags()) out.push_back(const_cast<Flag*>(f));
    for (const Flag* f : inheritedFlags())
        if (!LookupFlag(f->name) || LookupFlag(f->name) == f) out.push_back(const_cast<Flag*>(f));
    return out;
}

const Flag* Command::LookupFlag(const std::string& name) const {
    if (const Flag* f = flags_.Lookup(name)) return f;
    if (const Flag* f = persistentFlags_.Lookup(name)) return f;
    // The root has no ancestors, so it skips building inheritedFlags.
    return parent_ ? findFlag(inheritedFlags(), name, false) : nullptr;
}

bool Command::Changed(const std::string& name) const {
    const Flag* f = LookupFlag(name);
    return f && f->changed;
}

std::string Command::UsageString() const {
    std::vector<Command*> kids = Commands();
    bool hasSubs = std::any_of(kids.begin(), kids.end(), [](const Command* c) { return c->IsAvailable(); });
    std::string out = "Usage:";
    if (Runnable()) out += "\n  " + UseLine();
    if (hasSubs) out += "\n  " + CommandPath() + " [command]";
    if (!aliases_.empty()) {
        out += "\n\nAliases:\n  " + Name();
        for (const auto& a : aliases_) out += ", " + a;
    }
    if (!example_.empty()) out += "\n\nExamples:\n" + example_;
    if (hasSubs) {
        size_t pad = kMinNamePadding;
        // The width is computed over all children, hidden ones included.
        for (const Command* c : kids) pad = std::max(pad, c->Name().size());
        out += "\n\nAvailable Commands:";
        for (const Command* c : kids)
            if (c->IsAvailable() || c->Name() == "help")
                out += fmt::format("\n  {:<{}} {}", c->Name(), pad, c->short_);
    }
    auto visible = [](const std::vector<const Flag*>& fs) {
        return std::any_of(fs.begin(), fs.end(), [](const Flag* f) { return !f->hidden; });
    };
    // This command's persistent flags appear under "Flags"; only ancestors' flags appear under
    // "Global Flags".
    if (visible(localFlags())) out += "\n\nFlags:\n" + trimRight(FlagUsages(localFlags()));
    if (visible(inheritedFlags())) out += "\n\nGlobal Flags:\n" + trimRight(FlagUsages(inheritedFlags()));
    if (hasSubs)
        out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
    return out + "\n";
}

std::string Command::HelpString() const {
    // The long text wins over the short one, with trailing blanks and newlines trimmed so exactly
    // one blank line separates it from the usage block.
    std::string text = trimRight(long_.empty() ? short_ : long_);
    std::string out = text.empty() ? "" : text + "\n\n";
    // A leaf that cannot run prints only its text.
    if (Runnable() || !children_.empty()) out += UsageString();
    return out;
}

void Command::addDefaultFlags() {
    if (!flags_.Lookup("help")) {
        // -h is taken only when no other flag already uses that shorthand; otherwise the help flag
        // is long-only. The same rule applies to -v for --version.
        flags_.BoolVarP(&helpFlag_, "help", flags_.LookupShorthand("h") ? "" : "h", false,
                        "help for " + Name());
    }
    if (!parent_ && !version_.empty() && !flags_.Lookup("version")) {
        flags_.BoolVarP(&versionFlag_, "version", flags_.LookupShorthand("v") ? "" : "v", false,
                        "version for " + Name());
    }
    for (auto& c : children_) c->addDefaultFlags();
}

void Command::addDefaultCommands() {
    // A root without children gets neither help nor completion commands.
    if (children_.empty()) return;
    auto has = [this](const std::string& name) {
        return std::any_of(children_.begin(), children_.end(),
                           [&](const auto& c) { return c->Name() == name; });
    };
    if (!has("completion")) AddCommand(NewCompletionCommand(*this));
    if (!has("help")) {
        auto help = std::make_unique<Command>("help [command]");
        help->Short("Help about any command")
            .Long("Help provides help for any command in the application.\nSimply type " + Name() +
                  " help [path to command] for full details.")
            .Run([](Command& self, const std::vector<std::string>& args) {
                Command& root = self.Root();
                Command* target = &root;
                std::vector<std::string> rest = args;
                while (!rest.empty()) {
                    Command* next = nullptr;
                    for (Command* c : target->Commands())
                        if (c->Name() == rest[0] ||
                            std::count(c->aliases_.begin(), c->aliases_.end(), rest[0]))
                            next = c;
                    if (!next) break;
                    target = next;
                    rest.erase(rest.begin());
                }
                // "Unknown help topic" appears only when the first word matches nothing; "help sub
                // bogus" prints sub's help instead.
                if (target == &root && !rest.empty()) {
                    self.Err() << "Unknown help topic " << backquotedList(args) << "\n";
                    root.Err() << root.UsageString();
                    return errs::Error();
                }
                target->Out() << target->HelpString();
                return errs::Error();
            });
        // Help must work without a loadable configuration.
        help->SkipPersistentHooks();
        AddCommand(std::move(help));
    }
}

errs::Error Command::Execute(const std::vector<std::string>& args) {
    // Defaults are added once. The commands come first so that the new help and completion
    // commands also receive --help through the recursive addDefaultFlags.
    if (!defaultsAdded_) {
        addDefaultCommands();
        addDefaultFlags();
        defaultsAdded_ = true;
    }
    // Find the command the words name, dropping each name from the arguments.
    Command* cmd = this;
    std::vector<std::string> rest = args;
    for (;;) {
        // Flags are re-read at each level. A flag known only deeper down is treated here as taking
        // a value: with root, ["--out", "x", "sub"] skips "x" and finds "sub".
        auto flags = cmd->localFlags();
        for (const Flag* f : cmd->inheritedFlags()) flags.push_back(f);
        auto words = stripFlags(rest, flags);
        if (words.empty()) break;
        Command* next = nullptr;
        for (auto& c : cmd->children_)
            if (c->Name() == words[0] || std::count(c->aliases_.begin(), c->aliases_.end(), words[0]))
                next = c.get();
        if (!next) break;
        rest = withoutFirst(rest, words[0], flags);
        cmd = next;
    }
    errs::Error err;
    // Without an own rule, the leftover words are checked before flags are parsed, so a stray word
    // at the root is reported as an unknown command before any flag error.
    if (!cmd->args_) {
        auto flags = cmd->localFlags();
        for (const Flag* f : cmd->inheritedFlags()) flags.push_back(f);
        err = legacyArgs(*cmd, stripFlags(rest, flags));
    }
    if (!err.Failed()) err = cmd->execute(rest);
    if (err.Failed()) {
        // The parser's own texts may list suggestions on lines of their own; any other error is one line.
        cmd->Err() << "Error: " << strutil::Printable(err.Message(), !cmd->rulesPassed_) << "\n"
                   << cmd->UsageString() << "\n";
        cmd->Err().flush();
    }
    return err;
}

errs::Error Command::execute(const std::vector<std::string>& args) {
    // Parsing fills flag values and change marks and returns the positional arguments.
    auto parsed = ParseFlags(parseableFlags(), args);
    if (!parsed.Ok()) return parsed.Err();
    // Both the change mark and the value are required, so "--help=false" falls through to a normal
    // run.
    if (flags_.Lookup("help") && flags_.Lookup("help")->changed && helpFlag_) {
        Out() << HelpString();
        return {};
    }
    if (!parent_ && versionFlag_ && !version_.empty()) {
        Out() << Name() << " version " << version_ << "\n";
        return {};
    }
    // A command without its own action shows its help with no error, and its argument rule is
    // never checked.
    if (!Runnable()) {
        Out() << HelpString();
        return {};
    }
    // Argument rules run only after help and version, so "--help" works whatever the argument
    // count.
    if (errs::Error e = args_ ? args_(*this, *parsed) : legacyArgs(*this, *parsed); e.Failed()) return e;
    rulesPassed_ = true;
    if (!skipHooks_)
        for (Command* p = this; p; p = p->parent_)
            if (p->preRun_) {
                if (errs::Error e = p->preRun_(*this, *parsed); e.Failed()) return e;
                break;
            }
    std::vector<std::string> missing;
    for (const Flag* f : localFlags())
        if (f->required && !f->changed) missing.push_back(f->name);
    for (const Flag* f : inheritedFlags())
        if (f->required && !f->changed) missing.push_back(f->name);
    // Names are sorted for a stable message, for example: required flag(s) "a", "b" not set.
    if (!missing.empty()) {
        std::sort(missing.begin(), missing.end());
        std::string names;
        for (const auto& m : missing) names += (names.empty() ? "\"" : ", \"") + m + "\"";
        return errs::Error("required flag(s) " + names + " not set");
    }
    // run_ is set here because the Runnable check above returned early otherwise.
    return run_(*this, *parsed);
}

}  // namespace cobra_util
