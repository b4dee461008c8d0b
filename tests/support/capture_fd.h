// Test helper: captures everything written to a file descriptor (1 or 2) while it is alive.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace drovik_test {

// Redirects `fd` into a temporary file; text() stops the capture (once) and returns what was written.
// Not thread-safe with other writers' expectations: use it around single-threaded calls.
class capture_fd {
  public:
    explicit capture_fd(int fd) : fd_(fd) {
        fflush(nullptr);
        tmp_ = unlinked_temp_file("drovik_capture_");
        saved_ = dup(fd_);
        dup2(tmp_, fd_);
    }
    ~capture_fd() { stop(); }
    capture_fd(const capture_fd&) = delete;
    capture_fd& operator=(const capture_fd&) = delete;

    // Restores the descriptor and returns the captured bytes.
    std::string text() {
        stop();
        return text_;
    }

  private:
    void stop() {
        if (saved_ < 0) return;
        fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
        lseek(tmp_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(tmp_, buf, sizeof(buf))) > 0) text_.append(buf, static_cast<size_t>(n));
        close(tmp_);
    }

    int fd_;
    int tmp_ = -1;
    int saved_ = -1;
    std::string text_;
};

}  // namespace drovik_test
