// Size-rotated log file: rotation, count/age pruning and gzip compression of rotated files.
#include "pkg/logger/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace logger::detail {
namespace {

constexpr const char* kTimeFormat = "%Y-%m-%dT%H-%M-%S";

struct PathParts {
    std::string dir, name, ext;
};

PathParts splitPath(const std::string& path) {
    fs::path p(path);
    return {p.parent_path().string(), p.stem().string(), p.extension().string()};
}

// Parses the UTC time out of "<name>-<time><ext>[.gz]"; nullopt when the name is not a rotated file.
std::optional<std::chrono::system_clock::time_point> rotationTime(const std::string& file,
                                                                  const PathParts& parts) {
    std::string prefix = parts.name + "-";
    if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string rest = file.substr(prefix.size());
    for (const std::string& suffix : {parts.ext + ".gz", parts.ext}) {
        if (rest.size() >= suffix.size() &&
            rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0) {
            std::string stamp = rest.substr(0, rest.size() - suffix.size());
            std::tm tm{};
            int ms = 0;
            char tail = 0;
            if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &tm.tm_year, &tm.tm_mon,
                            &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &tail) != 7)
                continue;
            tm.tm_year -= 1900;
            tm.tm_mon -= 1;
            time_t secs = timegm(&tm);
            return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
        }
    }
    return std::nullopt;
}

// A log file the manager may write, rotate or compress: a regular file of its own user or of root. The
// log may sit in a shared folder such as /tmp, where anyone can plant a file or a link under its name.
bool ownLogFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0);
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Compresses `src` into `src.gz` with the source's mode, then removes `src`. Keeps `src` on failure, and
// leaves alone what it did not write itself: a link or a file someone else planted in the log folder.
void gzipFile(const std::string& src) {
    std::string dst = src + ".gz";
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) return;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !ownLogFile(st)) {
        ::close(in);
        return;
    }
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
    gzFile gz = out >= 0 ? gzdopen(out, "wb") : nullptr;
    if (!gz) {
        if (out >= 0) ::close(out);
        ::close(in);
        return;
    }
    char buf[64 * 1024];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
            ok = false;
            break;
        }
    }
    ::close(in);
    if (gzclose(gz) != Z_OK) ok = false;
    std::error_code ec;
    // A half-written archive must not replace the only copy.
    if (ok)
        fs::remove(src, ec);
    else
        fs::remove(dst, ec);
}

}  // namespace

std::string RotatedName(const std::string& path, std::chrono::system_clock::time_point when) {
    PathParts parts = splitPath(path);
    time_t secs = std::chrono::system_clock::to_time_t(when);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, kTimeFormat, &tm);
    char withMs[80];
    std::snprintf(withMs, sizeof withMs, "%s.%03d", stamp, static_cast<int>(ms));
    std::string file = parts.name + "-" + withMs + parts.ext;
    return parts.dir.empty() ? file : (fs::path(parts.dir) / file).string();
}

RotatingFile::RotatingFile(RotationSettings settings) : s_(std::move(settings)) {}

RotatingFile::~RotatingFile() {
    {
        std::lock_guard lk(workMu_);
        stop_ = true;
    }
    workCv_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::Write(std::string_view line) {
    std::lock_guard lk(mu_);
    if (fd_ < 0 && !openLocked(line.size())) return;
    if (size_ + line.size() >= s_.maxBytes && size_ > 0 && !rotateLocked()) return;
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
        size_ += static_cast<uint64_t>(n);
    }
}

bool RotatingFile::openLocked(size_t writeLen) {
    // Missing folders are made with the log folder's mode, parents first.
    fs::path dir = fs::path(s_.path).parent_path();
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path d = dir; !d.empty() && !fs::exists(d, ec); d = d.parent_path()) {
        missing.push_back(d);
        if (d == d.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0744) != 0 && errno != EEXIST) return false;
    // O_NONBLOCK: a FIFO planted under the log's name must not hold the command before it is refused.
    fd_ = ::open(s_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd_ < 0 && errno == ENOENT) {
        fd_ = ::open(s_.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
        size_ = 0;
        return fd_ >= 0;
    }
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !ownLogFile(st)) return closeLocked();
    size_ = static_cast<uint64_t>(st.st_size);
    if (size_ + writeLen >= s_.maxBytes) return rotateLocked();
    return true;
}

bool RotatingFile::closeLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
}

bool RotatingFile::rotateLocked() {
    // Only the file this logger opened, and checked, is moved aside; its mode passes to the new one.
    mode_t mode = 0644;
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) mode = st.st_mode & 07777;
    closeLocked();
    if (::rename(s_.path.c_str(), RotatedName(s_.path, std::chrono::system_clock::now()).c_str()) != 0 &&
        errno != ENOENT)
        return false;
    fd_ = ::open(s_.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd_ < 0) return false;
    ::fchmod(fd_, mode);  // the umask must not narrow the old file's mode
    size_ = 0;
    {
        std::lock_guard wl(workMu_);
        pending_ = true;
        if (!worker_.joinable()) worker_ = std::thread([this] { workerLoop(); });
    }
    workCv_.notify_all();
    return true;
}

void RotatingFile::WaitIdle() {
    std::unique_lock lk(workMu_);
    workCv_.wait(lk, [this] { return (!pending_ && !busy_) || !worker_.joinable(); });
}

void RotatingFile::workerLoop() {
    std::unique_lock lk(workMu_);
    for (;;) {
        workCv_.wait(lk, [this] { return pending_ || stop_; });
        if (!pending_) return;
        pending_ = false;
        busy_ = true;
        lk.unlock();
        housekeep();
        lk.lock();
        busy_ = false;
        workCv_.notify_all();
    }
}

void RotatingFile::housekeep() {
    PathParts parts = splitPath(s_.path);
    fs::path dir = parts.dir.empty() ? fs::path(".") : fs::path(parts.dir);
    struct Rotated {
        std::string path;
        std::chrono::system_clock::time_point when;
        bool compressed;
    };
    std::vector<Rotated> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string file = entry.path().filename().string();
        if (auto when = rotationTime(file, parts))
            files.push_back({entry.path().string(), *when, endsWith(file, ".gz")});
    }
    std::sort(files.begin(), files.end(), [](const Rotated& a, const Rotated& b) { return a.when > b.when; });

    // A rotation interrupted while compressing leaves both copies of one file: count it once.
    std::vector<Rotated> keep;
    std::vector<std::string> drop;
    // Capped below what the clock's nanoseconds can hold; no rotated file is anywhere near that old.
    constexpr int64_t kMaxAgeDays = 100000;
    auto cutoff =
        std::chrono::system_clock::now() - std::chrono::hours(24) * std::min(s_.maxAgeDays, kMaxAgeDays);
    size_t distinct = 0;
    std::optional<std::chrono::system_clock::time_point> last;
    for (const Rotated& f : files) {
        if (!last || *last != f.when) ++distinct;
        last = f.when;
        bool overCount = s_.maxBackups > 0 && distinct > static_cast<size_t>(s_.maxBackups);
        bool tooOld = s_.maxAgeDays > 0 && f.when < cutoff;
        if (overCount || tooOld)
            drop.push_back(f.path);
        else
            keep.push_back(f);
    }
    for (const std::string& p : drop) fs::remove(p, ec);
    for (const Rotated& f : keep) {
        if (f.compressed) continue;
        if (fs::exists(f.path + ".gz", ec)) fs::remove(f.path + ".gz", ec);
        gzipFile(f.path);
    }
}

}  // namespace logger::detail
