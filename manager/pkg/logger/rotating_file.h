// Size-rotated log file with background pruning by count and age and gzip compression of rotated files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace logger::detail {

// Settings of one rotating file; all limits already resolved (no zero-means-default here).
struct RotationSettings {
    std::string path;        // the active file
    uint64_t maxBytes = 0;   // rotate before a write would reach this size
    int64_t maxAgeDays = 0;  // 0: no age limit
    int64_t maxBackups = 0;  // 0: no count limit
};

// "<name>-<UTC time><ext>" for a rotation of `path` at `when`, in the directory of `path`.
std::string RotatedName(const std::string& path, std::chrono::system_clock::time_point when);

// Appends whole lines to the active file. Thread-safe; rotated files are pruned and compressed on
// a worker thread started at the first rotation. Files are never opened through a symbolic link, and only
// regular files of the process's own user or of root are written, rotated or compressed.
class RotatingFile {
  public:
    explicit RotatingFile(RotationSettings settings);
    ~RotatingFile();  // closes the file and waits for the worker
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Writes `line` in one write call; failures are dropped (the record is lost).
    void Write(std::string_view line);
    // Blocks until no pruning or compression is pending.
    void WaitIdle();

  private:
    bool openLocked(size_t writeLen);
    bool rotateLocked();
    bool closeLocked();  // closes the active file; always false, so a failed open can return it
    void workerLoop();
    void housekeep();

    RotationSettings s_;
    std::mutex mu_;  // guards the file descriptor and size
    int fd_ = -1;
    uint64_t size_ = 0;

    std::mutex workMu_;  // guards the worker's flags
    std::condition_variable workCv_;
    bool pending_ = false;
    bool busy_ = false;
    bool stop_ = false;
    std::thread worker_;
};

}  // namespace logger::detail
