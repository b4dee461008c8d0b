// Test helper: temporary files and folders under TMPDIR (or /tmp when it is unset), a fresh temporary
// folder per test and reading a whole file back.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace drovik_test {

// The folder every test keeps its files in: TMPDIR, or /tmp when it is unset or empty.
inline std::string temp_root() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A new folder temp_root()/<prefix>XXXXXX made by mkdtemp (mode 0700); its path, or "" when it failed.
inline std::string make_temp_dir(const std::string& prefix) {
    std::string path = temp_root() + "/" + prefix + "XXXXXX";
    return ::mkdtemp(path.data()) != nullptr ? path : std::string();
}

// A temporary file that is already unlinked, open for reading and writing; -1 when it failed.
inline int unlinked_temp_file(const std::string& prefix) {
    std::string path = temp_root() + "/" + prefix + "XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd >= 0) ::unlink(path.c_str());
    return fd;
}

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
  public:
    TempDir() : path_(make_temp_dir("tarnel_test_")) {}
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The path of name inside the folder.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The whole content of the file at path; empty when it cannot be read.
inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace drovik_test
