// A folder filled beside its target and moved into the target's place only when whole.
#pragma once

#include <memory>
#include <string>

#include "pkg/errs/error.h"

namespace file_util {

// renameat2(2) as StagingFolder::Commit calls it; tests pass one that refuses flags, as some file systems do.
using RenameAt2 = int (*)(int oldDir, const char* oldPath, int newDir, const char* newPath, unsigned flags);

// A fresh folder beside `target`, named ".<target's name>.partial-XXXXXX" (0755), for a download or an
// extraction that takes the target's place only once it is whole: the target is then always missing, as
// it was, or the new folder whole. The folder goes with the object unless committed. Each object holds a
// lock on its folder while it lives, so one left behind by a process that died (SIGKILL, a signal during
// the work) is removed by the next StagingFolder made for the same target.
class StagingFolder {
  public:
    // Makes the folder, and the target's parent folders (0755) when missing.
    static errs::Result<std::unique_ptr<StagingFolder>> For(const std::string& target);
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    // Where the work goes.
    const std::string& Path() const { return path_; }

    // Moves the folder to the target. A target that exists meanwhile stays as it is and the staged folder
    // goes, unless `replace`: then the two change places and the old target is removed.
    errs::Error Commit(bool replace, RenameAt2 rename = nullptr);

  private:
    StagingFolder(std::string target, std::string path, int fd)
        : target_(std::move(target)), path_(std::move(path)), fd_(fd) {}
    std::string target_;
    std::string path_;
    int fd_;
    bool committed_ = false;
};

}  // namespace file_util
