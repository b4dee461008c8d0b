// Static shell-completion scripts generated from the command tree, and the "completion" command.
#include "pkg/cobra_util/completion.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace cobra_util {
namespace {

// What a script needs to know about one command.
struct Node {
    // Space-separated subcommand names from the root down, leaving out the root's own name; for
    // example, "repo list" for subcommand list under repo. Every generated script uses it as the
    // case or table key.
    std::string path;                                        // "" for the root
    // Visible subcommands with their short text come first, then the ValidArgList entries with
    // empty help; these are the candidates when the current word does not start with '-'.
    std::vector<std::pair<std::string, std::string>> words;  // subcommands and valid arguments, with help
    // Each flag gets one entry for its long spelling, plus one for its shorthand when it has one;
    // both entries carry the same usage text.
    std::vector<std::pair<std::string, std::string>> flags;  // "--name"/"-s", with help
    // Only non-Bool flags are listed here; the generated _path functions skip the word after one
    // of these, so a flag's value is never taken for a subcommand name.
    std::vector<std::string> valueFlags;                     // flags that take the next word
    // Pointers into the command tree's flag sets, not owned here, so they are valid only while the
    // tree is; the fish script reads shorthand, type and usage from them directly.
    std::vector<const Flag*> flagDefs;                       // for the fish script
};

// Pre-order walk: a command's node is appended before its children's, so nodes[0] is always the
// root with path "". Aliases are keyed "parentpath|alias" and map to the child's real name; for
// example, alias ls of list under repo gives "repo|ls" -> "list", which matches the "$1|$2"
// patterns of the _resolve functions.
void collect(const Command& cmd, const std::string& path, std::vector<Node>& nodes,
             std::map<std::string, std::string>& aliases) {
    Node n;
    n.path = path;
    for (const Command* c : cmd.Commands()) {
        // A hidden subcommand contributes no word and no alias, and the recursion below skips it
        // too, so its whole subtree is absent from every script.
        if (c->Hidden()) continue;
        n.words.emplace_back(c->Name(), c->ShortText());
        // Plain map assignment: if two children declare the same alias, the one listed later wins.
        for (const auto& a : c->AliasList()) aliases[path + "|" + a] = c->Name();
    }
    // Valid arguments carry empty help, so the fish script adds no -d for them.
    for (const auto& v : cmd.ValidArgList()) n.words.emplace_back(v, "");
    std::vector<const Flag*> all;
    // Order gathered: local flags, then this command's persistent flags, then each ancestor's
    // persistent flags up to the root. This way inherited persistent flags are offered on every
    // descendant.
    for (const auto& f : const_cast<Command&>(cmd).Flags().All()) all.push_back(f.get());
    for (const auto& f : const_cast<Command&>(cmd).PersistentFlags().All()) all.push_back(f.get());
    for (const Command* p = cmd.Parent(); p; p = p->Parent())
        for (const auto& f : const_cast<Command*>(p)->PersistentFlags().All()) all.push_back(f.get());
    // Sorting by long name makes every list alphabetical, whatever order the flags were declared
    // in.
    std::sort(all.begin(), all.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
    for (const Flag* f : all) {
        // A hidden flag is left out of all four lists, including flagDefs, so no shell offers it.
        if (f->hidden) continue;
        n.flagDefs.push_back(f);
        n.flags.emplace_back("--" + f->name, f->usage);
        // Example: a flag named output with shorthand o yields the entries "--output" and "-o".
        if (!f->shorthand.empty()) n.flags.emplace_back("-" + f->shorthand, f->usage);
        // A Bool flag never consumes the next word; every other type does, so both of its
        // spellings are recorded as value flags.
        if (f->type != FlagType::Bool) {
            n.valueFlags.push_back("--" + f->name);
            if (!f->shorthand.empty()) n.valueFlags.push_back("-" + f->shorthand);
        }
    }
    // Pushed before the recursion below, which is what keeps parents ahead of children in nodes.
    nodes.push_back(n);
    // Children of the root get just their name as path; deeper ones get "parent child".
    for (const Command* c : cmd.Commands())
        if (!c->Hidden()) collect(*c, path.empty() ? c->Name() : path + " " + c->Name(), nodes, aliases);
}

// Space-joined first elements with the help dropped, the form compgen -W and shell word splitting
// expect; an empty vector gives "".
std::string joinFirst(const std::vector<std::pair<std::string, std::string>>& v) {
    std::string out;
    for (const auto& [w, _] : v) out += (out.empty() ? "" : " ") + w;
    return out;
}

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& w : v) out += (out.empty() ? "" : " ") + w;
    return out;
}

// Text inside single quotes for sh, zsh and fish.
std::string shQuote(const std::string& s) {
    std::string out = "'";
    // Each ' becomes '\'' (close quote, escaped quote, reopen); for example, it's becomes
    // 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Inside fish single quotes, backslash escapes only ' and backslash; for example, a'b\c becomes
// 'a\'b\\c'.
std::string fishQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// PowerShell single-quoted strings write a quote as two quotes; for example, it's becomes 'it''s'.
std::string psQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Shell functions shared by the bash and zsh scripts: word lists per command path and alias lookup.
std::string shTables(const std::string& prog, const std::vector<Node>& nodes,
                     const std::map<std::string, std::string>& aliases, bool descriptions) {
    // The "__prog" prefix keeps the generated helper functions apart from those of other programs.
    std::string fn = "__" + prog;
    // Each case arm echoes a node's candidates; the root's path is '' and so matches an empty
    // first argument.
    std::string out = fn + "_words() {\n    case \"$1\" in\n";
    for (const Node& n : nodes)
        out += fmt::format("        {}) echo {} ;;\n", shQuote(n.path), shQuote(joinFirst(n.words)));
    out += "    esac\n}\n\n" + fn + "_flags() {\n    case \"$1\" in\n";
    for (const Node& n : nodes)
        out += fmt::format("        {}) echo {} ;;\n", shQuote(n.path), shQuote(joinFirst(n.flags)));
    // Only nodes that have value flags get an arm; any other path falls through the case and
    // echoes nothing.
    out += "    esac\n}\n\n" + fn + "_value_flags() {\n    case \"$1\" in\n";
    for (const Node& n : nodes)
        if (!n.valueFlags.empty())
            out += fmt::format("        {}) echo {} ;;\n", shQuote(n.path), shQuote(join(n.valueFlags)));
    // One case arm lists every non-root path as alternatives joined by '|'. The root is left out,
    // so an empty string returns 1, and _path only moves when a word names a real subcommand.
    out += "    esac\n}\n\n" + fn + "_is_command() {\n    case \"$1\" in\n";
    std::string paths;
    for (const Node& n : nodes)
        if (!n.path.empty()) paths += (paths.empty() ? "" : "|") + shQuote(n.path);
    out += "        " + paths + ") return 0 ;;\n    esac\n    return 1\n}\n\n";
    // Turns "path|word" into the canonical subcommand name when the word is an alias; the * arm
    // echoes any other word unchanged.
    out += fn + "_resolve() {\n    case \"$1|$2\" in\n";
    for (const auto& [key, name] : aliases)
        out += fmt::format("        {}) echo {} ;;\n", shQuote(key), shQuote(name));
    out += "        *) echo \"$2\" ;;\n    esac\n}\n\n";
    // Only the zsh script asks for this: for a path, it prints "word:help" lines, words first and
    // then flags, which the zsh function later filters by a leading '-'.
    if (descriptions) {
        out += fn + "_describe() {\n    case \"$1\" in\n";
        for (const Node& n : nodes) {
            std::string lines;
            for (const auto& [w, d] : n.words) lines += w + ":" + d + "\n";
            for (const auto& [w, d] : n.flags) lines += w + ":" + d + "\n";
            out += fmt::format("        {}) printf '%s' {} ;;\n", shQuote(n.path), shQuote(lines));
        }
        out += "    esac\n}\n\n";
    }
    // Walks the typed words to the deepest command they name; flag values are skipped.
    out += fn +
           "_path() {\n"
           "    local cmdpath=\"\" skip=0 w next\n"
           "    for w in \"$@\"; do\n"
           "        if ((skip)); then skip=0; continue; fi\n"
           "        case \"$w\" in\n"
           "            -*=*) continue ;;\n"
           "            -*) case \" $(" +
           fn +
           "_value_flags \"$cmdpath\") \" in *\" $w \"*) skip=1 ;; esac; continue ;;\n"
           "        esac\n"
           "        next=\"$(" +
           fn +
           "_resolve \"$cmdpath\" \"$w\")\"\n"
           "        next=\"${cmdpath:+$cmdpath }$next\"\n"
           "        if " +
           fn +
           "_is_command \"$next\"; then cmdpath=\"$next\"; fi\n"
           "    done\n"
           "    echo \"$cmdpath\"\n}\n\n";
    // Trace of _path for typed words "repo -o json ls", where -o is a value flag of "repo" and ls
    // an alias of list: repo becomes "repo", -o marks json to be skipped, and ls resolves to list,
    // making "repo list". Positional words that name no command leave the path where it was.
    return out;
}

std::string bashScript(const std::string& prog, const std::vector<Node>& nodes,
                       const std::map<std::string, std::string>& aliases) {
    std::string fn = "__" + prog;
    // Bash gets no descriptions, so its tables omit _describe.
    std::string out = "# bash completion for " + prog + "\n\n" + shTables(prog, nodes, aliases, false);
    // The slice COMP_WORDS[@]:1:COMP_CWORD-1 passes the words after the program name up to, but
    // not including, the word being completed. If the previous word is a value flag of that path,
    // the function returns with COMPREPLY empty, and -o default then falls back to readline's
    // filename completion for the flag's value.
    out += "_" + prog +
           "() {\n"
           "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\" cmdpath\n"
           "    ((COMP_CWORD > 1)) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
           "    cmdpath=\"$(" +
           fn +
           "_path \"${COMP_WORDS[@]:1:COMP_CWORD-1}\")\"\n"
           "    case \" $(" +
           fn +
           "_value_flags \"$cmdpath\") \" in\n"
           "        *\" $prev \"*) [[ -n \"$prev\" ]] && return 0 ;;\n"
           "    esac\n"
           "    if [[ \"$cur\" == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$(" +
           fn +
           "_flags \"$cmdpath\")\" -- \"$cur\"))\n"
           "    else\n"
           "        COMPREPLY=($(compgen -W \"$(" +
           fn +
           "_words \"$cmdpath\")\" -- \"$cur\"))\n"
           "    fi\n"
           "}\n\n"
           "complete -o default -F _" +
           prog + " " + prog + "\n";
    return out;
}

std::string zshScript(const std::string& prog, const std::vector<Node>& nodes,
                      const std::map<std::string, std::string>& aliases, bool descriptions) {
    std::string fn = "__" + prog;
    // The "#compdef" first line lets compinit autoload the file from fpath as the completion
    // function for prog.
    std::string out = "#compdef " + prog + "\n# zsh completion for " + prog + "\n\n" +
                      shTables(prog, nodes, aliases, descriptions);
    // In zsh's 1-based words array, words[2,CURRENT-1] drops the program name and the word under
    // the cursor.
    out += "_" + prog +
           "() {\n"
           "    local cur=\"${words[CURRENT]}\" cmdpath\n"
           "    local -a items\n"
           "    cmdpath=\"$(" +
           fn + "_path \"${(@)words[2,CURRENT-1]}\")\"\n";
    // The (@f) flag splits _describe's output into lines. Only flag lines are kept when the
    // current word starts with '-', and only the others otherwise. _describe then shows each help
    // text beside its word.
    if (descriptions) {
        out +=
            "    local line\n"
            "    for line in \"${(@f)$(" +
            fn +
            "_describe \"$cmdpath\")}\"; do\n"
            "        if [[ \"$cur\" == -* ]]; then [[ \"$line\" == -* ]] && items+=(\"$line\")\n"
            "        else [[ \"$line\" != -* ]] && items+=(\"$line\"); fi\n"
            "    done\n"
            "    _describe 'command' items\n";
    } else {
        // ${=...} splits the space-joined list into separate words, and compadd offers them
        // without help.
        out += "    if [[ \"$cur\" == -* ]]; then items=(${=\"$(" + fn +
               "_flags \"$cmdpath\")\"})\n"
               "    else items=(${=\"$(" +
               fn +
               "_words \"$cmdpath\")\"}); fi\n"
               "    compadd -- \"${items[@]}\"\n";
    }
    // When the file is autoloaded, funcstack[1] is _prog itself, so the function runs at once;
    // when the file is sourced instead, it registers itself with compdef.
    out +=
        "}\n\n"
        "if [[ \"$funcstack[1]\" == \"_" +
        prog +
        "\" ]]; then\n"
        "    _" +
        prog +
        " \"$@\"\n"
        "else\n"
        "    compdef _" +
        prog + " " + prog +
        "\n"
        "fi\n";
    return out;
}

std::string fishScript(const std::string& prog, const std::vector<Node>& nodes,
                       const std::map<std::string, std::string>& aliases, bool descriptions) {
    std::string fn = "__" + prog;
    std::string out = "# fish completion for " + prog + "\n\n";
    // The value flags are printed one per line so that contains, in _path, sees each flag as its
    // own element.
    out += "function " + fn + "_value_flags\n    switch \"$argv[1]\"\n";
    for (const Node& n : nodes)
        if (!n.valueFlags.empty())
            out += "        case " + fishQuote(n.path) + "\n            printf '%s\\n' " +
                   join(n.valueFlags) + "\n";
    out += "    end\nend\n\n";
    out += "function " + fn + "_resolve\n    switch \"$argv[1]|$argv[2]\"\n";
    for (const auto& [key, name] : aliases)
        out += "        case " + fishQuote(key) + "\n            echo " + name + "\n";
    // A word that matches no alias key is echoed unchanged.
    out += "        case '*'\n            echo $argv[2]\n    end\nend\n\n";
    out += "function " + fn + "_is_command\n    switch \"$argv[1]\"\n        case";
    for (const Node& n : nodes)
        if (!n.path.empty()) out += " " + fishQuote(n.path);
    out += "\n            return 0\n    end\n    return 1\nend\n\n";
    // commandline -opc gives the tokens before the cursor, without the one being completed; the
    // first token, the program name, is erased. string trim drops the leading space left when
    // cmdpath is still empty.
    out += "function " + fn +
           "_path\n"
           "    set -l words (commandline -opc)\n"
           "    set -e words[1]\n"
           "    set -l cmdpath ''\n"
           "    set -l skip 0\n"
           "    for w in $words\n"
           "        if test $skip -eq 1\n            set skip 0\n            continue\n        end\n"
           "        switch $w\n"
           "            case '-*=*'\n                continue\n"
           "            case '-*'\n"
           "                if contains -- $w (" +
           fn +
           "_value_flags \"$cmdpath\")\n                    set skip 1\n                end\n"
           "                continue\n"
           "        end\n"
           "        set -l next (string trim -- \"$cmdpath \"(" +
           fn +
           "_resolve \"$cmdpath\" $w))\n"
           "        if " +
           fn +
           "_is_command \"$next\"\n            set cmdpath $next\n        end\n"
           "    end\n"
           "    echo $cmdpath\n"
           "end\n\n"
           "function " +
           fn + "_at\n    set -l p (" + fn +
           "_path)\n    test \"$p\" = \"$argv[1]\"\nend\n\n"
           "complete -c " +
           prog + " -f\n";
    // Every completion is guarded by a condition that is true only when the typed words reach this
    // node's path. The path is quoted twice: once as the argument of _at, and again because the
    // whole -n condition is a single string.
    for (const Node& n : nodes) {
        std::string cond = " -n " + fishQuote(fn + "_at " + fishQuote(n.path));
        for (const auto& [w, d] : n.words)
            out += "complete -c " + prog + cond + " -a " + fishQuote(w) +
                   (descriptions && !d.empty() ? " -d " + fishQuote(d) : "") + "\n";
        for (const Flag* f : n.flagDefs) {
            out += "complete -c " + prog + cond + " -l " + f->name;
            if (!f->shorthand.empty()) out += " -s " + f->shorthand;
            // -r marks the option as requiring an argument, matching valueFlags in the bash and
            // zsh scripts.
            if (f->type != FlagType::Bool) out += " -r";
            if (descriptions) out += " -d " + fishQuote(f->usage);
            out += "\n";
        }
    }
    return out;
}

std::string powershellScript(const std::string& prog, const std::vector<Node>& nodes,
                             const std::map<std::string, std::string>& aliases, bool descriptions) {
    // Flattens pairs into one array of alternating word and help, for example @('add', 'Add it',
    // 'rm', ''). The loop below therefore steps by 2, reading the word at even indexes and the
    // help at odd ones.
    auto list = [](const std::vector<std::pair<std::string, std::string>>& v) {
        std::string out = "@(";
        for (size_t i = 0; i < v.size(); ++i)
            out += (i ? ", " : "") + psQuote(v[i].first) + ", " + psQuote(v[i].second);
        return out + ")";
    };
    std::string out = "# powershell completion for " + prog + "\n\n";
    out += "Register-ArgumentCompleter -Native -CommandName " + psQuote(prog) +
           " -ScriptBlock {\n"
           "    param($wordToComplete, $commandAst, $cursorPosition)\n"
           "    $words = @{\n";
    // The table has one entry per node, including '' for the root, so ContainsKey on it doubles as
    // the is-command test in the walk below.
    for (const Node& n : nodes) out += "        " + psQuote(n.path) + " = " + list(n.words) + "\n";
    out += "    }\n    $flags = @{\n";
    for (const Node& n : nodes) out += "        " + psQuote(n.path) + " = " + list(n.flags) + "\n";
    out += "    }\n    $valueFlags = @{\n";
    // Emitted even when empty, so a lookup for any known path yields an array rather than nothing.
    for (const Node& n : nodes) {
        std::string v = "@(";
        for (size_t i = 0; i < n.valueFlags.size(); ++i) v += (i ? ", " : "") + psQuote(n.valueFlags[i]);
        out += "        " + psQuote(n.path) + " = " + v + ")\n";
    }
    out += "    }\n    $aliases = @{\n";
    for (const auto& [key, name] : aliases) out += "        " + psQuote(key) + " = " + psQuote(name) + "\n";
    // If wordToComplete is not empty, the last element is the partial word and is dropped from the
    // walk; after a trailing space, every element is complete. The tooltip is the help text when
    // descriptions are on and the help is non-empty; otherwise it is the word itself, because the
    // literal $false makes that condition fail.
    out +=
        "    }\n"
        "    $elements = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { "
        "$_.ToString() })\n"
        "    if ($wordToComplete -ne '' -and $elements.Count -gt 0) { $elements = "
        "$elements[0..($elements.Count - 2)] }\n"
        "    $cmdpath = ''\n"
        "    $skip = $false\n"
        "    foreach ($w in $elements) {\n"
        "        if ($skip) { $skip = $false; continue }\n"
        "        if ($w -like '-*=*') { continue }\n"
        "        if ($w -like '-*') { if ($valueFlags[$cmdpath] -contains $w) { $skip = $true }; continue }\n"
        "        $key = \"$cmdpath|$w\"\n"
        "        if ($aliases.ContainsKey($key)) { $w = $aliases[$key] }\n"
        "        $next = (\"$cmdpath $w\").Trim()\n"
        "        if ($words.ContainsKey($next)) { $cmdpath = $next }\n"
        "    }\n"
        "    $pool = if ($wordToComplete -like '-*') { $flags[$cmdpath] } else { $words[$cmdpath] }\n"
        "    for ($i = 0; $i -lt $pool.Count; $i += 2) {\n"
        "        $item = $pool[$i]\n"
        "        $tip = if (" +
        std::string(descriptions ? "$pool[$i + 1]" : "$false") +
        ") { $pool[$i + 1] } else { $item }\n"
        "        if ($item -like \"$wordToComplete*\") {\n"
        "            [System.Management.Automation.CompletionResult]::new($item, $item, 'ParameterValue', "
        "$tip)\n"
        "        }\n"
        "    }\n"
        "}\n";
    return out;
}

// loadNow and loadAlways are format strings in which {0} is the program name; the zsh entry writes
// {{ and }} to get literal braces in ${fpath[1]}.
struct ShellHelp {
    const char* shell;
    const char* loadNow;
    const char* loadAlways;
};

// Each entry becomes one subcommand of "completion", added in the order listed.
const ShellHelp kShells[] = {
    {"bash", "\tsource <({0} completion bash)", "\t{0} completion bash > /etc/bash_completion.d/{0}"},
    {"fish", "\t{0} completion fish | source", "\t{0} completion fish > ~/.config/fish/completions/{0}.fish"},
    {"powershell", "\t{0} completion powershell | Out-String | Invoke-Expression",
     "\tAdd the output of the above command to your powershell profile."},
    {"zsh", "\tsource <({0} completion zsh)", "\t{0} completion zsh > \"${{fpath[1]}}/_{0}\""},
};

}  // namespace

// Unknown shell names yield an empty string. The bash script ignores descriptions.
std::string CompletionScript(const Command& root, const std::string& shell, bool descriptions) {
    std::vector<Node> nodes;
    std::map<std::string, std::string> aliases;
    // Passing an empty path marks the root, whose node becomes nodes[0].
    collect(root, "", nodes, aliases);
    std::string prog = root.Name();
    if (shell == "bash") return bashScript(prog, nodes, aliases);
    if (shell == "zsh") return zshScript(prog, nodes, aliases, descriptions);
    if (shell == "fish") return fishScript(prog, nodes, aliases, descriptions);
    if (shell == "powershell") return powershellScript(prog, nodes, aliases, descriptions);
    return "";
}

std::unique_ptr<Command> NewCompletionCommand(const Command& root) {
    std::string prog = root.Name();
    auto cmd = std::make_unique<Command>("completion");
    cmd->Short("Generate the autocompletion script for the specified shell")
        .Long(fmt::format("Generate the autocompletion script for {} for the specified shell.\n"
                          "See each sub-command's help for details on how to use the generated script.\n",
                          prog))
        .Args(NoArgs());
    for (const ShellHelp& sh : kShells) {
        auto sub = std::make_unique<Command>(sh.shell);
        // The flag keeps only the raw pointer from noDesc.get(); the Run closure's copy of the
        // shared_ptr is what keeps the bool alive after this loop iteration ends.
        auto noDesc = std::make_shared<bool>(false);
        std::string shell = sh.shell;
        // fmt::runtime is needed because the table's format strings are not compile-time
        // constants; each is filled with prog as {0}.
        sub->Short(fmt::format("Generate the autocompletion script for {}", shell))
            .Long(fmt::format("Generate the autocompletion script for the {} shell.\n\n"
                              "To load completions in your current shell session:\n\n{}\n\n"
                              "To load completions for every new session, execute once:\n\n{}\n\n"
                              "You will need to start a new shell for this setup to take effect.\n",
                              shell, fmt::format(fmt::runtime(sh.loadNow), prog),
                              fmt::format(fmt::runtime(sh.loadAlways), prog)))
            .Args(NoArgs())
            .Run([shell, noDesc](Command& self, const std::vector<std::string>&) {
                // The script is built from self.Root() when the command runs, not from the root
                // passed in, so commands added to the tree later still appear. Descriptions are on
                // unless --no-descriptions was given.
                self.Out() << CompletionScript(self.Root(), shell, !*noDesc);
                return errs::Error();
            });
        // An empty shorthand means the flag can only be spelled --no-descriptions.
        sub->Flags().BoolVarP(noDesc.get(), "no-descriptions", "", false, "disable completion descriptions");
        cmd->AddCommand(std::move(sub));
    }
    return cmd;
}

}  // namespace cobra_util
