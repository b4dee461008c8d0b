// The stop thread: it turns a stop request into a call of the run's shutdown function, off the signal.
#include "svr/stop_watch.h"

#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "common/svr_log.h"

namespace zelmot::drovik {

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

void request_stop(int sig) {
    stop_signal.store(sig);
    stop_flag.store(true);
    const int fd = wake_fd.load();
    if (fd >= 0) signal_eventfd(fd);
}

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

}  // namespace zelmot::drovik
