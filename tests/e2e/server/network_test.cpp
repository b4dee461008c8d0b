// The server's end-to-end tests run in a network of their own (set up here for the whole program): the
// port a test chose for the server stays free until the server binds it, whatever connections the
// machine's other tests open meanwhile (their clients take ports from the same range).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/private_network.h"

namespace server_network_test {

const auto* const kPrivateNetwork =
    ::testing::AddGlobalTestEnvironment(new drovik_test::private_network_environment);

// Whether a child of this process may make a network of its own (root, and unshare allowed here).
bool can_make_network() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST(PrivateNetwork, TheServersRunInANetworkOfTheirOwn) {
    if (::geteuid() != 0 || !can_make_network()) GTEST_SKIP() << "needs root and unshare to make a network";
    struct stat machine {};
    struct stat ours {};
    ASSERT_EQ(::fstat(drovik_test::starting_network(), &machine), 0);
    ASSERT_EQ(::stat("/proc/self/ns/net", &ours), 0);
    EXPECT_NE(machine.st_ino, ours.st_ino);
}

}  // namespace server_network_test
