// Matching template patterns against a folder's file names: single files, shard sequences and notices.
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "pkg/cobra_util/flags.h"
#include "pkg/file_util/file_util.h"
#include "pkg/scanner/scanner.h"

namespace scanner {
namespace {

// Every no-match error from matchOne and matchShards begins with this text, and IsNoMatch
// recognises such an error only by that prefix, so the two must stay in step.
constexpr std::string_view kNoMatch = "no matching file";

// One matched shard file: its name and the index and total read from its second and third capture
// groups.
struct shardInfo {
    std::string name;
    int64_t index = 0;
    int64_t total = 0;
};

// Patterns come from the content server: RE2 runs in linear time whatever the pattern.
std::unique_ptr<RE2> compile(const std::string& pattern, errs::Error& err) {
    RE2::Options opts;
    // With logging off, a bad pattern is reported only through `err`.
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(pattern, opts);
    if (!re->ok()) err = errs::Error(re->error());
    // The object is returned even when compilation failed, so callers test `err` before using it.
    return re;
}

// For example {"a.bin", "b.bin"} gives "[a.bin b.bin]".
std::string listText(const std::vector<std::string>& items) {
    return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

// A decimal integer with an optional sign, as the shard numbers are read.
errs::Result<int64_t> atoi(const std::string& s) {
    auto fail = [&](const char* why) {
        return errs::Error(fmt::format("strconv.Atoi: parsing {}: {}", cobra_util::Quote(s), why));
    };
    // `i` is 1 after a leading sign; an empty string or a lone "+" or "-" leaves nothing to parse
    // and fails here.
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size()) return fail("invalid syntax");
    // Only digits may follow the sign, so strtoll cannot skip spaces or stop early: "12a" and " 3"
    // are refused.
    if (!std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
        return fail("invalid syntax");
    // strtoll sets errno only on failure, so it is cleared first; "9223372036854775808" then
    // reports out of range.
    errno = 0;
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE) return fail("value out of range");
    return static_cast<int64_t>(v);
}

// Reads the three groups of one matching name.
errs::Result<shardInfo> readShard(const std::string& name, const std::string& pattern,
                                  const std::vector<std::string>& groups) {
    // The first three groups are read and any further ones ignored.
    if (groups.size() < 3)
        return errs::Error(
            fmt::format("shard regexp {} requires 3 capture groups (model name/index/total); file {} has {}",
                        cobra_util::Quote(pattern), cobra_util::Quote(name), groups.size()));
    // groups[0] holds the model name, which matchShards takes itself; groups[1] is the index and
    // groups[2] the total.
    auto index = atoi(groups[1]);
    if (!index.Ok())
        return errs::Error::Wrap("parse shard index from file " + cobra_util::Quote(name), index.Err());
    auto total = atoi(groups[2]);
    if (!total.Ok())
        return errs::Error::Wrap("parse shard total from file " + cobra_util::Quote(name), total.Err());
    return shardInfo{name, *index, *total};
}

// The shards sorted by index must share the first one's total and count 1, 2, 3, ...
errs::Error checkSequence(std::vector<shardInfo>& shards) {
    // stable_sort keeps equal indexes in file order; a duplicate then fails the contiguity test,
    // e.g. indexes 1, 1, 2 fail at k = 1, which expects 2.
    std::stable_sort(shards.begin(), shards.end(),
                     [](const shardInfo& a, const shardInfo& b) { return a.index < b.index; });
    for (size_t k = 0; k < shards.size(); ++k) {
        const auto& s = shards[k];
        if (s.total != shards[0].total)
            return errs::Error(fmt::format("inconsistent shard total: {} has total={}, expected {}", s.name,
                                           s.total, shards[0].total));
        // For indexes 1, 2, 4 the check fails at k = 2, which expects 3; a sequence starting at 0
        // fails at k = 0.
        if (s.index != static_cast<int64_t>(k + 1))
            return errs::Error(fmt::format(
                "non-contiguous shard index: expected shard {} with index={}, got {} with index={}", k + 1,
                k + 1, s.name, s.index));
    }
    return {};
}

// The capture groups of `re` in `name`, or no value when it does not match.
std::optional<std::vector<std::string>> submatches(const RE2& re, const std::string& name) {
    int n = re.NumberOfCapturingGroups();
    // Slot 0 receives the whole match, so there is one more slot than there are groups.
    std::vector<re2::StringPiece> parts(static_cast<size_t>(n) + 1);
    // UNANCHORED searches anywhere in the name, as PartialMatch does in matchOne.
    if (!re.Match(name, 0, name.size(), RE2::UNANCHORED, parts.data(), static_cast<int>(parts.size())))
        return std::nullopt;
    std::vector<std::string> groups;
    // The whole match is skipped; a group that took no part in the match yields an empty string.
    for (size_t i = 1; i < parts.size(); ++i) groups.emplace_back(parts[i].data(), parts[i].size());
    return groups;
}

}  // namespace

void notice(const std::string& text) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // The time is the local time from localtime_r, and the line is written with a single fwrite.
    std::string line = fmt::format("{:%Y/%m/%d %H:%M:%S} {}\n", local, text);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void logEmptyMatch(const std::string& field, const std::string& pattern) {
    notice(fmt::format("scanner: no file matched field {} with regexp {}; leaving the field empty", field,
                       cobra_util::Quote(pattern)));
}

// rfind(kNoMatch, 0) == 0 is a prefix test on the message of a failed error.
bool IsNoMatch(const errs::Error& err) { return err.Failed() && err.Message().rfind(kNoMatch, 0) == 0; }

errs::Result<std::vector<std::string>> ReadDirFiles(const std::string& folder) {
    auto entries = file_util::ReadDir(folder);
    if (!entries.Ok()) return errs::Error::Wrap("read directory " + folder, entries.Err());
    std::vector<std::string> names;
    for (const auto& e : *entries) {
        // Directories are skipped; every other entry is kept, in the order ReadDir returns it.
        if (!e.isDir) names.push_back(e.name);
    }
    return names;
}

errs::Result<std::string> matchOne(const std::vector<std::string>& files, const std::string& pattern) {
    errs::Error err;
    auto re = compile(pattern, err);
    if (err.Failed()) return errs::Error::Wrap("compile regexp " + cobra_util::Quote(pattern), err);
    std::vector<std::string> found;
    for (const auto& name : files) {
        // The "^" that marks a value as a pattern stays in it, so the match is anchored at the
        // start of the name; the end is free unless the pattern ends with "$".
        if (RE2::PartialMatch(name, *re)) found.push_back(name);
    }
    // Several matches are checked before none, and all of them are listed in the error.
    if (found.size() > 1)
        return errs::Error(
            fmt::format("regexp {} matched multiple files: {}", cobra_util::Quote(pattern), listText(found)));
    if (found.empty())
        return errs::Error(fmt::format("{} for regexp {}", kNoMatch, cobra_util::Quote(pattern)));
    return found[0];
}

errs::Result<PathList> matchShards(const std::vector<std::string>& files, const std::string& pattern) {
    errs::Error err;
    auto re = compile(pattern, err);
    if (err.Failed()) return errs::Error::Wrap("compile shard regexp " + cobra_util::Quote(pattern), err);
    std::vector<shardInfo> shards;
    PathList out;
    for (const auto& name : files) {
        auto groups = submatches(*re, name);
        if (!groups) continue;
        auto shard = readShard(name, pattern, *groups);
        // One matching name whose index or total does not parse fails the whole scan, even when
        // other names match.
        if (!shard.Ok()) return shard.Err();
        // The model name comes from the first matching name in `files` order, not from the shard
        // with index 1.
        if (shards.empty()) out.modelName = (*groups)[0];
        shards.push_back(std::move(*shard));
    }
    // This error starts with kNoMatch, so callers empty the field instead of failing.
    if (shards.empty())
        return errs::Error(fmt::format("{} for shard regexp {}", kNoMatch, cobra_util::Quote(pattern)));
    if (auto bad = checkSequence(shards); bad.Failed()) return bad;
    for (const auto& s : shards) out.names.push_back(s.name);
    return out;
}

errs::Result<PathList> ResolvePathList(const std::vector<std::string>& files, const std::string& pattern) {
    errs::Error err;
    auto re = compile(pattern, err);
    if (err.Failed()) return errs::Error::Wrap("compile path list regexp " + cobra_util::Quote(pattern), err);
    // The pattern is compiled here only to count its groups: exactly three means shards, and 0, 1,
    // 2 or four or more mean a single file; the callee compiles it again.
    if (re->NumberOfCapturingGroups() == 3) return matchShards(files, pattern);
    auto one = matchOne(files, pattern);
    if (!one.Ok()) return one.Err();
    // A single file carries no model name.
    return PathList{{*one}, ""};
}

errs::Error ResolveScalarFields(const std::vector<ScalarField>& fields,
                                const std::vector<std::string>& files) {
    for (const auto& f : fields) {
        // Empty and literal values are left as they are.
        if (f.value->empty() || f.value->front() != '^') continue;
        auto name = matchOne(files, *f.value);
        if (name.Ok()) {
            *f.value = *name;
        } else if (IsNoMatch(name.Err())) {
            // No match empties the field with a notice; any other error (several matches, a bad
            // pattern) stops the loop, and fields already replaced stay changed.
            logEmptyMatch(f.name, *f.value);
            f.value->clear();
        } else {
            return errs::Error::Wrap(f.name, name.Err());
        }
    }
    return {};
}

}  // namespace scanner
