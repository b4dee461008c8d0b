// Test helper: moves the calling process, a forked child, into a network namespace of its own, where
// nothing listens and even loopback is down, so that what a probe of a fixed port (80 for an empty port)
// reaches does not depend on what this machine runs. Root may do so directly; other users through a
// user namespace of their own that maps their ids to themselves.
//
//   auto r = drovik_test::forked_call([&] {
//       if (!drovik_test::enter_empty_network()) std::_Exit(drovik_test::kNoNetworkNamespace);
//       service.Status();
//   });
//   if (r.code == drovik_test::kNoNetworkNamespace) GTEST_SKIP() << "no network namespace here";
#pragma once

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace drovik_test {

// Exit status of a forked child that could not make its network namespace.
inline constexpr int kNoNetworkNamespace = 77;

// True when the process now has a network namespace of its own. The process must be single-threaded
// unless it is root.
inline bool enter_empty_network() {
    if (::unshare(CLONE_NEWNET) == 0) return true;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    const auto write = [](const char* path, const std::string& text) {
        std::ofstream out(path);
        out << text;
        out.flush();
        return static_cast<bool>(out);
    };
    return write("/proc/self/setgroups", "deny") &&
           write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
           write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

}  // namespace drovik_test
