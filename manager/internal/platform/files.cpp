// JSON files, the confirmation prompt and the file-pattern test.
#include <fcntl.h>
#include <fnmatch.h>

#include <cctype>
#include <fstream>
#include <iostream>

#include "internal/platform/platform.h"
#include "pkg/file_util/file_util.h"
#include "pkg/logger/logger.h"
#include "pkg/strutil/strutil.h"

namespace platform {
namespace {

// One class member or escaped character of a pattern starting at p[i]; advances i.
bool patternChar(std::string_view p, size_t& i) {
    if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
    if (p[i] == '\\' && ++i >= p.size()) return false;
    ++i;
    while (i < p.size() && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80)
        ++i;  // rest of a UTF-8 character
    return true;
}

// False for a malformed shell pattern: a trailing "\", an unclosed or empty "[...]", a broken range.
bool wellFormed(std::string_view p) {
    for (size_t i = 0; i < p.size();) {
        if (p[i] == '\\') {
            if (i + 1 >= p.size()) return false;
            i += 2;
            continue;
        }
        if (p[i] != '[') {
            ++i;
            continue;
        }
        ++i;
        if (i < p.size() && p[i] == '^') ++i;
        for (int ranges = 0;; ++ranges) {
            if (i < p.size() && p[i] == ']' && ranges > 0) {
                ++i;
                break;
            }
            if (!patternChar(p, i)) return false;
            if (i < p.size() && p[i] == '-' && !patternChar(p, ++i)) return false;
        }
    }
    return true;
}

std::string lowerTrimmed(const std::string& s) { return strutil::ToLower(strutil::TrimSpace(s)); }

// The process's umask, read without changing it (umask(2) would change it for every thread meanwhile).
mode_t processUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

}  // namespace

errs::Error WriteToJsonFile(const std::string& path, const nlohmann::ordered_json& value) {
    std::string text =
        file_util::EncodeJson(value, {.indent = 2, .escapeHtml = false, .trailingNewline = true});
    // Replaced whole, so a full disk leaves the old list instead of a cut one.
    if (auto err = file_util::ReplaceFile(path, text, 0644, /*inPlaceFallback=*/true); err.Failed()) {
        logger::GlobalLogger().Error("Failed to write file",
                                     {logger::Err(err), logger::String("path", path)});
        return err;
    }
    return {};
}

errs::Error CreateFileWithData(const std::string& path, const nlohmann::ordered_json& value) {
    std::string text =
        file_util::EncodeJson(value, {.indent = 2, .escapeHtml = true, .trailingNewline = true});
    // Replaced whole, so a full disk leaves an earlier file as it was; a new one is 0666 less the umask, as
    // a plain create makes it.
    return file_util::ReplaceFile(path, text, 0666 & ~processUmask());
}

bool ConfirmDeletion() { return ConfirmDeletion(std::cin, std::cout); }

bool ConfirmDeletion(std::istream& in, std::ostream& out) {
    out << "Are you sure you want to perform the operation?(yes/no): " << std::flush;
    std::string line;
    std::getline(in, line);
    std::string answer = lowerTrimmed(line);
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    out << "Please type yes or no and then press enter:" << std::endl;
    return false;
}

errs::Result<std::vector<std::string>> ListFilePattern(const std::string& directory,
                                                       const std::string& pattern) {
    if (!wellFormed(pattern)) return errs::Error("syntax error in pattern");
    std::vector<std::string> names;
    auto entries = file_util::ReadDir(directory.empty() ? "." : directory);
    if (!entries.Ok()) return names;
    for (const auto& e : *entries) {
        // No FNM_PERIOD: "*" also matches names that begin with a dot.
        if (::fnmatch(pattern.c_str(), e.name.c_str(), 0) == 0) names.push_back(e.name);
    }
    return names;
}

errs::Result<bool> CheckFilePattern(const std::string& directory, const std::string& pattern) {
    auto names = ListFilePattern(directory, pattern);
    if (!names.Ok()) {
        logger::GlobalLogger().Error("Failed to get files",
                                     {logger::Err(names.Err()), logger::String("pattern", pattern)});
        return errs::Error::Wrap("failed to files with pattern " + pattern, names.Err());
    }
    return !names->empty();
}

}  // namespace platform
