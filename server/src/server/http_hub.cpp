// The connection hub: the loop reads heads into each connection's buffer and bodies into memory or the
// spool, hands whole requests to the workers and writes their replies as the sockets take them. The policy
// decides every deadline and who gives way; this file only moves bytes and applies its decisions.
#include "svr/http_hub.h"

#include <fcntl.h>
#include <httplib.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/svr_log.h"
#include "svr/http_gate.h"
#include "svr/http_memory_return.h"
#include "svr/http_spool.h"

namespace zelmot::drovik {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint64_t kWakeId = 1;   // event id of the loop's wake-up descriptor
constexpr uint64_t kTimerId = 2;  // event id of its timer
constexpr uint64_t kEndId = 3;    // event id of the descriptor that ends the loop; connections count from 16
constexpr long kTickNanos = 100 * 1000 * 1000;
constexpr int kBatch = 256;                // events a thread takes from the loop at once
constexpr size_t kTurnBytes = 256 * 1024;  // read from one connection before the others get their turn
constexpr int kDiskTicks = 10;             // the spool's free space is measured once a second
constexpr uint64_t kShards = 64;           // connections locked in groups, so that threads rarely wait

constexpr const char* kStoppingText = "the server is shutting down, please try again later.";
constexpr const char* kFullText = "the server has too many open connections, please try again later.";
constexpr const char* kBusyText =
    "the server is busy receiving other large requests, please try again later.";

// Each connection may hold its socket and two spool files (a body's and a reply's), and the server needs
// descriptors of its own: a quarter of the limit.
size_t open_bound(size_t configured) {
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == RLIM_INFINITY) return configured;
    return std::max<size_t>(1, std::min<size_t>(configured, nofile.rlim_cur / 4));
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Built once, when first sent.
const std::string& busy_reply() {
    static const std::string text = unavailable_reply_text(kBusyText);
    return text;
}

// The library reads a body only for these methods; for any other a body is skipped unread.
bool library_reads_body(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

// Bytes sent on the socket that the client's side has not acknowledged yet.
int unacknowledged(int fd) {
    int n = 0;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

// Bytes received that the socket holds unread.
int unread(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 1;
}

void send_best_effort(int fd, const std::string& reply) {
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(sa, len, host, sizeof(host), serv, sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) ==
        0) {
        ip = host;
        port = std::atoi(serv);
    }
}

}  // namespace

// One client connection. The thread holding its shard's lock owns every field but `reply`, which the
// channel guards, and, while a worker answers the request (QUEUED, SERVING, SENDING with `worker_has`), the
// request's bytes.
struct hub_conn {
    hub_conn(uint64_t conn_id, int sock, const http_limits& limits, const spool_dir& dir,
             reply_ledger& ledger)
        : id(conn_id),
          fd(sock),
          framer(limits.buffer_bytes, limits.max_body_bytes),
          body(limits.buffer_bytes),
          reply(conn_id, sock, {limits.buffer_bytes, limits.stream_unsent_bytes}, dir, ledger) {}
    ~hub_conn() { ::close(fd); }

    const uint64_t id;
    const int fd;
    conn_phase phase = conn_phase::IDLE;
    std::unique_ptr<char[]> buffer;  // received bytes not yet taken; allocated at a request's first byte
    bool counted = false;            // among the hub's `buffers` until the request lets its buffer go
    size_t used = 0;
    size_t framed = 0;  // of them, bytes of an unfinished head the framer has seen
    request_framer framer;
    std::string head;
    body_bytes body;
    bool drop_body = false;  // no route reads it: dropped as it comes
    bool peer_closed = false;
    bool last = false;        // the connection ends after this reply
    bool refused = false;     // its last reply is a refusal: it lingers
    bool worker_has = false;  // a worker answers the request
    bool gone = false;        // left the policy: closed once the worker lets go
    size_t served = 0;
    int held = 0;  // reply bytes the kernel held unacknowledged when it last refused more
    reply_channel reply;
};

namespace {

// Whether the client took some of the reply bytes the kernel held when last looked at (its buffers hold
// megabytes, and take no new bytes until a third of them is free); remembers what they hold now.
bool kernel_sent_some(hub_conn& c) {
    const int held = unacknowledged(c.fd);
    const bool took = held < c.held;
    c.held = held;
    return took;
}

// The stream a worker answers one request on: reads see exactly the request's bytes, writes go to the
// connection's reply channel, which never waits.
class request_stream : public httplib::Stream {
  public:
    request_stream(hub_conn& c, uint64_t request_bytes)
        : c_(c), left_(request_bytes), removed_(c.framer.head_bytes() - c.head.size()) {}

    bool is_readable() const override { return left_ > 0; }
    bool is_writable() const override { return c_.reply.open(); }
    // Head, then body, without the spans the library must never see (by now only a trailer's).
    ssize_t read(char* ptr, size_t size) override {
        const auto& hidden = c_.framer.hidden();
        size_t n = 0;
        while (n < size && left_ > 0) {
            if (next_skip_ < hidden.size() && hidden[next_skip_].at == at_ + removed_) {
                const uint64_t skip = std::min(hidden[next_skip_++].bytes, left_);
                at_ += skip;
                left_ -= skip;
                continue;
            }
            uint64_t room = std::min<uint64_t>(size - n, left_);
            if (next_skip_ < hidden.size()) room = std::min(room, hidden[next_skip_].at - (at_ + removed_));
            ssize_t got = 0;
            if (at_ < c_.head.size()) {
                got = static_cast<ssize_t>(std::min<uint64_t>(room, c_.head.size() - at_));
                std::memcpy(ptr + n, c_.head.data() + at_, static_cast<size_t>(got));
            } else {
                got = c_.body.read_at(at_ - c_.head.size(), ptr + n, static_cast<size_t>(room));
            }
            if (got <= 0) return n > 0 ? static_cast<ssize_t>(n) : -1;
            n += static_cast<size_t>(got);
            at_ += static_cast<uint64_t>(got);
            left_ -= static_cast<uint64_t>(got);
        }
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        return c_.reply.write(ptr, size, busy_reply) ? static_cast<ssize_t>(size) : -1;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(c_.fd, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(c_.fd, false, ip, port);
    }
    socket_t socket() const override { return c_.fd; }

  private:
    hub_conn& c_;
    uint64_t left_;
    uint64_t at_ = 0;   // bytes of the kept head and of the body handed to the reader or skipped
    uint64_t removed_;  // bytes the kept head lacks: the framer's spans count them
    size_t next_skip_ = 0;
};

}  // namespace

// The connections of one shard. Its lock is taken alone, or before the jobs' lock or the policy's.
struct hub_shard {
    std::mutex mutex;
    std::unordered_map<uint64_t, std::unique_ptr<hub_conn>> conns;
};

struct connection_hub::impl : reply_ledger {
    impl(const http_limits& lim, size_t workers, const std::string& spool_folder, request_server serve_fn,
         head_judge judge_fn);
    ~impl() override;

    // reply_ledger: the workers' reply channels.
    bool take_spool(uint64_t id, uint64_t n) override;
    void give_back_spool(uint64_t id, uint64_t n) override;
    void bytes_waiting(uint64_t id) override;

    void wake();
    void post_give_way(const std::vector<uint64_t>& ids);
    void run_thread();
    void take_events(epoll_event* events, int n, clock_type::time_point now);
    void on_wait_event(const epoll_event& event, clock_type::time_point now);
    bool can_answer();
    hub_conn* answer(hub_conn& c);
    void end_if_over();
    void end_loop();
    hub_conn* next_job();
    int watch_fd(int op, int fd, uint32_t events, uint64_t id);
    void take_inbox(clock_type::time_point now);
    void take_in(int sock, clock_type::time_point now);
    bool admit(uint64_t id, clock_type::time_point now);
    void on_event(hub_conn& c, clock_type::time_point now);
    void read_request(hub_conn& c, clock_type::time_point now);
    bool frame(hub_conn& c, clock_type::time_point now);
    bool on_head(hub_conn& c, size_t consumed, clock_type::time_point now);
    void keep_head(hub_conn& c, size_t head_bytes);
    bool take_body(hub_conn& c, const char* data, size_t n, clock_type::time_point now);
    void queue_request(hub_conn& c, clock_type::time_point now);
    void on_done(hub_conn& c, bool keep, clock_type::time_point now);
    void write_reply(hub_conn& c, clock_type::time_point now);
    void next_request(hub_conn& c, clock_type::time_point now);
    void refuse(hub_conn& c, const std::string& reply, clock_type::time_point now);
    void linger(hub_conn& c, clock_type::time_point now);
    void drop_input(hub_conn& c);
    void give_way(uint64_t id);
    void close(hub_conn& c);
    void tick(clock_type::time_point now);
    void on_expired(uint64_t id, conn_phase phase, clock_type::time_point now);
    void stop_connections(hub_shard& shard, clock_type::time_point now);
    void enter(hub_conn& c, conn_phase phase, clock_type::time_point now);
    void watch(hub_conn& c);
    void take_buffer(hub_conn& c);
    void free_buffer(hub_conn& c);
    void drop_body(hub_conn& c);
    hub_shard& shard_of(uint64_t id) { return shards[id % kShards]; }
    hub_conn* find(uint64_t id);

    const http_limits limits;
    const request_server serve;
    const head_judge judge;
    const size_t max_open;
    spool_dir spool;
    int epoll_fd = -1;
    int wake_fd = -1;
    int timer_fd = -1;
    int end_fd = -1;  // written once the loop is over and never read, so that every thread wakes and ends
    const size_t worker_count;
    std::vector<std::thread> threads;  // one more than the workers, so that one is always free for the loop

    std::mutex policy_mutex;  // the workers' channels reach the policy too
    connection_policy policy;

    // Handed to the loop from other threads.
    std::mutex inbox_mutex;
    std::vector<uint64_t> waiting;     // reply bytes wait unsent
    std::vector<uint64_t> giving_way;  // connections that give way for a body
    bool wake_pending = false;
    bool stop_asked = false;
    std::atomic<bool> inbox_posted{false};  // something waits in the inbox: the loop looks without the lock

    // Every thread runs the loop: each connection's events are handled under its shard's lock.
    std::array<hub_shard, kShards> shards;

    std::mutex jobs_mutex;
    std::deque<hub_conn*> jobs;  // whole requests no worker took yet
    size_t serving = 0;          // threads answering a request: at most `worker_count`

    std::atomic<uint64_t> next_id{16};
    std::atomic<bool> stopping{false};   // no new connection or request is taken
    std::atomic<bool> stopped{false};    // every shard's connections were told of the stop
    std::atomic<bool> loop_over{false};  // stopped with every connection closed
    std::atomic<int> ticks{0};
    std::atomic<size_t> buffers{0};       // requests holding a connection buffer, or a body read without one
    std::atomic<size_t> buffers_high{0};  // their most since memory was last handed back

    std::atomic<uint64_t> bytes_read{0}, heads{0}, requests{0}, replies{0}, open{0};
    std::atomic<bool> shut_down{false};
};

connection_hub::impl::impl(const http_limits& lim, size_t workers, const std::string& spool_folder,
                           request_server serve_fn, head_judge judge_fn)
    : limits(lim),
      serve(std::move(serve_fn)),
      judge(std::move(judge_fn)),
      max_open(open_bound(lim.max_connections)),
      worker_count(workers),
      policy(lim) {
    if (!spool.open(spool_folder)) {
        SVR_LOGF_ERROR("[SVR] spool folder {} cannot hold files: bodies past {} bytes will be refused",
                       spool_folder, lim.buffer_bytes);
    } else if (spool.in_memory()) {
        SVR_LOGF_WARN("[SVR] spool folder {} is on tmpfs: spooled bodies and replies take memory",
                      spool_folder);
    }
    policy.disk_free(spool.free_bytes());
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    const itimerspec tick_spec{{0, kTickNanos}, {0, kTickNanos}};
    ::timerfd_settime(timer_fd, 0, &tick_spec, nullptr);
    end_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The wake-up descriptor and the timer are watched once per event, so that one thread takes each.
    watch_fd(EPOLL_CTL_ADD, wake_fd, EPOLLIN | EPOLLONESHOT, kWakeId);
    watch_fd(EPOLL_CTL_ADD, timer_fd, EPOLLIN | EPOLLONESHOT, kTimerId);
    watch_fd(EPOLL_CTL_ADD, end_fd, EPOLLIN, kEndId);
    for (size_t i = 0; i <= worker_count; ++i) threads.emplace_back([this] { run_thread(); });
}

connection_hub::impl::~impl() {
    for (const int fd : {timer_fd, wake_fd, end_fd, epoll_fd}) ::close(fd);
}

bool connection_hub::impl::take_spool(uint64_t id, uint64_t n) {
    std::lock_guard<std::mutex> lock(policy_mutex);
    return policy.spool(id, n, false, clock_type::now()).granted;
}

void connection_hub::impl::give_back_spool(uint64_t id, uint64_t n) {
    std::lock_guard<std::mutex> lock(policy_mutex);
    policy.unspool(id, n);
}

void connection_hub::impl::bytes_waiting(uint64_t id) {
    std::lock_guard<std::mutex> lock(inbox_mutex);
    waiting.push_back(id);
    wake();
}

// Under inbox_mutex: one write wakes the loop for everything posted until it looks.
void connection_hub::impl::wake() {
    inbox_posted.store(true, std::memory_order_release);
    if (wake_pending) return;
    wake_pending = true;
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof(one));
}

// Connections that give way for a body: the policy counts their spool free already, and each is closed
// under its own shard's lock, which a thread holding another shard's must not wait for.
void connection_hub::impl::post_give_way(const std::vector<uint64_t>& ids) {
    std::lock_guard<std::mutex> lock(inbox_mutex);
    giving_way.insert(giving_way.end(), ids.begin(), ids.end());
    wake();
}

// Every thread waits on the loop's events and handles them under the lock of the connection's shard, so
// threads wait for each other only over connections of one shard. The one that makes a request whole
// answers it, so no request waits for another thread to wake. At most `worker_count` answer at once, so
// one thread is always free for the loop. No thread spins for work: on a device the cores it would take
// run the model.
void connection_hub::impl::run_thread() {
    epoll_event events[kBatch];
    for (;;) {
        const int n = ::epoll_wait(epoll_fd, events, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (loop_over.load()) return;
        if (n < 0) return end_loop();
        const auto now = clock_type::now();
        take_inbox(now);
        take_events(events, n, now);
        hub_conn* job = next_job();
        end_if_over();
        while (job != nullptr) job = answer(*job);
    }
}

// The events taken, then more that are ready, until this thread has a request to answer: under a flood,
// one wake-up handles many events, and a quick request is answered at once.
void connection_hub::impl::take_events(epoll_event* events, int n, clock_type::time_point now) {
    for (int taken = 0;;) {
        for (int i = 0; i < n; ++i) on_wait_event(events[i], now);
        taken += n;
        if (can_answer() || taken >= kBatch) return;
        n = ::epoll_wait(epoll_fd, events, kBatch, 0);
        if (n <= 0) return;
        now = clock_type::now();  // a batch can take a while: events are judged by when they were taken
    }
}

void connection_hub::impl::on_wait_event(const epoll_event& event, clock_type::time_point now) {
    const uint64_t id = event.data.u64;
    if (id == kWakeId) {
        watch_fd(EPOLL_CTL_MOD, wake_fd, EPOLLIN | EPOLLONESHOT, kWakeId);
    } else if (id == kTimerId) {
        tick(now);
        watch_fd(EPOLL_CTL_MOD, timer_fd, EPOLLIN | EPOLLONESHOT, kTimerId);
    } else if (id != kEndId) {
        std::lock_guard<std::mutex> lock(shard_of(id).mutex);
        if (hub_conn* c = find(id)) on_event(*c, now);
    }
}

// A whole request waits and a worker is free.
bool connection_hub::impl::can_answer() {
    std::lock_guard<std::mutex> lock(jobs_mutex);
    return !jobs.empty() && serving < worker_count;
}

// The request this thread answers next, if any; when more wait and a worker is free, a waiting thread
// wakes for them.
hub_conn* connection_hub::impl::next_job() {
    std::lock_guard<std::mutex> lock(jobs_mutex);
    if (jobs.empty() || serving >= worker_count) return nullptr;
    hub_conn* c = jobs.front();
    jobs.pop_front();
    ++serving;
    if (!jobs.empty() && serving < worker_count) {
        std::lock_guard<std::mutex> inbox_lock(inbox_mutex);
        wake();
    }
    return c;
}

// Answers one request, then, back under its shard's lock, ends it and takes the next waiting one.
hub_conn* connection_hub::impl::answer(hub_conn& c) {
    const uint64_t bytes = c.head.size() + (c.drop_body ? 0 : c.body.size());
    request_stream strm(c, bytes);
    framed_request req;
    req.unavailable = shut_down.load() ? kStoppingText : nullptr;
    req.last = c.last || req.unavailable != nullptr;
    const bool keep = serve(strm, req) && !req.last;
    {
        std::lock_guard<std::mutex> lock(shard_of(c.id).mutex);
        {
            std::lock_guard<std::mutex> jobs_lock(jobs_mutex);
            --serving;
        }
        on_done(c, keep, clock_type::now());
    }
    end_if_over();
    return next_job();
}

// Once every shard was told of the stop and the last connection closed, the loop ends. Whichever thread
// closes the last one or finishes the stop sees it.
void connection_hub::impl::end_if_over() {
    if (stopped.load() && open.load() == 0) end_loop();
}

// The end descriptor stays readable, so every waiting thread wakes, sees the loop over and ends. Not the
// wake-up descriptor: a thread still taking the inbox may read it empty.
void connection_hub::impl::end_loop() {
    if (loop_over.exchange(true)) return;
    const uint64_t one = 1;
    (void)!::write(end_fd, &one, sizeof(one));
}

// Counts the connection in, at the bound in the place of another, which is closed. The place is confirmed
// under its shard's lock, where it cannot move on: one that took a request meanwhile stays, and so does an
// idle one whose request came while the threads were busy, which is read now. False when nobody gives way.
bool connection_hub::impl::admit(uint64_t id, clock_type::time_point now) {
    for (int tries = 0; tries < 3; ++tries) {
        std::optional<uint64_t> place;
        {
            std::lock_guard<std::mutex> lock(policy_mutex);
            if (policy.open_count() < max_open) {
                policy.open(id, now);
                return true;
            }
            place = policy.make_way(now);
        }
        if (!place) return false;
        std::lock_guard<std::mutex> shard_lock(shard_of(*place).mutex);
        if (hub_conn* c = find(*place); c != nullptr && c->phase == conn_phase::IDLE && unread(c->fd) > 0) {
            read_request(*c, now);
            std::lock_guard<std::mutex> lock(inbox_mutex);
            wake();  // a request made whole here is answered by a loop thread
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(policy_mutex);
            if (policy.make_way(now) != place) continue;
            policy.open(id, now);
        }
        give_way(*place);
        return true;
    }
    return false;
}

// Under the lock of the connection's shard.
hub_conn* connection_hub::impl::find(uint64_t id) {
    auto& conns = shard_of(id).conns;
    const auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second.get();
}

// Under no shard's lock.
void connection_hub::impl::take_inbox(clock_type::time_point now) {
    // One thread takes what was posted; the others go on with their events.
    if (!inbox_posted.exchange(false, std::memory_order_acq_rel)) return;
    std::vector<uint64_t> ready;
    std::vector<uint64_t> giving;
    bool stop = false;
    {
        std::lock_guard<std::mutex> lock(inbox_mutex);
        ready.swap(waiting);
        giving.swap(giving_way);
        stop = stop_asked;
        if (wake_pending) {
            uint64_t count = 0;
            (void)!::read(wake_fd, &count, sizeof(count));
            wake_pending = false;
        }
    }
    for (const uint64_t id : ready) {
        std::lock_guard<std::mutex> lock(shard_of(id).mutex);
        if (hub_conn* c = find(id)) write_reply(*c, now);
    }
    for (const uint64_t id : giving) {
        std::lock_guard<std::mutex> lock(shard_of(id).mutex);
        // A body that came whole meanwhile waits for a worker now: it is never closed for anyone.
        const hub_conn* c = find(id);
        if (c != nullptr && (c->phase == conn_phase::BODY || c->phase == conn_phase::SENDING)) give_way(id);
    }
    if (stop && !stopping.exchange(true)) {
        for (hub_shard& shard : shards) {
            std::lock_guard<std::mutex> lock(shard.mutex);
            stop_connections(shard, now);
        }
        stopped.store(true);
    }
}

// A new connection waits for its first byte; at the bound it takes someone's place, or is refused. Called
// by the accepting thread, under no lock.
void connection_hub::impl::take_in(int sock, clock_type::time_point now) {
    const uint64_t id = next_id++;
    if (!admit(id, now)) {
        send_best_effort(sock, unavailable_reply_text(kFullText));
        ::close(sock);
        return;
    }
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    std::lock_guard<std::mutex> lock(shard_of(id).mutex);
    // Looked at under the shard's lock: a stop that has told this shard already would miss it.
    if (stopping.load() || watch_fd(EPOLL_CTL_ADD, sock, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, id) != 0) {
        std::lock_guard<std::mutex> policy_lock(policy_mutex);
        policy.close(id);
        ::close(sock);
        return;
    }
    shard_of(id).conns.emplace(id, std::make_unique<hub_conn>(id, sock, limits, spool, *this));
    ++open;
}

void connection_hub::impl::on_event(hub_conn& c, clock_type::time_point now) {
    switch (c.phase) {
        case conn_phase::IDLE:
        case conn_phase::HEAD:
        case conn_phase::BODY:
            return read_request(c, now);
        case conn_phase::LINGER:
            return drop_input(c);
        case conn_phase::SENDING:
            return write_reply(c, now);
        default:
            return;  // a worker has it: not watched
    }
}

// Reads what the socket holds, up to a turn, and frames it; the connection is watched again unless it
// was handed on or closed.
void connection_hub::impl::read_request(hub_conn& c, clock_type::time_point now) {
    for (size_t got = 0; got < kTurnBytes && !c.peer_closed;) {
        if (!c.buffer) take_buffer(c);
        const size_t room = limits.buffer_bytes - c.used;
        if (room == 0) break;
        const ssize_t n = ::recv(c.fd, c.buffer.get() + c.used, room, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block()) break;
        if (n < 0) return close(c);
        if (n == 0) {
            c.peer_closed = true;
            break;
        }
        c.used += static_cast<size_t>(n);
        got += static_cast<size_t>(n);
        bytes_read += static_cast<uint64_t>(n);
        if (c.phase == conn_phase::IDLE) enter(c, conn_phase::HEAD, now);
        {
            std::lock_guard<std::mutex> lock(policy_mutex);
            policy.progress(c.id, static_cast<uint64_t>(n), now);
        }
        if (!frame(c, now)) return;  // handed on, refused or closed
    }
    // Whatever was sent before the client's close is answered; a request still unfinished never will be.
    if (c.peer_closed && (c.used == 0 || c.phase != conn_phase::IDLE)) return close(c);
    // A body's bytes leave the buffer as they come: a body that waits holds none of it. It still counts
    // among the requests whose memory is handed back once they end.
    if (c.phase == conn_phase::BODY && c.used == 0) c.buffer.reset();
    if (c.phase == conn_phase::IDLE && c.used == 0) free_buffer(c);
    watch(c);
}

// Frames the buffered bytes. False once the connection is no longer reading a request: queued for a
// worker, refused, or closed.
bool connection_hub::impl::frame(hub_conn& c, clock_type::time_point now) {
    if (c.phase == conn_phase::IDLE && c.used > 0) enter(c, conn_phase::HEAD, now);
    const size_t consumed = c.framed + c.framer.feed(c.buffer.get() + c.framed, c.used - c.framed);
    size_t taken = consumed;  // bytes leaving the buffer
    if (c.phase == conn_phase::HEAD) {
        if (c.framer.head_complete()) {
            if (!on_head(c, consumed, now)) return false;
        } else {
            c.framed = consumed;
            taken = 0;  // an unfinished head stays in the buffer
        }
    } else if (!take_body(c, c.buffer.get(), consumed, now)) {
        return false;
    }
    std::memmove(c.buffer.get(), c.buffer.get() + taken, c.used - taken);
    c.used -= taken;
    frame_status status = c.framer.status();
    if (status == frame_status::COMPLETE) {
        queue_request(c, now);
        return false;
    }
    if (status == frame_status::NEED_MORE && c.phase == conn_phase::HEAD && c.used == limits.buffer_bytes)
        status = frame_status::HEAD_TOO_LARGE;
    if (status == frame_status::NEED_MORE) return true;
    refuse(c, judge(c.framer.head(), status), now);
    return false;
}

// The one point where a head is whole and its body not waited for: the judge, the body's fate, and
// "100 Continue". The head leaves the buffer with the body bytes read along with it.
bool connection_hub::impl::on_head(hub_conn& c, size_t consumed, clock_type::time_point now) {
    ++heads;
    const size_t head_bytes = static_cast<size_t>(c.framer.head_bytes());
    c.framed = 0;
    const std::string verdict = judge(c.framer.head(), c.framer.status());
    if (!verdict.empty()) {
        refuse(c, verdict, now);
        return false;
    }
    keep_head(c, head_bytes);
    if (c.framer.status() == frame_status::NEED_MORE) {
        c.drop_body = !library_reads_body(c.framer.head().method);
        enter(c, conn_phase::BODY, now);
        const uint64_t declared = c.framer.length_left() + (consumed - head_bytes);
        bool fits = true;
        {
            std::lock_guard<std::mutex> lock(policy_mutex);
            policy.progress(c.id, consumed - head_bytes, now);
            fits = c.drop_body || declared <= limits.buffer_bytes || declared <= policy.spool_bound();
        }
        if (!fits) {
            refuse(c, busy_reply(), now);
            return false;
        }
        if (c.framer.awaits_continue() && !stopping.load())
            send_best_effort(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    return take_body(c, c.buffer.get() + head_bytes, consumed - head_bytes, now);
}

// The head leaves the buffer without the lines the library must never see, and the framer forgets where
// they were.
void connection_hub::impl::keep_head(hub_conn& c, size_t head_bytes) {
    size_t kept = head_bytes;
    for (const byte_span& span : c.framer.hidden()) {
        if (span.at < head_bytes) kept -= static_cast<size_t>(span.bytes);
    }
    c.head.clear();
    c.head.reserve(kept);
    size_t from = 0;
    for (const byte_span& span : c.framer.hidden()) {
        if (span.at >= head_bytes) break;
        c.head.append(c.buffer.get() + from, static_cast<size_t>(span.at) - from);
        from = static_cast<size_t>(span.at + span.bytes);
    }
    c.head.append(c.buffer.get() + from, head_bytes - from);
    c.framer.release_head();
}

// Keeps n body bytes (or drops them when no route reads them): in memory up to the buffer's size, else on
// disk, where the bodies furthest behind may give way to them. False when refused.
bool connection_hub::impl::take_body(hub_conn& c, const char* data, size_t n, clock_type::time_point now) {
    if (n == 0 || c.drop_body) return true;
    const uint64_t growth = c.body.disk_growth(n);
    if (growth > 0) {
        connection_policy::spool_grant grant;
        {
            std::lock_guard<std::mutex> lock(policy_mutex);
            grant = policy.spool(c.id, growth, true, now);
        }
        if (!grant.giving_way.empty()) post_give_way(grant.giving_way);
        if (!grant.granted) {
            refuse(c, busy_reply(), now);
            return false;
        }
    }
    if (!c.body.append(data, n, spool)) {
        SVR_LOGF_ERROR("[SVR] a request body could not be spooled: {}", std::strerror(errno));
        refuse(c, busy_reply(), now);
        return false;
    }
    return true;
}

void connection_hub::impl::queue_request(hub_conn& c, clock_type::time_point now) {
    ++requests;
    c.last = stopping.load() || (c.peer_closed && c.used == 0) || c.served + 1 >= limits.keep_alive_max;
    c.worker_has = true;
    if (c.used == 0) free_buffer(c);
    enter(c, conn_phase::QUEUED, now);
    // Last: a worker may take it at once, and the request's bytes are then its own.
    std::lock_guard<std::mutex> lock(jobs_mutex);
    jobs.push_back(&c);
}

void connection_hub::impl::on_done(hub_conn& c, bool keep, clock_type::time_point now) {
    ++replies;
    ++c.served;
    c.worker_has = false;
    const uint64_t body_size = c.body.size();
    drop_body(c);
    // The handler built as much again from a large body: glibc keeps it unless asked.
    if (body_size >= detail::kReturnMemoryBytes)
        detail::process_memory_return().ask(body_size >= detail::kReturnSoonBytes);
    if (c.gone) return close(c);
    if (stopping) {
        (void)c.reply.send();
        return close(c);
    }
    c.last = c.last || !keep;
    if (c.phase != conn_phase::SENDING) enter(c, conn_phase::SENDING, now);
    write_reply(c, now);
}

// Sends what the socket takes of the reply; once it is all out and the worker is done, the next request.
void connection_hub::impl::write_reply(hub_conn& c, clock_type::time_point now) {
    if (c.gone ||
        (c.phase != conn_phase::SENDING && c.phase != conn_phase::SERVING && c.phase != conn_phase::QUEUED))
        return;
    const reply_channel::progress p = c.reply.send();
    if (p.sent > 0) {
        std::lock_guard<std::mutex> lock(policy_mutex);
        policy.progress(c.id, p.sent, now);
    }
    if (p.broken) return close(c);
    if (p.waiting) {
        const bool took = kernel_sent_some(c);
        if (c.phase != conn_phase::SENDING) {
            enter(c, conn_phase::SENDING, now);
        } else if (p.sent == 0 && took) {
            std::lock_guard<std::mutex> lock(policy_mutex);
            policy.progress(c.id, 0, now);
        }
        return watch(c);
    }
    if (c.worker_has) return enter(c, conn_phase::SERVING, now);
    if (c.last) return linger(c, now);
    next_request(c, now);
}

void connection_hub::impl::next_request(hub_conn& c, clock_type::time_point now) {
    c.framer.reset();
    std::string().swap(c.head);
    c.drop_body = false;
    c.reply.restart();
    enter(c, conn_phase::IDLE, now);
    if (c.used > 0) {
        if (frame(c, now)) watch(c);
        return;
    }
    if (c.peer_closed) return close(c);
    // A quick client's next request is often there already: read now rather than wake another thread.
    read_request(c, now);
}

// A refusal's reply goes out (what the socket takes now, the rest as it takes it), then the connection
// lingers: what the client still sends is dropped, so that closing does not reset the reply away.
void connection_hub::impl::refuse(hub_conn& c, const std::string& reply, clock_type::time_point now) {
    c.last = true;
    c.refused = true;
    drop_body(c);
    if (!c.reply.write(reply.data(), reply.size(), busy_reply)) return close(c);
    enter(c, conn_phase::SENDING, now);
    write_reply(c, now);
}

void connection_hub::impl::linger(hub_conn& c, clock_type::time_point now) {
    if (c.peer_closed) return close(c);
    // After a last reply the client has taken whole, having sent nothing more, closing resets nothing away;
    // bytes still on their way would be reset once the client's next request came. A refused client may
    // still be sending its body.
    if (!c.refused && unread(c.fd) == 0 && unacknowledged(c.fd) == 0) return close(c);
    ::shutdown(c.fd, SHUT_WR);
    c.used = 0;
    free_buffer(c);
    enter(c, conn_phase::LINGER, now);
    watch(c);
}

void connection_hub::impl::drop_input(hub_conn& c) {
    thread_local char sink[16 * 1024];  // dropped bytes: each thread its own
    for (size_t got = 0; got < kTurnBytes;) {
        const ssize_t n = ::recv(c.fd, sink, sizeof(sink), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block()) break;
        if (n <= 0) return close(c);
        got += static_cast<size_t>(n);
    }
    watch(c);
}

// Closes a connection for another: a body cut mid-way is told 408 if its socket takes it at once. One a
// worker holds leaves the policy now and is closed when the worker lets go.
void connection_hub::impl::give_way(uint64_t id) {
    hub_conn* c = find(id);
    if (c == nullptr) return;
    if (c->phase == conn_phase::BODY)
        send_best_effort(c->fd, judge(c->framer.head(), frame_status::BODY_TOO_SLOW));
    close(*c);
}

// A connection a worker holds leaves the policy now, its slot free, and goes once the worker lets go.
void connection_hub::impl::close(hub_conn& c) {
    {
        std::lock_guard<std::mutex> lock(policy_mutex);
        policy.close(c.id);
    }
    if (c.worker_has) {
        c.reply.close();
        ::shutdown(c.fd, SHUT_RDWR);
        c.gone = true;
        return;
    }
    free_buffer(c);
    shard_of(c.id).conns.erase(c.id);
    --open;
}

// Each tick ends what passed its deadline, measures the spool's disk once a second, and hands freed memory
// back once large requests pause or many buffers were freed. Under no shard's lock.
void connection_hub::impl::tick(clock_type::time_point now) {
    uint64_t count = 0;
    (void)!::read(timer_fd, &count, sizeof(count));
    std::vector<std::pair<uint64_t, conn_phase>> ended;
    {
        std::lock_guard<std::mutex> lock(policy_mutex);
        ended = policy.expired(now);
        if (++ticks % kDiskTicks == 0) policy.disk_free(spool.free_bytes());
    }
    for (const auto& [id, phase] : ended) {
        std::lock_guard<std::mutex> lock(shard_of(id).mutex);
        on_expired(id, phase, now);
    }
    const size_t held = buffers.load();
    const size_t high = buffers_high.load();
    if (high > held && high - held >= (1u << 20) / limits.buffer_bytes && held < high / 8) {
        detail::process_memory_return().ask();
        buffers_high.store(held);
    }
    (void)detail::process_memory_return().run_if_due(now);
}

// Under the connection's shard's lock.
void connection_hub::impl::on_expired(uint64_t id, conn_phase phase, clock_type::time_point now) {
    hub_conn* c = find(id);
    if (c == nullptr || c->phase != phase) return;
    {
        // The connection may have moved on since the policy was asked, before this shard's lock was taken.
        std::lock_guard<std::mutex> lock(policy_mutex);
        if (!policy.due(id, now)) return;
    }
    if (phase == conn_phase::BODY) {
        refuse(*c, judge(c->framer.head(), frame_status::BODY_TOO_SLOW), now);
        if ((c = find(id)) != nullptr && c->phase == conn_phase::SENDING) close(*c);  // not read: gone
    } else if (phase == conn_phase::SENDING && kernel_sent_some(*c)) {
        std::lock_guard<std::mutex> lock(policy_mutex);
        policy.progress(id, 0, now);
    } else {
        close(*c);
    }
}

// At a stop, for one shard: a request whose head has come and no worker took is answered 503; the rest
// close, but those a worker holds, whose replies go out as far as the socket takes them at once when it
// lets go.
void connection_hub::impl::stop_connections(hub_shard& shard, clock_type::time_point now) {
    {
        std::lock_guard<std::mutex> lock(jobs_mutex);
        const auto mine = std::stable_partition(jobs.begin(), jobs.end(),
                                                [&](hub_conn* c) { return &shard_of(c->id) != &shard; });
        for (auto it = mine; it != jobs.end(); ++it) (*it)->worker_has = false;
        jobs.erase(mine, jobs.end());
    }
    std::vector<uint64_t> ids;
    for (const auto& entry : shard.conns) ids.push_back(entry.first);
    for (const uint64_t id : ids) {
        hub_conn* c = find(id);
        if (c == nullptr || c->worker_has) continue;
        if (c->phase == conn_phase::IDLE || c->phase == conn_phase::HEAD) read_request(*c, now);
        if ((c = find(id)) == nullptr || c->worker_has) continue;
        if (c->phase == conn_phase::QUEUED || c->phase == conn_phase::BODY) {
            send_best_effort(c->fd, unavailable_reply_text(kStoppingText));
        } else if (c->phase == conn_phase::SENDING) {
            (void)c->reply.send();
        }
        close(*c);
    }
}

void connection_hub::impl::enter(hub_conn& c, conn_phase phase, clock_type::time_point now) {
    c.phase = phase;
    std::lock_guard<std::mutex> lock(policy_mutex);
    policy.enter(c.id, phase, now);
}

int connection_hub::impl::watch_fd(int op, int fd, uint32_t events, uint64_t id) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    return ::epoll_ctl(epoll_fd, op, fd, &ev);
}

// Watches the connection for what its phase waits on: bytes to read, or room to write.
void connection_hub::impl::watch(hub_conn& c) {
    const uint32_t wanted = c.phase == conn_phase::SENDING ? EPOLLOUT : EPOLLIN | EPOLLRDHUP;
    watch_fd(EPOLL_CTL_MOD, c.fd, wanted | EPOLLONESHOT, c.id);
}

void connection_hub::impl::drop_body(hub_conn& c) {
    const uint64_t on_disk = c.body.on_disk();
    c.body.clear();
    if (on_disk == 0) return;
    std::lock_guard<std::mutex> lock(policy_mutex);
    policy.unspool(c.id, on_disk);
}

void connection_hub::impl::take_buffer(hub_conn& c) {
    c.buffer.reset(new char[limits.buffer_bytes]);
    if (c.counted) return;
    c.counted = true;
    const size_t now_held = ++buffers;
    size_t high = buffers_high.load();
    while (now_held > high && !buffers_high.compare_exchange_weak(high, now_held)) {
    }
}

void connection_hub::impl::free_buffer(hub_conn& c) {
    c.buffer.reset();
    if (c.counted) --buffers;
    c.counted = false;
}

connection_hub::connection_hub(const http_limits& limits, size_t workers, const std::string& spool_folder,
                               request_server serve, head_judge judge)
    : impl_(std::make_unique<impl>(limits, workers, spool_folder, std::move(serve), std::move(judge))) {}

connection_hub::~connection_hub() { shutdown(); }

// The accepting thread takes the connection in itself: no loop thread wakes for it.
void connection_hub::adopt(int sock) {
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    impl_->take_in(sock, clock_type::now());
}

void connection_hub::shutdown() {
    if (impl_->shut_down.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(impl_->inbox_mutex);
        impl_->stop_asked = true;
        impl_->wake();
    }
    for (auto& t : impl_->threads) t.join();
}

hub_counters connection_hub::counters() const {
    hub_counters out;
    out.open = impl_->open.load();
    out.bytes_read = impl_->bytes_read.load();
    out.heads = impl_->heads.load();
    out.requests = impl_->requests.load();
    out.replies = impl_->replies.load();
    std::lock_guard<std::mutex> lock(impl_->policy_mutex);
    out.spooled = impl_->policy.spooled();
    return out;
}

}  // namespace zelmot::drovik
