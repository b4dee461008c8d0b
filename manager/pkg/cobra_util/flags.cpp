// Flag definitions, value conversion with the parser's error texts, argument parsing and help listing.
#include "pkg/cobra_util/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace cobra_util {
namespace {

// Produces messages such as strconv.ParseInt: parsing "12x": invalid syntax; the input goes
// through Quote, so control bytes show as escapes.
errs::Error syntaxError(const char* fn, const std::string& s, const char* what) {
    return errs::Error(fmt::format("strconv.{}: parsing {}: {}", fn, Quote(s), what));
}

// Integer text with an optional sign and a 0x, 0o, 0b or leading-0 base prefix.
errs::Result<int64_t> parseInt(const std::string& s) {
    // An empty string is a syntax error, not zero.
    if (s.empty()) return syntaxError("ParseInt", s, "invalid syntax");
    size_t i = 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    int base = 10;
    // A prefix is looked for only when at least two characters follow the sign and the first is
    // '0', so a lone "0" is decimal zero. ORing with 0x20 lowercases ASCII letters, so "0X1F"
    // works like "0x1f". "017" is octal, with i moved past the leading zero.
    if (s.size() - i > 1 && s[i] == '0') {
        char p = static_cast<char>(s[i + 1] | 0x20);
        if (p == 'x')
            base = 16, i += 2;
        else if (p == 'o')
            base = 8, i += 2;
        else if (p == 'b')
            base = 2, i += 2;
        else
            base = 8, i += 1;
    }
    // A sign or prefix with no digits after it, such as "-" or "0x", is rejected here.
    if (i >= s.size()) return syntaxError("ParseInt", s, "invalid syntax");
    // A 128-bit accumulator and a sticky overflow flag let the loop keep scanning past the int64
    // range. Because of this, a bad digit later in the string is still reported as invalid syntax
    // rather than out of range.
    unsigned __int128 v = 0;
    bool overflow = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        // Letters map to 10..35 and every other character to 99, so the base check below rejects
        // it; for example, '9' in "0o9" or '_' anywhere.
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'z') ? c - 'a' + 10
                : (c >= 'A' && c <= 'Z') ? c - 'A' + 10
                                         : 99;
        if (d >= base) return syntaxError("ParseInt", s, "invalid syntax");
        v = v * base + d;
        // INT64_MAX + 1 is still allowed here so that "-9223372036854775808" parses.
        if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) overflow = true;
    }
    // A positive value must fit in INT64_MAX: "9223372036854775808" is out of range, while the
    // same digits with '-' are accepted.
    if (overflow || (!neg && v > INT64_MAX)) return syntaxError("ParseInt", s, "value out of range");
    // Negating in 128 bits before narrowing handles the INT64_MIN magnitude, which has no positive
    // int64.
    return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

errs::Result<bool> parseBool(const std::string& s) {
    // Only these spellings are accepted; "yes", "on" or "" give invalid syntax.
    static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (const char* t : kTrue)
        if (s == t) return true;
    for (const char* f : kFalse)
        if (s == f) return false;
    return syntaxError("ParseBool", s, "invalid syntax");
}

// One CSV record: fields split at commas, double quotes protect commas and "" is a quote.
errs::Result<std::vector<std::string>> splitCsv(const std::string& s) {
    std::vector<std::string> out;
    // Empty input gives zero fields, not one empty field, so "--tags=" adds nothing to a slice.
    if (s.empty()) return out;
    std::string cur;
    bool quoted = false, wasQuoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            // Inside quotes, "" yields one literal quote and a single " closes the field's
            // quoting.
            if (c == '"' && i + 1 < s.size() && s[i + 1] == '"')
                cur += '"', ++i;
            else if (c == '"')
                quoted = false;
            else
                cur += c;
        } else if (c == ',') {
            out.push_back(cur);
            cur.clear();
            wasQuoted = false;
        } else if (c == '"' && cur.empty() && !wasQuoted) {
            quoted = wasQuoted = true;
        } else {
            cur += c;
        }
    }
    // An unclosed quote fails, reporting the column one past the end of the input.
    if (quoted)
        return errs::Error(fmt::format(
            "parse error on line 1, column {}: extraneous or missing \" in quoted-field", s.size() + 1));
    // The last field is always pushed, so "a," gives ["a", ""].
    out.push_back(cur);
    return out;
}

// Builds the textual default for slices, for example "[a,b]" or "[]"; Reset strips the brackets
// and splits the rest again with splitCsv.
std::string joinSlice(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out + "]";
}

// Decides whether the help text shows "(default ...)", by comparing the default's text form with
// each type's zero text.
bool isZeroDefault(const Flag& f) {
    switch (f.type) {
        case FlagType::Bool:
            return f.defValue == "false";
        case FlagType::Int:
            return f.defValue == "0";
        case FlagType::String:
            return f.defValue.empty();
        case FlagType::StringSlice:
            return f.defValue == "[]";
    }
    return true;
}

// Bool maps to an empty name, so bool flags show no type word in the help text.
const char* typeName(FlagType t) {
    switch (t) {
        case FlagType::Bool:
            return "";
        case FlagType::Int:
            return "int";
        case FlagType::String:
            return "string";
        case FlagType::StringSlice:
            return "strings";
    }
    return "";
}

// Wraps the conversion error, for example: invalid argument "abc" for "-n, --num" flag:
// strconv.ParseInt: parsing "abc": invalid syntax.
errs::Error setFlag(Flag& f, const std::string& value) {
    if (errs::Error e = f.Set(value); e.Failed())
        return errs::Error(fmt::format("invalid argument {} for {} flag: {}", Quote(value),
                                       Quote(f.DisplayName()), e.Message()));
    return {};
}

Flag* byName(const std::vector<Flag*>& flags, const std::string& name) {
    for (Flag* f : flags)
        if (f->name == name) return f;
    return nullptr;
}

// Only one-character shorthands can match a character from a cluster.
Flag* byShorthand(const std::vector<Flag*>& flags, char c) {
    for (Flag* f : flags)
        if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f;
    return nullptr;
}

// One "--name[=value]" argument; may take the next argument as its value.
errs::Error parseLong(const std::vector<Flag*>& flags, const std::string& s, std::vector<std::string>& rest,
                      size_t& next) {
    std::string name = s.substr(2);
    // Rejects "---x" and "--=v"; a bare "--" never reaches here because ParseFlags handles it
    // first.
    if (name.empty() || name[0] == '-' || name[0] == '=') return errs::Error("bad flag syntax: " + s);
    auto eq = name.find('=');
    std::string value;
    // "--name=" counts as having a value, so a String flag is set to "".
    bool hasValue = eq != std::string::npos;
    if (hasValue) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
    }
    Flag* f = byName(flags, name);
    if (!f) return errs::Error("unknown flag: --" + name);
    // Without '=', a Bool flag is set to "true" and never takes the next argument, so "--verbose
    // false" leaves false as a positional. Any other type takes the next argument even when it
    // starts with '-'.
    if (!hasValue) {
        if (f->type == FlagType::Bool)
            value = "true";
        else if (next < rest.size())
            value = rest[next++];
        else
            return errs::Error("flag needs an argument: " + s);
    }
    return setFlag(*f, value);
}

// One "-abc" cluster of shorthands; the last may take a value.
errs::Error parseShort(const std::vector<Flag*>& flags, const std::string& s, std::vector<std::string>& rest,
                       size_t& next) {
    std::string shorts = s.substr(1);
    while (!shorts.empty()) {
        char c = shorts[0];
        Flag* f = byShorthand(flags, c);
        if (!f) return errs::Error(fmt::format("unknown shorthand flag: '{}' in -{}", c, shorts));
        std::string value;
        // Example for a cluster: with v as a bool and o as a string, "-vo x" sets v and then takes
        // x for o; "-vofile" sets o to "file"; "-o=file" also sets o to "file".
        if (shorts.size() > 2 && shorts[1] == '=') {
            value = shorts.substr(2);
            shorts.clear();
        } else if (f->type == FlagType::Bool) {
            value = "true";
            shorts = shorts.substr(1);
        } else if (shorts.size() > 1) {
            value = shorts.substr(1);
            shorts.clear();
        } else if (next < rest.size()) {
            value = rest[next++];
            shorts.clear();
        } else {
            return errs::Error(fmt::format("flag needs an argument: '{}' in -{}", c, shorts));
        }
        if (errs::Error e = setFlag(*f, value); e.Failed()) return e;
    }
    return {};
}

}  // namespace

// Adds backslash escapes for quote, backslash, \n, \t and \r, and \xNN for other control bytes and
// 0x7f. Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable.
std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\x{:02x}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// target must point to the C++ type matching `type`. On a conversion error, both the target and
// changed are left as they were.
errs::Error Flag::Set(const std::string& value) {
    switch (type) {
        case FlagType::Bool: {
            auto b = parseBool(value);
            if (!b.Ok()) return b.Err();
            *static_cast<bool*>(target) = *b;
            break;
        }
        case FlagType::Int: {
            auto i = parseInt(value);
            if (!i.Ok()) return i.Err();
            *static_cast<int64_t*>(target) = *i;
            break;
        }
        case FlagType::String:
            *static_cast<std::string*>(target) = value;
            break;
        case FlagType::StringSlice: {
            auto parts = splitCsv(value);
            if (!parts.Ok()) return parts.Err();
            auto& list = *static_cast<std::vector<std::string>*>(target);
            // The first use replaces the default; later uses add to it.
            if (!changed) list.clear();
            list.insert(list.end(), parts->begin(), parts->end());
            break;
        }
    }
    // changed is set only after a successful conversion.
    changed = true;
    return {};
}

// Restores the default from its text form and clears changed. The Int default was made by
// std::to_string, so parseInt succeeds on it.
void Flag::Reset() {
    changed = false;
    switch (type) {
        case FlagType::Bool:
            *static_cast<bool*>(target) = defValue == "true";
            break;
        case FlagType::Int:
            *static_cast<int64_t*>(target) = *parseInt(defValue);
            break;
        case FlagType::String:
            *static_cast<std::string*>(target) = defValue;
            break;
        case FlagType::StringSlice: {
            auto& list = *static_cast<std::vector<std::string>*>(target);
            list.clear();
            // Strips the brackets: "[a,b]" becomes "a,b", and "[]" becomes "", which splitCsv
            // turns into an empty list.
            std::string inner = defValue.substr(1, defValue.size() - 2);
            if (auto parts = splitCsv(inner); parts.Ok()) list = *parts;
            break;
        }
    }
}

// Example: "-o, --output" with a shorthand, "--output" without one.
std::string Flag::DisplayName() const {
    return shorthand.empty() ? "--" + name : "-" + shorthand + ", --" + name;
}

// Each Flag is owned through a unique_ptr in flags_, so the returned reference stays valid as the
// vector grows. Reset writes the default into the variable at registration.
Flag& FlagSet::add(std::string name, std::string shorthand, std::string usage, FlagType type, std::string def,
                   void* p) {
    auto f = std::make_unique<Flag>();
    f->name = std::move(name);
    f->shorthand = std::move(shorthand);
    f->usage = std::move(usage);
    f->type = type;
    f->defValue = std::move(def);
    f->target = p;
    f->Reset();
    flags_.push_back(std::move(f));
    return *flags_.back();
}

void FlagSet::BoolVarP(bool* p, const std::string& name, const std::string& shorthand, bool def,
                       const std::string& usage) {
    add(name, shorthand, usage, FlagType::Bool, def ? "true" : "false", p);
}

void FlagSet::StringVarP(std::string* p, const std::string& name, const std::string& shorthand,
                         const std::string& def, const std::string& usage) {
    add(name, shorthand, usage, FlagType::String, def, p);
}

void FlagSet::IntVarP(int64_t* p, const std::string& name, const std::string& shorthand, int64_t def,
                      const std::string& usage) {
    add(name, shorthand, usage, FlagType::Int, std::to_string(def), p);
}

void FlagSet::StringSliceVarP(std::vector<std::string>* p, const std::string& name,
                              const std::string& shorthand, const std::vector<std::string>& def,
                              const std::string& usage) {
    add(name, shorthand, usage, FlagType::StringSlice, joinSlice(def), p);
}

Flag* FlagSet::Lookup(const std::string& name) {
    for (auto& f : flags_)
        if (f->name == name) return f.get();
    return nullptr;
}

// Shares the search of the non-const overload.
const Flag* FlagSet::Lookup(const std::string& name) const {
    return const_cast<FlagSet*>(this)->Lookup(name);
}

// An empty shorthand never matches, even a flag that has none.
Flag* FlagSet::LookupShorthand(const std::string& shorthand) {
    for (auto& f : flags_)
        if (!shorthand.empty() && f->shorthand == shorthand) return f.get();
    return nullptr;
}

// Returns false, and changes nothing, when no flag has that name.
bool FlagSet::MarkHidden(const std::string& name) {
    Flag* f = Lookup(name);
    if (f) f->hidden = true;
    return f != nullptr;
}

bool FlagSet::MarkRequired(const std::string& name) {
    Flag* f = Lookup(name);
    if (f) f->required = true;
    return f != nullptr;
}

// Hidden flags are dropped, and the rest are sorted by long name. Each help text starts three
// spaces past the longest left column. A non-zero default is appended, quoted for strings
// ((default "x")) and raw for the others ((default 5), (default [a,b])).
std::string FlagUsages(const std::vector<const Flag*>& flags) {
    std::vector<const Flag*> shown;
    for (const Flag* f : flags)
        if (!f->hidden) shown.push_back(f);
    std::sort(shown.begin(), shown.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

    // Names first, so the help texts can be lined up one column past the longest name.
    std::vector<std::pair<std::string, std::string>> lines;
    size_t width = 0;
    for (const Flag* f : shown) {
        // Six leading spaces when there is no shorthand, so long names line up with those written
        // as "  -o, --output".
        std::string left =
            f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
        if (*typeName(f->type)) left += std::string(" ") + typeName(f->type);
        width = std::max(width, left.size());
        std::string right = f->usage;
        if (!isZeroDefault(*f))
            right += f->type == FlagType::String ? " (default " + Quote(f->defValue) + ")"
                                                 : " (default " + f->defValue + ")";
        lines.emplace_back(std::move(left), std::move(right));
    }
    std::string out;
    for (const auto& [left, right] : lines)
        out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
    return out;
}

// Every flag is reset first, so each parse starts from the defaults with changed cleared. Flags
// and positionals may be mixed. The first error stops parsing, and flags set before it keep their
// new values.
errs::Result<std::vector<std::string>> ParseFlags(const std::vector<Flag*>& flags,
                                                  const std::vector<std::string>& args) {
    for (Flag* f : flags) f->Reset();
    std::vector<std::string> positional;
    std::vector<std::string> rest = args;
    size_t next = 0;
    while (next < rest.size()) {
        std::string s = rest[next++];
        // A lone "-", and any word not starting with '-', is positional.
        if (s.size() < 2 || s[0] != '-') {
            positional.push_back(s);
            continue;
        }
        // "--" is dropped, and everything after it is positional, even words that start with '-'.
        if (s == "--") {
            positional.insert(positional.end(), rest.begin() + static_cast<long>(next), rest.end());
            break;
        }
        errs::Error e = s[1] == '-' ? parseLong(flags, s, rest, next) : parseShort(flags, s, rest, next);
        if (e.Failed()) return e;
    }
    return positional;
}

}  // namespace cobra_util
