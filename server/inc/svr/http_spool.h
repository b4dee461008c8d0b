// Spool files of the HTTP front: a body past the connection's buffer waits on disk for its worker, and a
// reply the client does not take at once waits there for the loop, so a connection's memory stays small.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zelmot::drovik {

// A file unlinked from its creation: it goes with its descriptor. Not thread-safe but for read_at and
// write_at at offsets that do not overlap.
class spool_file {
  public:
    spool_file() = default;
    explicit spool_file(int fd) : fd_(fd) {}
    ~spool_file();
    spool_file(spool_file&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    spool_file& operator=(spool_file&& other) noexcept;
    spool_file(const spool_file&) = delete;
    spool_file& operator=(const spool_file&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Writes all n bytes at `offset`; false when the disk refused some.
    bool write_at(uint64_t offset, const char* data, size_t n) const;
    // pread's result.
    ssize_t read_at(uint64_t offset, char* out, size_t n) const;

  private:
    int fd_ = -1;
};

// The folder spool files are made in. Thread-safe once opened.
class spool_dir {
  public:
    ~spool_dir();
    // Opens the folder, making it (one level) when missing. False when it cannot hold files.
    bool open(const std::string& path);
    // A new file; not open when the folder refused one.
    spool_file make() const;
    // Bytes the folder's file system has free for us; 0 when unknown.
    uint64_t free_bytes() const;
    // True when the folder is on tmpfs, whose files take memory.
    bool in_memory() const;

  private:
    int fd_ = -1;
};

// A request body: in memory up to `memory_bytes`, past that all of it in a spool file. One owner at a time.
class body_bytes {
  public:
    explicit body_bytes(size_t memory_bytes) : memory_bytes_(memory_bytes) {}

    // Bytes more on disk once n more are appended: none while the body fits in memory, all of them (those
    // in memory too) at the byte that takes it past.
    uint64_t disk_growth(size_t n) const;
    // Appends n bytes; false when the spool file could not be made or written.
    bool append(const char* data, size_t n, const spool_dir& dir);
    // Copies up to n bytes from `offset`; what was copied, or -1.
    ssize_t read_at(uint64_t offset, char* out, size_t n) const;
    uint64_t size() const { return size_; }
    uint64_t on_disk() const { return file_.is_open() ? size_ : 0; }
    // Empty again, its memory and file freed.
    void clear();

  private:
    size_t memory_bytes_;
    std::vector<char> memory_;  // one block of memory_bytes_ once a byte came
    spool_file file_;
    uint64_t size_ = 0;
};

// What a reply channel asks of the front it belongs to. Called under the channel's lock.
class reply_ledger {
  public:
    virtual ~reply_ledger() = default;
    // The connection's reply wants n more bytes on disk; false past the spool bound.
    virtual bool take_spool(uint64_t conn_id, uint64_t n) = 0;
    virtual void give_back_spool(uint64_t conn_id, uint64_t n) = 0;
    // Bytes now wait unsent: the loop should write them.
    virtual void bytes_waiting(uint64_t conn_id) = 0;
};

// A connection's reply on its way out. The worker writes it and sends what the socket takes at once,
// never waiting; the rest waits in memory (up to `memory_bytes`) or on disk, and the loop sends it as the
// socket takes it. Thread-safe.
class reply_channel {
  public:
    struct limits {
        size_t memory_bytes;
        size_t stream_unsent_bytes;
    };
    reply_channel(uint64_t conn_id, int fd, limits lim, const spool_dir& dir, reply_ledger& ledger)
        : conn_id_(conn_id), fd_(fd), limits_(lim), dir_(dir), ledger_(ledger) {}
    ~reply_channel();
    reply_channel(const reply_channel&) = delete;
    reply_channel& operator=(const reply_channel&) = delete;

    // The reply sent instead of one the spool refuses before any byte of it went out.
    using refusal_text = const std::string& (*)();

    // Worker: appends n bytes. False once the reply cannot go on: the client is gone or failed to take
    // its bytes in time, more than stream_unsent_bytes already wait (a stream its client does not read),
    // or the spool is full; a reply refused by the spool before any byte of it went out is replaced by
    // `refusal()`.
    bool write(const char* data, size_t n, refusal_text refusal);
    // False once writes fail.
    bool open() const;

    // Loop: sends what the socket takes now.
    struct progress {
        uint64_t sent = 0;     // bytes the socket took
        bool waiting = false;  // bytes are still unsent
        bool broken = false;   // the socket failed: nothing more can go
    };
    progress send();
    // Loop: nothing more goes out on this connection; the worker's next write fails.
    void close();
    // Loop: the next reply on the connection starts.
    void restart();
    // Bytes the socket took of this reply.
    uint64_t sent() const;

  private:
    bool queue_locked(const char* data, size_t n);
    uint64_t waiting_locked() const { return memory_.size() - memory_sent_ + (file_end_ - file_sent_); }
    void drop_file_locked();

    const uint64_t conn_id_;
    const int fd_;
    const limits limits_;
    const spool_dir& dir_;
    reply_ledger& ledger_;

    mutable std::mutex mutex_;
    std::string memory_;  // bytes before those of the file
    size_t memory_sent_ = 0;
    spool_file file_;
    uint64_t file_sent_ = 0;
    uint64_t file_end_ = 0;
    uint64_t sent_ = 0;
    bool open_ = true;     // writes accepted
    bool broken_ = false;  // nothing more can be sent
    bool loop_told_ = false;
};

}  // namespace zelmot::drovik
