// Spool files: a body in memory up to the connection's buffer and on disk past it, to the byte; a reply
// channel that never waits, spools what the socket does not take, ends a stream its client does not
// read, and gives every spooled byte back.
#include "svr/http_spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zelmot::drovik::http_spool_test {
namespace {

constexpr size_t kBuffer = 16 * 1024;

const std::string& refused() {
    static const std::string text = "refused";
    return text;
}

std::string pattern(size_t n, size_t from = 0) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (from + i) % 23);
    return out;
}

class HttpSpool : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.open(tmp_.path() + "/spool")); }
    drovik_test::TempDir tmp_;
    spool_dir dir_;
};

TEST_F(HttpSpool, ABodyStaysInMemoryUpToTheBufferAndIsSpooledWholePastIt) {
    struct row {
        const char* name;
        std::vector<size_t> pieces;
        uint64_t on_disk;
    } rows[] = {
        {"one byte", {1}, 0},
        {"exactly the buffer", {kBuffer}, 0},
        {"one byte more", {kBuffer + 1}, kBuffer + 1},
        {"the buffer, then one byte", {kBuffer, 1}, kBuffer + 1},
        {"pieces across the edge", {10000, 6000, 500, 70000}, 86500},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        body_bytes body(kBuffer);
        std::string all;
        for (const size_t n : r.pieces) {
            const std::string piece = pattern(n, all.size());
            const uint64_t expected_growth = body.on_disk() > 0         ? n
                                             : all.size() + n > kBuffer ? all.size() + n
                                                                        : 0;
            EXPECT_EQ(body.disk_growth(n), expected_growth);
            ASSERT_TRUE(body.append(piece.data(), piece.size(), dir_));
            all += piece;
        }
        EXPECT_EQ(body.size(), all.size());
        EXPECT_EQ(body.on_disk(), r.on_disk);
        std::string back(all.size(), '\0');
        size_t got = 0;
        while (got < back.size()) {
            const ssize_t n = body.read_at(got, back.data() + got, 4096);
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
        EXPECT_EQ(back, all);
        EXPECT_EQ(body.read_at(all.size(), back.data(), 1), 0);
        body.clear();
        EXPECT_EQ(body.size(), 0u);
        EXPECT_EQ(body.on_disk(), 0u);
    }
}

// Counts what the channel takes from the spool, within a bound, and whether it told the loop.
class test_ledger : public reply_ledger {
  public:
    explicit test_ledger(uint64_t bound) : bound_(bound) {}
    bool take_spool(uint64_t, uint64_t n) override {
        if (held + n > bound_) return false;
        held += n;
        return true;
    }
    void give_back_spool(uint64_t, uint64_t n) override { held -= n; }
    void bytes_waiting(uint64_t) override { ++told; }
    uint64_t held = 0;
    int told = 0;

  private:
    uint64_t bound_;
};

// A connected pair: the channel writes on `server`; `client` reads when the test says so.
class socket_pair {
  public:
    socket_pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            server = fds[0];
            client = fds[1];
            ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
        }
    }
    ~socket_pair() {
        ::close(server);
        ::close(client);
    }
    // Fills the server's side until it takes nothing more; what it took.
    size_t fill() {
        const std::string block(4096, 'f');
        size_t sent = 0;
        for (;;) {
            const ssize_t n = ::send(server, block.data(), block.size(), MSG_DONTWAIT);
            if (n <= 0) return sent;
            sent += static_cast<size_t>(n);
        }
    }
    // Everything the client can read now.
    std::string drain() {
        std::string out;
        char tmp[65536];
        ssize_t n;
        while ((n = ::recv(client, tmp, sizeof(tmp), 0)) > 0) out.append(tmp, static_cast<size_t>(n));
        return out;
    }
    int server = -1;
    int client = -1;
};

TEST_F(HttpSpool, WhatTheSocketTakesGoesAtOnceAndTheRestWaitsInMemoryThenOnDisk) {
    socket_pair pair;
    test_ledger ledger(1u << 30);
    reply_channel out(7, pair.server, {kBuffer, 1u << 20}, dir_, ledger);
    ASSERT_TRUE(out.write("head", 4, refused));
    EXPECT_EQ(pair.drain(), "head");  // sent by the writer itself
    EXPECT_EQ(ledger.told, 0);

    const size_t filler = pair.fill();
    const std::string reply = pattern(200000);
    ASSERT_TRUE(out.write(reply.data(), kBuffer, refused));  // waits in memory, up to its size
    EXPECT_EQ(ledger.held, 0u);
    EXPECT_EQ(ledger.told, 1);
    ASSERT_TRUE(out.write(reply.data() + kBuffer, 1, refused));  // one byte more goes to disk
    EXPECT_EQ(ledger.held, 1u);
    ASSERT_TRUE(out.write(reply.data() + kBuffer + 1, reply.size() - kBuffer - 1, refused));
    EXPECT_EQ(ledger.held, reply.size() - kBuffer);
    EXPECT_EQ(ledger.told, 1);  // the loop knows already

    std::string got;
    for (int i = 0; i < 10000 && got.size() < filler + reply.size(); ++i) {
        const auto p = out.send();
        ASSERT_FALSE(p.broken);
        got += pair.drain();
    }
    EXPECT_EQ(got.substr(filler), reply);
    EXPECT_EQ(ledger.held, 0u);  // given back once sent
    EXPECT_EQ(out.sent(), 4 + reply.size());
}

TEST_F(HttpSpool, AStreamItsClientDoesNotReadEndsPastTheUnsentBound) {
    socket_pair pair;
    test_ledger ledger(1u << 30);
    const size_t unsent_bound = 64 * 1024;
    reply_channel out(7, pair.server, {kBuffer, unsent_bound}, dir_, ledger);
    pair.fill();
    const std::string chunk = pattern(1000);
    size_t accepted = 0;
    while (out.write(chunk.data(), chunk.size(), refused)) accepted += chunk.size();
    // A write is refused once more than the bound waits, never before.
    EXPECT_GT(accepted, unsent_bound);
    EXPECT_LE(accepted, unsent_bound + chunk.size());
    EXPECT_FALSE(out.open());
    EXPECT_FALSE(out.write("x", 1, refused));
    EXPECT_TRUE(out.send().broken);  // the connection ends as if its client had gone
    out.close();
    EXPECT_EQ(ledger.held, 0u);
}

TEST_F(HttpSpool, AReplyPastTheSpoolBoundIsRefusedWhileNothingOfItWentOut) {
    struct row {
        const char* name;
        bool first_byte_went_out;
    } rows[] = {{"nothing went out: the refusal instead", false},
                {"part went out: the connection ends", true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        socket_pair pair;
        test_ledger ledger(50000);
        reply_channel out(7, pair.server, {kBuffer, 1u << 20}, dir_, ledger);
        if (r.first_byte_went_out) {
            ASSERT_TRUE(out.write("head", 4, refused));
        }
        const size_t filler = pair.fill();
        const std::string reply = pattern(100000);
        EXPECT_FALSE(out.write(reply.data(), reply.size(), refused));
        EXPECT_EQ(ledger.held, 0u);
        std::string got;
        reply_channel::progress p;
        for (int i = 0; i < 10000; ++i) {
            p = out.send();
            got += pair.drain();
            if (p.broken || !p.waiting) break;
        }
        if (r.first_byte_went_out) {
            EXPECT_TRUE(p.broken);
        } else {
            EXPECT_FALSE(p.broken);
            EXPECT_EQ(got.substr(filler), refused());
        }
    }
}

TEST_F(HttpSpool, ClosingGivesEveryByteBackAndFailsTheWriter) {
    socket_pair pair;
    test_ledger ledger(1u << 30);
    {
        reply_channel out(7, pair.server, {kBuffer, 1u << 20}, dir_, ledger);
        pair.fill();
        const std::string reply = pattern(100000);
        ASSERT_TRUE(out.write(reply.data(), reply.size(), refused));
        EXPECT_GT(ledger.held, 0u);
        out.close();
        EXPECT_EQ(ledger.held, 0u);
        EXPECT_FALSE(out.write("x", 1, refused));
        out.restart();  // the next reply of a connection that goes on
        ASSERT_TRUE(out.write(reply.data(), reply.size(), refused));
    }
    EXPECT_EQ(ledger.held, 0u);  // and a channel destroyed while bytes wait
}

}  // namespace
}  // namespace zelmot::drovik::http_spool_test
