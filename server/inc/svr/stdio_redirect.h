// Redirection of the standard streams into files ("--enable_stdio2file").
#pragma once

#include <string>

namespace zelmot::drovik {

// True when any argument after argv[0] is exactly "--enable_stdio2file".
bool has_stdio2file_option(int argc, char** argv);

// One redirected standard stream: the descriptor opened on its file, -1 when none. Closes it at exit.
struct redirect_fd_holder {
    int fd = -1;
    ~redirect_fd_holder();
};

// Opens `path` (create, truncate, append, 0644) and dup2's it onto `target_fd`; 0, or -1 after perror
// ("open() failure: " / "dup2() failure: ") with the stream unchanged. A descriptor the holder
// already held (an earlier run) is closed when replaced. On success the file is watched by
// `bound_stream_files` (common/svr_log.h), which rotates it by size and keeps the holder on the
// current file.
int redirect_std_fd_to_file(redirect_fd_holder& holder, const std::string& path, int target_fd);

// The process-wide holders of the redirected standard output and standard error.
redirect_fd_holder& stdout_redirect_holder();
redirect_fd_holder& stderr_redirect_holder();

// fsync and close a held descriptor, then mark the holder empty. Async-signal-safe.
void close_redirect_fd(redirect_fd_holder& holder);

}  // namespace zelmot::drovik
