// The manager's end-to-end tests run in a network of their own (set up here for the whole program): a
// loopback port that another process of the machine holds is free in it, so the server and the fakes a
// test starts get the ports it chose.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/private_network.h"
#include "support/tarnel_sandbox.h"

namespace network_test {

// Every test of this program, the sandboxes it runs tarnel in and the fakes they talk to.
const auto* const kPrivateNetwork =
    ::testing::AddGlobalTestEnvironment(new drovik_test::private_network_environment);

// A TCP socket bound to 127.0.0.1:`port` (0: any), listening; -1 when that fails.
int listenOnLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0)
        return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

TEST(PrivateNetwork, APortTheMachineHoldsIsFreeHere) {
    if (!tarnel_test::sandbox::usable()) GTEST_SKIP() << "needs root and unshare";
    ASSERT_GE(drovik_test::starting_network(), 0);
    // A child back in the machine's network takes a loopback port, says which, and holds it until told.
    int told[2], hold[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(told[0]);
        ::close(hold[1]);
        uint16_t port = 0;
        if (::setns(drovik_test::starting_network(), CLONE_NEWNET) == 0) {
            const int fd = listenOnLoopback(0);
            sockaddr_in addr{};
            socklen_t len = sizeof addr;
            if (fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
                port = ntohs(addr.sin_port);
        }
        char c;
        if (::write(told[1], &port, sizeof port) == sizeof port) (void)!::read(hold[0], &c, 1);
        ::_exit(0);
    }
    ::close(told[1]);
    ::close(hold[0]);
    uint16_t port = 0;
    EXPECT_EQ(::read(told[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(told[0]);
    ASSERT_GT(port, 0);

    const int here = listenOnLoopback(port);
    EXPECT_GE(here, 0) << "port " << port << " of the machine is taken here too: " << std::strerror(errno);
    if (here >= 0) ::close(here);

    ::close(hold[1]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace network_test
