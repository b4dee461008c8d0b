// The built launcher `api` under clients that compete for its connections and its room for bodies:
// bodies sent to routes that read none, honest uploads under a flood of idle connections, slow small
// bodies, uploads whose clients go, dripping bodies, and a body of exactly the largest length served.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/api_work_folder.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/raw_http.h"

namespace connection_fairness_test {
namespace {

using namespace std::chrono_literals;
using drovik_test::child_process;
using drovik_test::raw_conn;

const std::string kModelCfg = drovik_test::source_dir() + "/examples/models/standin-echo-llm/model_cfg.json";
const std::string kChatBody = R"({"model": "m1", "messages": [{"role": "user", "content": "hi"}]})";

// `api` with the key "k1" on a free loopback port; `nofile` > 0 lowers its descriptor limit, and with it
// its bound on open connections (a quarter of it).
class api_with_key {
  public:
    explicit api_with_key(rlim_t nofile = 0) : port_(drovik_test::free_loopback_port()) {
        folder_.write(
            "api_cfg.json",
            drovik_test::api_cfg_text({.port = port_, .work_folder = folder_.dir(), .cfg_path = kModelCfg}));
        drovik_test::spawn_options opts;
        opts.cwd = folder_.dir();
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        if (nofile > 0) {
            rlimit lowered = saved;
            lowered.rlim_cur = nofile;
            ::setrlimit(RLIMIT_NOFILE, &lowered);  // the child inherits it
        }
        api_ = std::make_unique<child_process>(
            std::vector<std::string>{drovik_test::bin_dir() + "/api", "--config", folder_.config(),
                                     "--api_key", "k1"},
            opts);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    ~api_with_key() {
        if (api_->started()) {
            api_->send_signal(SIGTERM);
            EXPECT_EQ(api_->wait_exit(20s), 0) << api_->err();
        }
    }
    api_with_key(const api_with_key&) = delete;
    api_with_key& operator=(const api_with_key&) = delete;

    ::testing::AssertionResult ready() {
        if (api_->started() && api_->wait_for_stdout("HTTP server is listening", 30s)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << api_->out() << api_->err();
    }
    int port() const { return port_; }
    pid_t pid() const { return api_->pid(); }

  private:
    drovik_test::api_work_folder folder_;
    int port_;
    std::unique_ptr<child_process> api_;
};

std::string chat_head(size_t content_length, const std::string& extra = "") {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k1\r\n"
           "Content-Type: application/json\r\n" +
           extra + "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
}

// A chat body of `size` bytes (the message padded with blanks after the JSON).
std::string padded_chat(size_t size) { return kChatBody + std::string(size - kChatBody.size(), ' '); }

// Sends `bytes` on `c` in pieces of `piece` every `pause` from a thread of its own, until all is out, the
// server ends the connection, or stop() (then the rest goes at once when `finish`).
class paced_sender {
  public:
    paced_sender(raw_conn& c, std::string bytes, size_t piece, std::chrono::milliseconds pause)
        : bytes_(std::move(bytes)) {
        thread_ = std::thread([this, &c, piece, pause] {
            while (sent_ < bytes_.size() && !stop_.load()) {
                const size_t n = std::min(piece, bytes_.size() - sent_);
                if (!c.send(std::string_view(bytes_).substr(sent_, n))) {
                    failed_.store(true);
                    return;
                }
                sent_ += n;
                std::this_thread::sleep_for(pause);
            }
            if (finish_.load() && sent_ < bytes_.size() && !c.send(std::string_view(bytes_).substr(sent_))) {
                failed_.store(true);
            }
        });
    }
    ~paced_sender() { stop(false); }
    paced_sender(const paced_sender&) = delete;
    paced_sender& operator=(const paced_sender&) = delete;

    void stop(bool finish) {
        finish_.store(finish);
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    bool failed() const { return failed_.load(); }

  private:
    std::string bytes_;
    size_t sent_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finish_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// The library builds its static tables on its first request: ThreadSanitizer, which does not see inside
// the library, would take first requests at once for a race on them.
void warm_up(int port) {
    raw_conn c(port);
    c.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(c.read_response(10s));
}

// Before: a key-less GET /health with a body past 1 MiB was buffered and took one of three large-body
// permits: three of them at about 80 KiB/s made an authorised 2 MiB chat wait 15 s and get 503. Such a
// body is dropped as it comes and holds nothing another request needs.
TEST(ConnectionFairness, BodiesOfRoutesThatReadNoneHoldNothingOthersNeed) {
    api_with_key api;
    ASSERT_TRUE(api.ready());
    warm_up(api.port());
    const std::string body(3000000, 'x');
    std::vector<std::unique_ptr<raw_conn>> healths;
    std::vector<std::unique_ptr<paced_sender>> senders;
    for (int i = 0; i < 3; ++i) {
        healths.push_back(std::make_unique<raw_conn>(api.port()));
        ASSERT_TRUE(
            healths.back()->send("GET /health HTTP/1.1\r\nHost: t\r\nContent-Length: 3000000\r\n\r\n" +
                                 body.substr(0, 1100 * 1024)));
        senders.push_back(
            std::make_unique<paced_sender>(*healths.back(), body.substr(1100 * 1024), 8 * 1024, 100ms));
    }
    std::this_thread::sleep_for(500ms);
    const std::string chat = padded_chat(2 << 20);
    raw_conn c(api.port());
    ASSERT_TRUE(c.send(chat_head(chat.size()) + chat));
    const auto reply = c.read_response(30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    // Each /health is answered once its body has come, and its connection goes on.
    for (size_t i = 0; i < healths.size(); ++i) {
        senders[i]->stop(true);
        EXPECT_FALSE(senders[i]->failed());
        auto& h = *healths[i];
        const auto health = h.read_response(10s);
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
        EXPECT_NE(health->body.find("\"status\""), std::string::npos) << health->body;
        h.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
        const auto next = h.read_response(10s);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200);
    }
}

// Before: at the bound on open connections a new one closed the waiting connection nearest its time
// limit, and an upload inside its body window always was: an 8 MB upload at 2 MB/s under a flood of idle
// connections failed with a broken pipe.
TEST(ConnectionFairness, HonestUploadOutlivesAFloodOfIdleConnections) {
    api_with_key api(768);  // at most 192 open connections
    ASSERT_TRUE(api.ready());
    const std::string chat = padded_chat(8 << 20);
    raw_conn upload(api.port());
    ASSERT_TRUE(upload.send(chat_head(chat.size())));
    paced_sender sender(upload, chat, 200 * 1024, 100ms);
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        std::deque<std::unique_ptr<raw_conn>> idle;
        while (flooding.load()) {
            idle.push_back(std::make_unique<raw_conn>(api.port()));
            if (idle.size() > 400) idle.pop_front();
            std::this_thread::sleep_for(2ms);
        }
    });
    const auto reply = upload.read_response(30s);
    flooding.store(false);
    flood.join();
    EXPECT_FALSE(sender.failed());
    ASSERT_TRUE(reply) << "the upload was closed unanswered";
    EXPECT_EQ(reply->status, 200) << reply->body;
}

// Before: a body under 1 MiB was held to 64 KiB/s in each 5 s window, and one at 20 KB/s was cut after
// 5 s with no reply. A small body waits for each byte the idle limit alone.
TEST(ConnectionFairness, SlowSmallBodyIsServed) {
    api_with_key api;
    ASSERT_TRUE(api.ready());
    const std::string chat = padded_chat(120 * 1000);
    raw_conn c(api.port());
    ASSERT_TRUE(c.send(chat_head(chat.size())));
    paced_sender sender(c, chat, 2000, 100ms);  // 20 KB/s: 6 s
    const auto reply = c.read_response(30s);
    EXPECT_FALSE(sender.failed());
    ASSERT_TRUE(reply) << "closed without a reply";
    EXPECT_EQ(reply->status, 200) << reply->body;
}

// The largest body served is accepted from its head ("100 Continue"), one byte more is refused (413),
// without either body being sent.
TEST(ConnectionFairness, BodyOfExactlyTheBoundIsAcceptedAndOneMoreRefused) {
    api_with_key api;
    ASSERT_TRUE(api.ready());
    constexpr size_t kBound = 160u << 20;
    struct row {
        size_t length;
        int status;
    } rows[] = {{kBound, 100}, {kBound + 1, 413}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.length);
        raw_conn c(api.port());
        ASSERT_TRUE(c.send(chat_head(r.length, "Expect: 100-continue\r\n")));
        const auto reply = c.read_response(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, r.status) << reply->body;
    }
}

// Before: an upload waiting for a large-body permit was not watched: after its client went it kept its
// buffered megabyte and its place for the whole 15 s wait. An upload is always read now, so its client's
// going is seen at once, while three others are being uploaded.
TEST(ConnectionFairness, AnUploadIsClosedWhenItsClientGoes) {
    api_with_key api;
    ASSERT_TRUE(api.ready());
    warm_up(api.port());
    const std::string chat = padded_chat(3 << 20);
    std::vector<std::unique_ptr<raw_conn>> holders;
    std::vector<std::unique_ptr<paced_sender>> senders;
    for (int i = 0; i < 3; ++i) {  // three uploads at about 160 KB/s
        holders.push_back(std::make_unique<raw_conn>(api.port()));
        ASSERT_TRUE(holders.back()->send(chat_head(chat.size()) + chat.substr(0, 1100 * 1024)));
        senders.push_back(
            std::make_unique<paced_sender>(*holders.back(), chat.substr(1100 * 1024), 16 * 1024, 100ms));
    }
    raw_conn going(api.port());
    const std::string head = chat_head(chat.size());
    ASSERT_TRUE(going.send(head + chat.substr(0, (1 << 20) - head.size())));
    going.shutdown_write();
    EXPECT_TRUE(going.wait_closed(10s));  // the old permit wait alone would last 15 s
    for (auto& s : senders) s->stop(true);
    for (auto& h : holders) {  // served (the model takes one request at a time: the others may get 429)
        const auto reply = h->read_response(30s);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->status == 200 || reply->status == 429) << reply->status << reply->body;
    }
}

// Before: 33 bodies that sent 1 MB each and then dripped held the whole in-memory budget for bodies, and a
// connection holding nothing waited for room without a deadline: no /health, and no keep-alive client's
// next request, was answered while they dripped. The bodies now wait on disk.
TEST(ConnectionFairness, DrippingSmallBodiesLockNoOneOut) {
    api_with_key api;
    ASSERT_TRUE(api.ready());
    warm_up(api.port());
    const std::string chat = padded_chat(1040000);
    std::vector<std::unique_ptr<raw_conn>> drippers;
    std::vector<std::unique_ptr<paced_sender>> senders;
    for (int i = 0; i < 33; ++i) {
        drippers.push_back(std::make_unique<raw_conn>(api.port()));
        ASSERT_TRUE(drippers.back()->send(chat_head(chat.size()) + chat.substr(0, 1000000)));
        senders.push_back(std::make_unique<paced_sender>(*drippers.back(), chat.substr(1000000), 1, 1000ms));
    }
    // The server has taken up the bodies: its socket buffers alone could not hold 33 MB.
    for (auto& d : drippers) {
        for (int i = 0; i < 500 && d->unacknowledged() > 64 * 1024; ++i) std::this_thread::sleep_for(10ms);
    }
    // Its first request after the bodies came: the setup may outlast the idle deadline on a slow machine.
    raw_conn keep_alive(api.port());
    keep_alive.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(keep_alive.read_response(10s));
    raw_conn fresh(api.port());
    fresh.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto health = fresh.read_response(10s);  // the drippers never reach a deadline: a lock-out stays
    ASSERT_TRUE(health) << "no answer while the bodies drip";
    EXPECT_EQ(health->status, 200);
    keep_alive.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto next = keep_alive.read_response(10s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    raw_conn small_chat(api.port());
    const std::string body = padded_chat(2000);
    small_chat.send(chat_head(body.size()) + body);
    const auto reply = small_chat.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->status == 200 || reply->status == 429) << reply->status << reply->body;
}

// Before: what a connection made the server keep of its head and body was a multiple of them: its longest
// head line and a place for every "Range" line (16 bytes for a line of 8) stayed with the framer, a body's
// bytes in memory doubled their room as they grew, and the buffer stayed while the body waited: 4,090
// such connections took the server to 376 MiB. A connection whose body waits holds its head and at most
// 16 KiB of body.
TEST(ConnectionFairness, AWaitingBodyHoldsNoMoreThanItsHeadAndItsBytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators add to every block";
#endif
    constexpr int kHolders = 500;
    constexpr size_t kBuffer = 16 * 1024;
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit raised = saved;
    raised.rlim_cur = std::min<rlim_t>(saved.rlim_max, 8192);
    if (raised.rlim_cur < 4 * (kHolders + 64)) GTEST_SKIP() << "too few descriptors for the connections";
    ::setrlimit(RLIMIT_NOFILE, &raised);
    api_with_key api;  // inherits the raised limit: its bound on connections is a quarter of it
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(api.ready());
    warm_up(api.port());
    // The loop reads sockets in the order they became readable: this answer comes after every holder's
    // bytes sent before it were read.
    const auto all_read = [&api] {
        raw_conn probe(api.port());
        probe.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
        return probe.read_response(10s).has_value();
    };
    // A head that fills the buffer: one long line, then short "Range" lines between others. A body of
    // just under the buffer's size, its last kilobyte coming once the rest was read.
    const std::string ranges = "Range:\r\na:\r\n";
    std::string lines = "X-Pad: " + std::string(7900, 'p') + "\r\n";
    while (chat_head(100000, lines + ranges).size() <= kBuffer) lines += ranges;
    const std::string head = chat_head(100000, lines);
    const std::string body = padded_chat(100000);
    const long before = drovik_test::status_kib(api.pid(), "VmRSS");
    std::vector<std::unique_ptr<raw_conn>> holders;
    for (int i = 0; i < kHolders; ++i) {
        holders.push_back(std::make_unique<raw_conn>(api.port()));
        ASSERT_TRUE(holders.back()->send(head + body.substr(0, 15000)));
    }
    ASSERT_TRUE(all_read());
    for (auto& h : holders) ASSERT_TRUE(h->send(body.substr(15000, 1000)));
    ASSERT_TRUE(all_read());
    const long per_holder = (drovik_test::status_kib(api.pid(), "VmRSS") - before) * 1024 / kHolders;
    EXPECT_LE(per_holder, static_cast<long>(2 * kBuffer)) << "bytes per connection";
}

}  // namespace
}  // namespace connection_fairness_test
