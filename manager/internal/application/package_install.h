// Installing a package of the content server with the device's package tool, the private folder its
// download goes into, and the super-user refusal of the commands that install or remove.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/errs/error.h"

namespace application {

// The device's package tool.
inline constexpr const char* kPackageTool = "/usr/local/bin/zyn-pkg";

// A fresh folder only this user can enter (0700) under TMPDIR (or /tmp), named for one download whose
// file is named after the last element of its address's path. The folder goes with the object, and
// with the process when SIGINT, SIGTERM or SIGHUP ends it meanwhile.
class PrivateDownload {
  public:
    PrivateDownload(PrivateDownload&& other) noexcept;
    PrivateDownload& operator=(PrivateDownload&& other) noexcept;
    PrivateDownload(const PrivateDownload&) = delete;
    PrivateDownload& operator=(const PrivateDownload&) = delete;
    ~PrivateDownload();

    // The folder.
    const std::string& Dir() const { return dir_; }
    // Where the download goes inside it.
    const std::string& Path() const { return path_; }

    // What the signal step removes; kept apart so a move leaves its address alone.
    struct Pending;

  private:
    friend errs::Result<PrivateDownload> NewPrivateDownload(const std::string& url);
    PrivateDownload(std::string dir, std::string path);
    std::string dir_;
    std::string path_;
    std::unique_ptr<Pending> pending_;
};

// Makes the folder for a download of `url`. Only http and https addresses are taken; the file name is
// the last element of the address's path without query or fragment, and "", "." and ".." are refused.
errs::Result<PrivateDownload> NewPrivateDownload(const std::string& url);

// The step at which InstallPackage failed.
enum class PackageStep { Prepare, Download, Install };

struct PackageFailure {
    PackageStep step;
    std::string savePath;  // empty when the step was Prepare
    errs::Error err;
};

// Downloads the package at `url` into a PrivateDownload (with a progress line), calls `onSaved` with the
// file's path, installs it with "zyn-pkg -i -d <file>" (its output on this process's own), and removes
// the folder on every way out. No checksum is checked: the content server publishes none.
std::optional<PackageFailure> InstallPackage(const std::string& url,
                                             const std::function<void(const std::string&)>& onSaved = {});

// Ends the process with the "permission denied" RichError, suggesting the same command under sudo,
// unless this process runs as the super-user.
void RequireSuperUser();

}  // namespace application
