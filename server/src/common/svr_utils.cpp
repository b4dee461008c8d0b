// Small shared helpers: clock, text tests, path canonicalisation and signal installation.
#include "common/svr_utils.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "common/svr_log.h"

namespace zelmot::drovik {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The length check comes first because text.size() - suffix.size() is unsigned and would wrap to a
// huge offset for a shorter text.
bool ends_with(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    return text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_absolute_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string get_real_path(const std::string& path) {
    char buf[PATH_MAX];  // 4096 on Linux
    // errno is saved at once because building the log string allocates and may change it. On
    // failure the input path is returned unchanged, so callers can tell failure from success only
    // through the logged error.
    if (realpath(path.c_str(), buf) == nullptr) {
        const int err = errno;
        log_svr_text(SVR_LOG_LEVEL_ERROR, "realpath(): path = " + path + ", " + strerror(err), __FILE__,
                     __LINE__);
        return path;
    }
    return buf;
}

std::string get_dir_path(const std::string& path) {
    if (path.empty()) return "";
    std::string p = get_real_path(path);
    struct stat st {};
    // A slash is added only when the resolved path names an existing directory. A path realpath
    // could not resolve comes back as given and normally fails the stat, so it stays untouched.
    if (!p.empty() && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && p.back() != '/') p.push_back('/');
    return p;
}

int set_signal_handler(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // With no SA_RESTART flag, system calls interrupted by this signal fail with EINTR rather than
    // resuming. The handler stays installed after it runs.
    sa.sa_flags = 0;
    if (sigaction(sig, &sa, nullptr) != 0) {
        const std::string what = std::string("sigaction(") + strsignal(sig) + ")";
        perror(what.c_str());
        return -1;
    }
    return 0;
}

}  // namespace zelmot::drovik
