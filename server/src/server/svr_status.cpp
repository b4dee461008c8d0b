// Status word, stop path (signal handlers, stop thread, terminate_svr), redirection and stack trace.
#include "common/svr_status.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "common/svr_log.h"

namespace zelmot::vendarapi {

namespace {
std::atomic<int> svr_status{0};
std::atomic<int> saved_svr_pid{-1};
}  // namespace

int query_svr_status() { return svr_status.load(); }

void terminate_svr(int /*unused*/) {
    const int pid = saved_svr_pid.load();
    if (pid <= 0) return;
    if (kill(pid, SIGINT) != 0) {
        const int err = errno;
        SVR_LOGF_ERROR("terminate_svr(): kill() failure, error info = {}", strerror(err));
    }
}

void save_svr_pid(int pid) { saved_svr_pid.store(pid); }

void set_svr_status(int status) { svr_status.store(status); }

std::atomic<int>* get_svr_status_ptr() { return &svr_status; }

}  // namespace zelmot::vendarapi

namespace zelmot::drovik {

// ---- stop seam ---------------------------------------------------------------------------------------

namespace {

std::atomic<bool> stop_flag{false};
std::atomic<int> stop_signal{0};
// Process-lifetime eventfd the signal handler writes; never closed, so a late signal finds it valid.
std::atomic<int> wake_fd{-1};

std::mutex handler_mutex;
std::function<void(int)> shutdown_handler;

std::mutex watch_mutex;
// Raw pointers on purpose: a joinable std::thread destroyed at exit() would call std::terminate.
std::thread* watch_thread = nullptr;
int watch_quit_fd = -1;

constexpr int kRedeliverMs = 50;

int ensure_wake_fd() {
    static std::once_flag once;
    std::call_once(once, [] { wake_fd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); });
    return wake_fd.load();
}

void drain_eventfd(int fd) {
    uint64_t value = 0;
    while (read(fd, &value, sizeof(value)) > 0) {
    }
}

void signal_eventfd(int fd) {
    const uint64_t one = 1;
    ssize_t rc = write(fd, &one, sizeof(one));
    (void)rc;
}

// Calls the stored shutdown function, if any, with the stop's signal number.
void deliver_stop() {
    std::lock_guard<std::mutex> lock(handler_mutex);
    if (!shutdown_handler) return;
    try {
        shutdown_handler(stop_signal.load());
    } catch (const std::exception& e) {
        SVR_LOG_ERROR("[SVR] shutdown handler failure: %s", e.what());
    } catch (...) {
        SVR_LOG_ERROR("[SVR] shutdown handler failure: unknown exception");
    }
}

// The stop thread: sleeps until a signal (or a newly stored handler) wakes it; while a stop is pending
// it delivers it again every kRedeliverMs, so a stop that lands before the task loop starts is not lost.
void stop_watch_loop(int quit_fd) {
    const int fd = wake_fd.load();
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {quit_fd, POLLIN, 0}};
        const int rc = poll(fds, 2, stop_flag.load() ? kRedeliverMs : -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return;
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) drain_eventfd(fd);
        if (stop_flag.load()) deliver_stop();
    }
}

}  // namespace

void set_shutdown_handler(std::function<void(int)> handler) {
    {
        std::lock_guard<std::mutex> lock(handler_mutex);
        shutdown_handler = std::move(handler);
    }
    const int fd = wake_fd.load();
    if (stop_flag.load() && fd >= 0) signal_eventfd(fd);  // a remembered stop is delivered now
}

void clear_shutdown_handler() {
    std::lock_guard<std::mutex> lock(handler_mutex);
    shutdown_handler = nullptr;
}

bool stop_requested() { return stop_flag.load(); }

void begin_stop_watch() {
    end_stop_watch();
    const int fd = ensure_wake_fd();
    stop_flag.store(false);
    stop_signal.store(0);
    if (fd < 0) {
        SVR_LOG_ERROR("[SVR] eventfd() failure, error info = %s", strerror(errno));
        return;
    }
    drain_eventfd(fd);
    std::lock_guard<std::mutex> lock(watch_mutex);
    watch_quit_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watch_quit_fd < 0) {
        SVR_LOG_ERROR("[SVR] eventfd() failure, error info = %s", strerror(errno));
        return;
    }
    watch_thread = new std::thread(stop_watch_loop, watch_quit_fd);
}

void end_stop_watch() {
    std::lock_guard<std::mutex> lock(watch_mutex);
    if (watch_thread != nullptr) {
        signal_eventfd(watch_quit_fd);
        watch_thread->join();
        delete watch_thread;
        watch_thread = nullptr;
    }
    if (watch_quit_fd >= 0) {
        close(watch_quit_fd);
        watch_quit_fd = -1;
    }
}

void on_shutdown_signal(int sig) {
    const int saved_errno = errno;
    stop_signal.store(sig);
    stop_flag.store(true);
    const int fd = wake_fd.load();
    if (fd >= 0) signal_eventfd(fd);
    errno = saved_errno;
}

void on_fatal_signal(int sig) {
    print_stack_trace(sig);
    close_redirect_fd(stdout_redirect_holder());
    close_redirect_fd(stderr_redirect_holder());
    _exit(1);
}

// ---- SDK version rule --------------------------------------------------------------------------------

bool check_sdk_api_version(const std::string& version_text, int minor, int build) {
    const size_t v = version_text.find('V');
    if (v == std::string::npos) return false;
    std::string part = version_text.substr(v + 1);
    const size_t underscore = part.find('_');
    if (underscore != std::string::npos) part.resize(underscore);

    // Four integers, each separated by one character; what cannot be read counts as 0.
    long long nums[4] = {0, 0, 0, 0};
    const char* p = part.c_str();
    for (int i = 0; i < 4 && *p != '\0'; ++i) {
        char* end = nullptr;
        errno = 0;
        const long long n = strtoll(p, &end, 10);
        if (end == p) break;
        nums[i] = n;
        p = end;
        if (*p == '\0') break;
        ++p;  // the separator
    }
    const long long want[4] = {2, minor, 0, build};
    for (int i = 0; i < 4; ++i) {
        if (nums[i] != want[i]) return nums[i] > want[i];
    }
    return true;
}

bool has_stdio2file_option(int argc, char** argv) {
    if (argc < 2 || argv == nullptr) return false;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && strcmp(argv[i], "--enable_stdio2file") == 0) return true;
    }
    return false;
}

// ---- redirection -------------------------------------------------------------------------------------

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
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
    return 0;
}

void close_redirect_fd(redirect_fd_holder& holder) {
    if (holder.fd > 0) {
        fsync(holder.fd);
        close(holder.fd);
    }
    holder.fd = -1;
}

// ---- stack trace -------------------------------------------------------------------------------------

namespace {

char decimal_buf[32];

// backtrace() loads the unwinder on its first call, which allocates: do that when the library loads,
// not inside a fatal-signal handler.
[[maybe_unused]] const bool unwinder_loaded = [] {
    void* frame[1];
    return backtrace(frame, 1) >= 0;
}();

void write_all(const char* text, size_t len) {
    while (len > 0) {
        const ssize_t n = write(STDERR_FILENO, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void write_text(const char* text) { write_all(text, strlen(text)); }

constexpr char kRule[] =
    "<---------------------------------------------------------------------->"
    " \n";

}  // namespace

const char* format_decimal_static(uint64_t n, size_t* len) {
    memset(decimal_buf, 0, sizeof(decimal_buf));
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    for (size_t i = 0; i < count; ++i) decimal_buf[i] = digits[count - 1 - i];
    if (len != nullptr) *len = count;
    return decimal_buf;
}

void print_stack_trace(int sig) {
    // backtrace_symbols_fd writes each frame's text without allocating, so the block is safe to print
    // from a fatal-signal handler even when the heap is what broke.
    const int saved_errno = errno;
    void* frames[128];
    const int depth = backtrace(frames, 128);
    write_all(kRule, sizeof(kRule) - 1);
    write_text("ReceiveSignal: ");
    const char* name = strsignal(sig);
    write_text(name != nullptr ? name : "");
    write_text("\n");
    write_all(kRule, sizeof(kRule) - 1);
    write_text("STACK_TRACE(): \n");
    for (int i = 0; i < depth; ++i) {
        size_t len = 0;
        const char* digits = format_decimal_static(static_cast<uint64_t>(i), &len);
        write_text("#");
        write_all(digits, len);
        write_text(" ");
        backtrace_symbols_fd(&frames[i], 1, STDERR_FILENO);  // the symbol text and a newline
    }
    write_all(kRule, sizeof(kRule) - 1);
    errno = saved_errno;
}

}  // namespace zelmot::drovik
