// A folder filled beside its target and moved into the target's place only when whole.
#pragma once

#include <memory>
#include <string>

#include "pkg/errs/error.h"

namespace file_util {

// renameat2(2) as StagingFolder::Commit calls it; tests pass one that refuses flags, as some file systems do.
using RenameAt2 = int (*)(int oldDir, const char* oldPath, int newDir, const char* newPath, unsigned flags);

// A private folder "..partial-XXXXXX" beside `target` (beside a link's target, by ResolveLink: the link
// stays) for a download or an extraction that takes the target's place only once it is whole: the target is
// then always missing, as it was, or the new folder whole. The name holds "..", which no knowledge-base or
// model name may, and does not grow with the target's. The folder holds a marker and the work folder, and
// goes with the object. Each object holds a lock on it while it lives, so one left behind by a process that
// died (SIGKILL, a crash) is removed by the next StagingFolder made in the same folder; the signals that
// sigguard handles put an old target standing aside back and remove it, within seconds whatever its depth,
// before the process ends. Every removal takes the marker last, so what one leaves is still known for
// this code's own. A folder of that name without the marker is never emptied.
class StagingFolder {
  public:
    // Makes the folder, and the target's parent folders (0755) when missing; a link's target folder must
    // exist.
    static errs::Result<std::unique_ptr<StagingFolder>> For(const std::string& target);
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    // Where the work goes: a folder (0755) that becomes the target.
    const std::string& Path() const { return work_; }

    // Moves the work folder to the target. A folder that is the target meanwhile stays as it is and the work
    // goes, while anything else there fails the commit ("not a directory"); with `replace` the two change
    // places and the old target goes with this object (without the exchange it stands aside in this
    // folder between two renames, and goes back if the second fails or a signal comes). `rename` stands in
    // for renameat2 (tests); without its flags a plain rename that never replaces a folder holding anything
    // is used.
    errs::Error Commit(bool replace, RenameAt2 rename = nullptr);

  private:
    struct Pending;
    // The signal step: puts an old target standing aside back, then removes the folder within seconds.
    static void removeOnSignal(const void* pending);
    StagingFolder(std::string target, std::string path, int fd);
    errs::Error swapIn(RenameAt2 rename);
    std::string target_;  // the link's target when the target named a link
    std::string path_;    // the private folder
    std::string work_;
    int fd_;
    std::unique_ptr<Pending> pending_;  // what a signal step removes
};

}  // namespace file_util
