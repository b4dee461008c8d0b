// Host helpers at their fixed device paths: a child process in a private mount namespace puts fixture
// files at /etc/opt/quorvi and /sys/devices/soc0 and asks the helpers with their default paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "internal/platform/platform.h"
#include "support/rarevi_fixture.h"

namespace host_test {

namespace {

constexpr int kSkip = 77;

struct Fixture {
    std::string rarevi;   // empty: no file
    std::string ptfJson;  // empty: no file
    std::string machine;  // empty: no file
};

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// Runs `probe` in a child whose view of /etc/opt and /sys/devices holds only `fx`; returns what it
// wrote, or nullopt when the namespace cannot be made here.
std::optional<std::string> probeInNamespace(const Fixture& fx, const std::function<std::string()>& probe) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/etc/opt", "tmpfs", 0, nullptr) != 0 ||
            ::mount("none", "/sys/devices", "tmpfs", 0, nullptr) != 0)
            ::_exit(kSkip);
        ::mkdir("/etc/opt/quorvi", 0755);
        ::mkdir("/sys/devices/soc0", 0755);
        if ((!fx.rarevi.empty() && !writeFile("/etc/opt/quorvi/rarevi", fx.rarevi)) ||
            (!fx.ptfJson.empty() && !writeFile("/etc/opt/quorvi/ptf.json", fx.ptfJson)) ||
            (!fx.machine.empty() && !writeFile("/sys/devices/soc0/machine", fx.machine)))
            ::_exit(2);
        std::string result = probe();
        ssize_t n = ::write(fds[1], result.data(), result.size());
        ::_exit(n == static_cast<ssize_t>(result.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSkip) return std::nullopt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return out;
}

std::string describe() {
    auto soc = platform::getSocType("");
    return platform::getQuorviTypeByFile() + "|" + (soc.Ok() ? *soc : soc.Err().Message()) + "|" +
           platform::GetSocMachine();
}

TEST(HostAtFixedPaths, DeviceDescriptionAndMachine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    struct Case {
        const char* name;
        Fixture fx;
        std::string want;
    };
    const Case cases[] = {
        {"Linux board",
         {drovik_test::encipherRarevi(drovik_test::socRecord("QCS6490", "SM8550", "enterprise")), "",
          "SM8550\n"},
         "linux|8550|SM8550"},
        {"Android device",
         {drovik_test::encipherRarevi(drovik_test::socRecord("x", "y", "phone")),
          drovik_test::socRecord("QCS6490", "", ""), ""},
         "android|6490|"},
        {"bare device", {"", "", ""}, "|Soc not exists.|"},
    };
    for (const auto& c : cases) {
        auto got = probeInNamespace(c.fx, describe);
        if (!got) GTEST_SKIP() << "mount namespaces are not available here";
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

}  // namespace

}  // namespace host_test
