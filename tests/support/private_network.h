// Test helper: runs a test program in a network namespace of its own with loopback up, so that the ports
// its fakes and the programs it starts bind and reach are its own: no other process of the machine can
// take a port between a test's choice and its use, or answer on one. Needs root; the namespace is
// entered when the tests begin, before any test starts a thread (a namespace belongs to a thread, and
// threads and children started later inherit it).
//
//   static const auto* kNetwork =
//       ::testing::AddGlobalTestEnvironment(new drovik_test::private_network_environment);
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace drovik_test {

// A descriptor of the network namespace this process was in at its first call (the machine's, when the
// first call comes before private_network_environment's); -1 when it cannot be opened.
inline int starting_network() {
    static const int fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    return fd;
}

// Brings the loopback interface of the current network namespace up; false when it cannot.
inline bool loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    ::close(fd);
    return up;
}

// Moves the program into a network namespace of its own with loopback up when the tests begin. Without
// the right to make one (not root) the program stays in the machine's network; the tests that need the
// private one need root for their sandbox too and skip.
class private_network_environment : public ::testing::Environment {
  public:
    void SetUp() override {
        starting_network();
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return;
        ASSERT_TRUE(loopback_up()) << "no loopback in the private network: " << std::strerror(errno);
    }
};

}  // namespace drovik_test
