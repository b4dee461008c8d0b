// Package installs through the package tool, private download folders and the super-user refusal.
#include "internal/application/package_install.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "internal/platform/platform.h"
#include "pkg/cobra_util/exit.h"
#include "pkg/file_util/file_util.h"
#include "pkg/http_util/http_client.h"
#include "pkg/sigguard/sig_guard.h"
#include "pkg/strutil/strutil.h"

namespace application {
namespace {

// The last element of the path of an http(s) address, without query or fragment.
errs::Result<std::string> downloadName(const std::string& url) {
    // The scheme is whatever precedes the first "://", compared without regard to case; an address
    // with no "://" gets an empty scheme and is refused, so the substr after it only runs when the
    // separator was found.
    size_t sep = url.find("://");
    std::string scheme = sep == std::string::npos ? "" : url.substr(0, sep);
    if (!strutil::EqualFold(scheme, "http") && !strutil::EqualFold(scheme, "https"))
        return errs::Error("package address \"" + url + "\" is not an http or https address");
    std::string rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    size_t slash = rest.find('/');
    std::string path = slash == std::string::npos ? "" : rest.substr(slash);
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.empty() || name == "." || name == "..")
        return errs::Error("package address \"" + url + "\" names no file");
    return name;
}

std::string tempRoot() {
    const char* t = ::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, so the folder never lands in the working directory.
    return (t != nullptr && *t != '\0') ? t : "/tmp";
}

// The process's own arguments as it was invoked.
std::vector<std::string> processArgs() {
    std::vector<std::string> args;
    // The file holds each argument followed by a NUL, so "tarnel\0rag\0install\0" splits into
    // three arguments and the loop stops at the final terminator.
    auto text = file_util::ReadFile("/proc/self/cmdline");
    if (text.Ok()) {
        for (size_t i = 0; i < text->size();) {
            size_t end = text->find('\0', i);
            if (end == std::string::npos) end = text->size();
            args.push_back(text->substr(i, end - i));
            i = end + 1;
        }
    }
    // A failed or empty read still leaves one argument, so RequireSuperUser can always use
    // args[0].
    if (args.empty()) args.push_back(program_invocation_name);
    return args;
}

}  // namespace

// The paths in fixed buffers, since the signal step may only make async-signal-safe calls.
struct PrivateDownload::Pending {
    char dir[PATH_MAX] = {};
    char file[PATH_MAX] = {};
    std::optional<sigguard::Guard> guard;
};

namespace {

// Removes a download's file and folder; run by a signal that ends the process meanwhile.
void removePending(const void* arg) {
    const auto* p = static_cast<const PrivateDownload::Pending*>(arg);
    ::unlink(p->file);
    ::rmdir(p->dir);
}

}  // namespace

PrivateDownload::PrivateDownload(std::string dir, std::string path)
    : dir_(std::move(dir)), path_(std::move(path)) {
    // A path that does not fit the buffers is still removed on the ordinary ways out.
    if (path_.size() >= PATH_MAX) return;
    pending_ = std::make_unique<Pending>();
    // The copy includes the terminating NUL; the folder is a prefix of the path, so the size check
    // above covers both buffers.
    std::memcpy(pending_->dir, dir_.c_str(), dir_.size() + 1);
    std::memcpy(pending_->file, path_.c_str(), path_.size() + 1);
    // The guard is armed only after both buffers are filled, so a signal never sees a half-copied
    // path.
    pending_->guard.emplace(removePending, pending_.get());
}

PrivateDownload::PrivateDownload(PrivateDownload&& other) noexcept
    : dir_(std::move(other.dir_)), path_(std::move(other.path_)), pending_(std::move(other.pending_)) {
    // A moved-from string is not guaranteed to be empty; clearing it keeps the source's destructor
    // from removing the folder that now belongs to this object.
    other.dir_.clear();
}

PrivateDownload& PrivateDownload::operator=(PrivateDownload&& other) noexcept {
    if (this != &other) {
        // The folder this object held so far is removed before it takes the other's, since nothing
        // else would remove it.
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
        dir_ = std::move(other.dir_);
        path_ = std::move(other.path_);
        pending_ = std::move(other.pending_);
        other.dir_.clear();
    }
    return *this;
}

PrivateDownload::~PrivateDownload() {
    if (dir_.empty()) return;
    std::error_code ec;
    // The error_code form keeps the destructor from throwing; a failed removal is ignored.
    std::filesystem::remove_all(dir_, ec);
    // The guard is dropped only after the removal, so a signal arriving during remove_all still
    // cleans up.
    pending_.reset();
}

errs::Result<PrivateDownload> NewPrivateDownload(const std::string& url) {
    auto name = downloadName(url);
    if (!name.Ok()) return name.Err();
    std::string tmpl = file_util::CleanPath(tempRoot() + "/tarnel-XXXXXX");
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable NUL-terminated copy
    // rather than the string's own buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp makes the folder 0700 and fails rather than reuse anything already there.
    if (::mkdtemp(buf.data()) == nullptr) return file_util::PathError("mkdtemp", tmpl, errno);
    std::string dir(buf.data());
    return PrivateDownload(dir, dir + "/" + *name);
}

std::optional<PackageFailure> InstallPackage(const std::string& url,
                                             const std::function<void(const std::string&)>& onSaved) {
    // The download object lives until this function returns, so its folder is removed on each of
    // the returns below.
    auto target = NewPrivateDownload(url);
    if (!target.Ok()) return PackageFailure{PackageStep::Prepare, "", target.Err()};
    const std::string& path = target->Path();
    if (auto err = http_util::DownloadFileByUrl(url, path); err.Failed())
        return PackageFailure{PackageStep::Download, path, err};
    // The callback sees the saved file before the package tool runs; a failed download never
    // reaches it.
    if (onSaved) onSaved(path);
    if (auto err = platform::ExecAttached(kPackageTool, {"-i", "-d", path}); err.Failed())
        return PackageFailure{PackageStep::Install, path, err};
    return std::nullopt;
}

void RequireSuperUser() {
    if (platform::CheckSudo()) return;
    std::vector<std::string> args = processArgs();
    std::string rest;
    // Arguments after the program name are joined with single spaces: "tarnel rag install"
    // suggests "sudo tarnel rag install".
    for (size_t i = 1; i < args.size(); ++i) rest += (i > 1 ? " " : "") + args[i];
    cobra_util::NewRichError(1, "permission denied")
        .Cause(errs::Error("operation requires superuser privileges"))
        .Suggest("Try running:\n  sudo " + args[0] + " " + rest)
        .Exit();
}

}  // namespace application
