// Command-line flags: long names with one-letter shorthands, typed values, parsing and the help listing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errs/error.h"

namespace cobra_util {

enum class FlagType { Bool, String, Int, StringSlice };

// One flag bound to a variable of its type. The variable must outlive every parse.
struct Flag {
    std::string name;
    std::string shorthand;  // one letter or empty
    std::string usage;
    FlagType type = FlagType::String;
    std::string defValue;  // the default as the help shows it
    bool hidden = false;   // left out of help
    bool required = false;
    bool changed = false;  // set by the last parse
    void* target = nullptr;

    // Parses `value` into the target; the error is the bare conversion error.
    errs::Error Set(const std::string& value);
    // Restores the default before a parse.
    void Reset();
    // "-s, --name" or "--name", as error messages name the flag.
    std::string DisplayName() const;
};

// An ordered set of flags. Definitions return nothing; values land in the bound variables.
class FlagSet {
  public:
    void BoolVarP(bool* p, const std::string& name, const std::string& shorthand, bool def,
                  const std::string& usage);
    void StringVarP(std::string* p, const std::string& name, const std::string& shorthand,
                    const std::string& def, const std::string& usage);
    void IntVarP(int64_t* p, const std::string& name, const std::string& shorthand, int64_t def,
                 const std::string& usage);
    // A list flag: every use adds its value, split at commas (double quotes protect a comma).
    void StringSliceVarP(std::vector<std::string>* p, const std::string& name, const std::string& shorthand,
                         const std::vector<std::string>& def, const std::string& usage);

    // The flag called `name`, or null.
    Flag* Lookup(const std::string& name);
    const Flag* Lookup(const std::string& name) const;
    // The flag with this one-letter shorthand, or null.
    Flag* LookupShorthand(const std::string& shorthand);
    // Marks a flag hidden from help; false when there is no such flag.
    bool MarkHidden(const std::string& name);
    // Marks a flag required (checked after the pre-run hook); false when there is no such flag.
    bool MarkRequired(const std::string& name);
    // All flags in definition order.
    const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }
    bool Empty() const { return flags_.empty(); }

  private:
    Flag& add(std::string name, std::string shorthand, std::string usage, FlagType type, std::string def,
              void* p);
    std::vector<std::unique_ptr<Flag>> flags_;
};

// The help listing of `flags` (visible ones, sorted by name), each line ending in a newline.
std::string FlagUsages(const std::vector<const Flag*>& flags);

// Parses `args` against `flags` (interspersed with positional arguments; "--" ends the flags).
// Returns the positional arguments, or the parser's error text ("unknown flag: --x", ...).
errs::Result<std::vector<std::string>> ParseFlags(const std::vector<Flag*>& flags,
                                                  const std::vector<std::string>& args);

// A text in double quotes with Go-style escapes, as the parser's messages quote values.
std::string Quote(const std::string& s);

}  // namespace cobra_util
