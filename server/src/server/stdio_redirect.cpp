// Redirection of the standard streams into files, and the holders that close them.
#include "svr/stdio_redirect.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

#include "common/svr_log.h"

namespace zelmot::drovik {

bool has_stdio2file_option(int argc, char** argv) {
    if (argc < 2 || argv == nullptr) return false;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && strcmp(argv[i], "--enable_stdio2file") == 0) return true;
    }
    return false;
}

redirect_fd_holder::~redirect_fd_holder() {
    if (fd > 0) close(fd);
}

redirect_fd_holder& stdout_redirect_holder() {
    static redirect_fd_holder holder;
    return holder;
}

redirect_fd_holder& stderr_redirect_holder() {
    static redirect_fd_holder holder;
    return holder;
}

int redirect_std_fd_to_file(redirect_fd_holder& holder, const std::string& path, int target_fd) {
    // Appending, so that emptying a full file in place (see bound_stream_files) never leaves a hole.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror("open() failure: ");
        return -1;
    }
    if (dup2(fd, target_fd) < 0) {
        perror("dup2() failure: ");
        if (fd != 0) close(fd);
        return -1;
    }
    if (holder.fd > 0) close(holder.fd);
    holder.fd = fd;
    watch_stream_file(target_fd, fd, path);
    return 0;
}

void close_redirect_fd(redirect_fd_holder& holder) {
    if (holder.fd > 0) {
        fsync(holder.fd);
        close(holder.fd);
    }
    holder.fd = -1;
}

}  // namespace zelmot::drovik
