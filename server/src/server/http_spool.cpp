// Spool files of the HTTP front: unlinked temporary files, request bodies that pass the connection's
// buffer, and the reply channel that the worker fills and the loop drains.
#include "svr/http_spool.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace zelmot::drovik {

namespace {

// Bytes one sendfile call moves: the socket's buffer takes less anyway.
constexpr size_t kSendStep = 1u << 20;

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Where O_TMPFILE is not supported: a file of a name nobody can guess, unlinked at once.
int make_named_then_unlink(int dir_fd) {
    // Only a name clash retries, up to eight times; a failed random draw or any other open error
    // gives -1.
    for (int tries = 0; tries < 8; ++tries) {
        uint64_t r = 0;
        if (::getrandom(&r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r))) return -1;
        const std::string name = ".spool-" + std::to_string(r);
        const int fd =
            ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // O_EXCL with O_NOFOLLOW means the fd is always a file this call created, never an
        // existing file or a symlink. Unlinking at once leaves the data reachable only through the
        // fd.
        if (fd >= 0) {
            ::unlinkat(dir_fd, name.c_str(), 0);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

spool_file::~spool_file() {
    if (fd_ >= 0) ::close(fd_);
}

// Closes its own file first, then takes the other's fd and leaves the other at -1, so exactly one
// object closes it; moving to itself changes nothing.
spool_file& spool_file::operator=(spool_file&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Loops over short writes and retries EINTR. A zero-byte write or any other error counts as
// failure. Positional writes leave the file offset alone.
bool spool_file::write_at(uint64_t offset, const char* data, size_t n) const {
    while (n > 0) {
        const ssize_t k = ::pwrite(fd_, data, n, static_cast<off_t>(offset));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        data += k;
        n -= static_cast<size_t>(k);
        offset += static_cast<uint64_t>(k);
    }
    return true;
}

// A single pread, retried only on EINTR. It may return fewer than `n` bytes, 0 at end of file, or
// -1 on error.
ssize_t spool_file::read_at(uint64_t offset, char* out, size_t n) const {
    for (;;) {
        const ssize_t k = ::pread(fd_, out, n, static_cast<off_t>(offset));
        if (k >= 0 || errno != EINTR) return k;
    }
}

spool_dir::~spool_dir() {
    if (fd_ >= 0) ::close(fd_);
}

// Creates the directory with mode 0700 when absent and accepts an existing one as it is. An
// earlier fd is replaced only after the new open succeeds. The result also checks that a spool
// file can be made there; that file closes when the temporary is destroyed.
bool spool_dir::open(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return make().is_open();
}

spool_file spool_dir::make() const {
    if (fd_ < 0) return {};
    // O_TMPFILE makes a file with no name at all; the errnos below mean the kernel or filesystem
    // lacks it, and only those fall back to a named file.
    int fd = ::openat(fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
        fd = make_named_then_unlink(fd_);
    return spool_file(fd);
}

// Blocks free to unprivileged users times the fragment size; 0 when the directory is not open or
// the call fails.
uint64_t spool_dir::free_bytes() const {
    struct statvfs st {};
    if (fd_ < 0 || ::fstatvfs(fd_, &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// tmpfs or ramfs keep spool files in RAM rather than on disk; false when this cannot be told.
bool spool_dir::in_memory() const {
    struct statfs st {};
    if (fd_ < 0 || ::fstatfs(fd_, &st) != 0) return false;
    return st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC;
}

// Once spooling, every byte goes to disk. Before that, nothing does until an append would pass
// `memory_bytes_`, and then the whole body moves at once. Example: limit 64 KiB, 60 KiB held, 8
// KiB more → 68 KiB.
uint64_t body_bytes::disk_growth(size_t n) const {
    if (file_.is_open()) return n;
    return size_ + n > memory_bytes_ ? size_ + n : 0;
}

// The first append that does not fit creates the file and copies the memory bytes to offset 0.
// Later appends write at `size_`, which grows only when a write succeeds.
bool body_bytes::append(const char* data, size_t n, const spool_dir& dir) {
    if (!file_.is_open() && size_ + n <= memory_bytes_) {
        // One block of the buffer's size: growing would double it, and leave the smaller blocks behind.
        memory_.reserve(memory_bytes_);
        memory_.insert(memory_.end(), data, data + n);
    } else {
        if (!file_.is_open()) {
            file_ = dir.make();
            if (!file_.is_open() || !file_.write_at(0, memory_.data(), memory_.size())) return false;
            // Swapping with an empty vector releases the capacity, which clear would keep.
            std::vector<char>().swap(memory_);
        }
        if (!file_.write_at(size_, data, n)) return false;
    }
    size_ += n;
    return true;
}

// An offset at or past the end reads 0 bytes; otherwise `n` is clamped to what is left.
ssize_t body_bytes::read_at(uint64_t offset, char* out, size_t n) const {
    if (offset >= size_) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    if (file_.is_open()) return file_.read_at(offset, out, n);
    std::memcpy(out, memory_.data() + offset, n);
    return static_cast<ssize_t>(n);
}

// Assigning an empty spool_file closes the file through the move assignment.
void body_bytes::clear() {
    std::vector<char>().swap(memory_);
    file_ = spool_file();
    size_ = 0;
}

reply_channel::~reply_channel() {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_file_locked();
}

// Called by the worker. Bytes are sent directly only when nothing is queued, which keeps the
// order; a would-block queues the rest. A backlog over `stream_unsent_bytes` breaks the channel.
bool reply_channel::write(const char* data, size_t n, refusal_text refusal) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return false;
    if (waiting_locked() > limits_.stream_unsent_bytes) {
        open_ = false;
        broken_ = true;
        return false;
    }
    if (waiting_locked() == 0) {
        while (n > 0) {
            const ssize_t k = ::send(fd_, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0 && would_block()) break;
            if (k <= 0) {
                open_ = false;
                broken_ = true;
                return false;
            }
            sent_ += static_cast<uint64_t>(k);
            data += k;
            n -= static_cast<size_t>(k);
        }
        if (n == 0) return true;
    }
    const bool queued = queue_locked(data, n);
    // If some of the reply already went out, it cannot be replaced, so the channel breaks.
    // Otherwise whatever was queued is dropped and the refusal text becomes the whole reply, for
    // the loop to send.
    if (!queued) {
        open_ = false;
        if (sent_ > 0) {
            broken_ = true;
        } else {
            drop_file_locked();
            memory_ = refusal();
            memory_sent_ = 0;
        }
    }
    // The ledger hears once per backlog; send resets `loop_told_` when everything is out.
    if (!loop_told_ && waiting_locked() > 0) {
        loop_told_ = true;
        ledger_.bytes_waiting(conn_id_);
    }
    return queued;
}

bool reply_channel::queue_locked(const char* data, size_t n) {
    // Memory takes the bytes only while no file bytes wait (so the order holds) and the unsent
    // memory bytes plus `n` fit. Once the file has a backlog, even small writes go to it.
    if (file_end_ == file_sent_ && memory_.size() - memory_sent_ + n <= limits_.memory_bytes) {
        if (memory_sent_ == memory_.size()) {
            memory_.clear();
            memory_sent_ = 0;
        }
        memory_.append(data, n);
        return true;
    }
    // The spool charge is taken before the file is written and given back if creating or writing
    // the file fails.
    if (!ledger_.take_spool(conn_id_, n)) return false;
    if (!file_.is_open()) file_ = dir_.make();
    if (!file_.is_open() || !file_.write_at(file_end_, data, n)) {
        ledger_.give_back_spool(conn_id_, n);
        return false;
    }
    file_end_ += n;
    return true;
}

bool reply_channel::open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

// Called by the loop. Memory bytes go first, then file bytes by sendfile from `file_sent_`, until
// the socket would block. `waiting` tells the loop whether bytes remain.
reply_channel::progress reply_channel::send() {
    std::lock_guard<std::mutex> lock(mutex_);
    progress p;
    const auto fail = [&] {
        open_ = false;
        broken_ = true;
        p.broken = true;
        return p;
    };
    if (broken_) return fail();
    while (memory_sent_ < memory_.size()) {
        const ssize_t k = ::send(fd_, memory_.data() + memory_sent_, memory_.size() - memory_sent_,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && would_block()) break;
        if (k <= 0) return fail();
        memory_sent_ += static_cast<size_t>(k);
        p.sent += static_cast<uint64_t>(k);
    }
    if (memory_sent_ == memory_.size()) {
        std::string().swap(memory_);
        memory_sent_ = 0;
        while (file_sent_ < file_end_) {
            off_t at = static_cast<off_t>(file_sent_);
            const ssize_t k =
                ::sendfile(fd_, file_.fd(), &at,
                           static_cast<size_t>(std::min<uint64_t>(kSendStep, file_end_ - file_sent_)));
            if (k < 0 && errno == EINTR) continue;
            if (k < 0 && would_block()) break;
            if (k <= 0) return fail();
            file_sent_ += static_cast<uint64_t>(k);
            p.sent += static_cast<uint64_t>(k);
        }
        // Dropping the file once it is fully sent returns its charge and resets both offsets, so
        // the next file bytes start at 0.
        if (file_sent_ == file_end_) drop_file_locked();
    }
    sent_ += p.sent;
    p.waiting = waiting_locked() > 0;
    loop_told_ = p.waiting;  // once all is out, the next bytes queued must tell the loop again
    return p;
}

// Breaks the channel, frees both queues and returns the spool charge.
void reply_channel::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    broken_ = true;
    std::string().swap(memory_);
    memory_sent_ = 0;
    drop_file_locked();
}

// Resets only the flags and the sent count; the queues are left as they are.
void reply_channel::restart() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    broken_ = false;
    sent_ = 0;
}

uint64_t reply_channel::sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

void reply_channel::drop_file_locked() {
    // Each queued chunk was charged as it was written, so the whole `file_end_` comes back, sent
    // or not.
    if (file_end_ > 0) ledger_.give_back_spool(conn_id_, file_end_);
    file_ = spool_file();
    file_sent_ = file_end_ = 0;
}

}  // namespace zelmot::drovik
