// Test helper: where the built binaries and the source tree are, read at run time so that no
// checkout path is compiled into a test (the compiler cache then hits from any clone folder).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace drovik_test {

// The folder of the built programs and libraries: DROVIK_BIN_DIR, else the test program's own folder.
inline std::string bin_dir() {
    if (const char* v = ::getenv("DROVIK_BIN_DIR"); v != nullptr && *v != '\0') return v;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// The source tree's root: DROVIK_SOURCE_DIR (ctest sets it), else the one the build folder was configured
// from.
inline std::string source_dir() {
    if (const char* v = ::getenv("DROVIK_SOURCE_DIR"); v != nullptr && *v != '\0') return v;
    std::ifstream cache(std::filesystem::path(bin_dir()).parent_path() / "CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return "";
}

}  // namespace drovik_test
