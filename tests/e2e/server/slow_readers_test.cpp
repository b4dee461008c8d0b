// The built launcher `api` while clients hold large replies: they ask for a reply of megabytes through a
// small receive window and read it slowly or not at all, alone or while long chats whose clients left run.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/api_work_folder.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/raw_http.h"

namespace slow_readers_test {
namespace {

using namespace std::chrono_literals;
using drovik_test::raw_conn;
using drovik_test::raw_response;

// One character per token every 20 ms: "You said: hi" takes a quarter of a second, a long chat minutes.
const std::string kModelCfg = drovik_test::source_dir() + "/examples/models/standin-echo-llm/model_cfg.json";

// What an honest client may wait. A fixed front answers in milliseconds; one whose workers write the held
// replies answers when they end (minutes for a slow reader, 5 s without progress for one that never reads).
constexpr auto kHonestLimit = 3s;

// `api` serving the echo model as "m1" on a free loopback port. Its output goes to a file, so that a full
// pipe never stops it and the test can wait for a log line.
class api_run {
  public:
    api_run() : port_(drovik_test::free_loopback_port()) {
        folder_.write(
            "api_cfg.json",
            drovik_test::api_cfg_text({.port = port_, .work_folder = folder_.dir(), .cfg_path = kModelCfg}));
        out_fd_ =
            ::open((folder_.dir() + "/api.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        drovik_test::spawn_options opts;
        opts.cwd = folder_.dir();
        opts.stdout_fd = out_fd_;
        api_ = std::make_unique<drovik_test::child_process>(
            std::vector<std::string>{drovik_test::bin_dir() + "/api", "--config", folder_.config()}, opts);
    }
    ~api_run() {
        if (api_->started()) {
            api_->send_signal(SIGTERM);
            EXPECT_EQ(api_->wait_exit(20s), 0) << api_->err();
        }
        if (out_fd_ >= 0) ::close(out_fd_);
    }
    api_run(const api_run&) = delete;
    api_run& operator=(const api_run&) = delete;

    ::testing::AssertionResult ready() {
        if (api_->started() && wait_for_output("HTTP server is listening", 30s)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << output() << api_->err();
    }
    // True once `needle` is in the server's output, within `timeout`.
    bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output().find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    std::string output() const {
        std::ifstream in(folder_.dir() + "/api.out");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    int port() const { return port_; }

  private:
    drovik_test::api_work_folder folder_;
    int port_;
    int out_fd_ = -1;
    std::unique_ptr<drovik_test::child_process> api_;
};

std::string request(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chat(const std::string& model, const std::string& content) {
    return request(
        "/v1/chat/completions",
        R"({"model":")" + model + R"(","messages":[{"role":"user","content":")" + content + R"("}]})");
}

// Replies of about 4 MB: the 400 quotes the unknown model's name, the stop route's 404 the chat id.
std::string quoting_model() { return chat(std::string(4 << 20, 'm'), "hi"); }
std::string quoting_chat_id() {
    return request("/v1/chat/completed", R"({"chat_id":")" + std::string(4 << 20, 'c') + R"("})");
}

// A client that asks for a large reply with a 536-byte MSS and a 4 KB receive buffer, then reads at most
// 4 KB every 180 ms (about 22 KB/s) from a thread of its own, or never reads.
class reply_holder {
  public:
    reply_holder(int port, const std::string& req, bool reads) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int mss = 536, rcvbuf = 4096;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss));
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        sent_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && send_all(req);
        if (sent_ && reads) thread_ = std::thread([this] { read_slowly(); });
    }
    ~reply_holder() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    reply_holder(const reply_holder&) = delete;
    reply_holder& operator=(const reply_holder&) = delete;

    bool sent() const { return sent_; }
    // True once the reply's first bytes came (read by a reader, waiting in the socket for the other).
    bool wait_first_bytes(std::chrono::milliseconds timeout) {
        if (!thread_.joinable()) {
            pollfd p{fd_, POLLIN, 0};
            char byte = 0;
            return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0 &&
                   ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;  // bytes, not the server's close
        }
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return received_ > 0 || ended_; }) && received_ > 0;
    }
    // Bytes read so far.
    size_t received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // True once more than `bytes` were read, within `timeout`.
    bool wait_received_past(size_t bytes, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return received_ > bytes || ended_; }) && received_ > bytes;
    }
    std::string first_line() {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_.substr(0, first_.find("\r\n"));
    }

  private:
    bool send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    void read_slowly() {
        char buf[4096];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
                std::lock_guard<std::mutex> lock(mutex_);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    ended_ = true;
                    cv_.notify_all();
                    return;
                }
                if (n > 0) {
                    if (first_.size() < 64) first_.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 64)));
                    received_ += static_cast<size_t>(n);
                    cv_.notify_all();
                }
            }
            std::unique_lock<std::mutex> lock(mutex_);
            if (cv_.wait_for(lock, 180ms, [this] { return stop_; })) return;
        }
    }

    int fd_ = -1;
    bool sent_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool ended_ = false;
    size_t received_ = 0;
    std::string first_;
    std::thread thread_;
};

// The honest clients, asked at once: a fresh connection's GET /health, a kept connection's next one and a
// small chat on a fresh connection.
struct honest_replies {
    std::optional<raw_response> fresh, kept, chat;
};

honest_replies ask_honest(int port, raw_conn& kept) {
    honest_replies out;
    auto ask = [](raw_conn& c, const std::string& req, std::optional<raw_response>& into) {
        if (c.send(req)) into = c.read_response(kHonestLimit);
    };
    const std::string health = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
    std::thread fresh([&] {
        raw_conn c(port);
        ask(c, health, out.fresh);
    });
    std::thread small([&] {
        raw_conn c(port);
        ask(c, chat("m1", "hi"), out.chat);
    });
    ask(kept, health, out.kept);
    fresh.join();
    small.join();
    return out;
}

// "200", or "no reply" when none came whole within the limit.
std::string outcome(const std::optional<raw_response>& r) {
    return r ? std::to_string(r->status) : "no reply";
}

enum reader_kind { READS_SLOWLY, NEVER_READS };

struct row {
    const char* name;
    std::string (*reply)();  // the request whose reply is held
    int holders;
    reader_kind kind;
    int long_chats;   // chats of minutes whose clients left before the holders came
    int held_status;  // the held reply's status
};

// One row on a fresh server: the long chats start and their clients leave, the holders' replies have
// begun, a kept connection has had its first answer; then the honest clients ask.
void run_row(const row& r) {
    api_run api;
    ASSERT_TRUE(api.ready());
    {
        // The library builds its static tables on its first request: ThreadSanitizer, which does not see
        // inside the library, would take first requests at once for a race on them.
        raw_conn first(api.port());
        ASSERT_TRUE(first.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
        ASSERT_TRUE(first.read_response(10s));
    }
    std::vector<std::unique_ptr<raw_conn>> long_chats;
    for (int i = 0; i < r.long_chats; ++i) {
        long_chats.push_back(std::make_unique<raw_conn>(api.port()));
        ASSERT_TRUE(long_chats.back()->send(chat("m1", std::string(1900, 'a'))));  // about 40 s of tokens
    }
    if (r.long_chats == 2) {
        // The second registered while the first runs: both are in their handlers, and a third chat is
        // refused (429) rather than queued behind them. Then their clients leave.
        ASSERT_TRUE(api.wait_for_output("current waiting = 1 (before add)", 60s)) << api.output();
    }
    long_chats.clear();
    std::vector<std::unique_ptr<reply_holder>> holders;
    for (int i = 0; i < r.holders; ++i) {
        holders.push_back(std::make_unique<reply_holder>(api.port(), r.reply(), r.kind == READS_SLOWLY));
        ASSERT_TRUE(holders.back()->sent());
    }
    for (auto& h : holders) ASSERT_TRUE(h->wait_first_bytes(30s)) << "a held reply never began";
    std::vector<size_t> before;
    for (auto& h : holders) before.push_back(h->received());
    // Its first answer just before the others ask: a connection idle for the idle limit is closed.
    raw_conn kept(api.port());
    ASSERT_TRUE(kept.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(kept.read_response(kHonestLimit)) << "a kept connection's first GET /health";

    const honest_replies got = ask_honest(api.port(), kept);
    EXPECT_EQ(outcome(got.fresh), "200") << "a fresh GET /health";
    EXPECT_EQ(outcome(got.kept), "200") << "a kept connection's next GET /health";
    EXPECT_THAT(outcome(got.chat), ::testing::AnyOf("200", "429")) << "a small chat";

    // The replies were still being taken slowly: the attack held while the others were served.
    for (size_t i = 0; r.kind == READS_SLOWLY && i < holders.size(); ++i) {
        EXPECT_TRUE(holders[i]->wait_received_past(before[i], 10s)) << "held reply " << i << " ended";
        EXPECT_THAT(holders[i]->first_line(),
                    ::testing::StartsWith("HTTP/1.1 " + std::to_string(r.held_status)));
    }
}

// Before: each held reply kept an HTTP worker in its write for as long as the client took bytes (or 5 s
// after it stopped), so three such clients, or two long chats and one, left nobody to answer anyone.
TEST(SlowReaders, HonestClientsAreAnsweredWhileLargeRepliesAreHeld) {
    const row rows[] = {
        {"three slow readers of a 400 quoting the model", quoting_model, 3, READS_SLOWLY, 0, 400},
        {"three slow readers of a 404 quoting the chat id", quoting_chat_id, 3, READS_SLOWLY, 0, 404},
        {"three clients that never read", quoting_model, 3, NEVER_READS, 0, 400},
        {"two long chats whose clients left and a slow reader", quoting_model, 1, READS_SLOWLY, 2, 400},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        run_row(r);
    }
}

}  // namespace
}  // namespace slow_readers_test
