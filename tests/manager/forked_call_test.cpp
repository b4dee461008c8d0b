// The forked-call helper: what the child writes and how it ends reach the parent, and so do its failures.
#include "support/forked_call.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace forked_call_test {
namespace {

TEST(ForkedCall, GivesTheChildsOutputAndExitStatus) {
    auto r = drovik_test::forked_call([] {
        std::printf("out");
        std::fprintf(stderr, "err");
        std::exit(3);
    });
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
}

// The failures that `body` reports, seen from a plain child of its own: a fake reporter in this process
// would catch them before the helper's relay in the grandchild could.
std::vector<std::string> failures_of(const std::function<void()>& body) {
    struct recorder : ::testing::EmptyTestEventListener {
        explicit recorder(int fd) : fd(fd), pid(::getpid()) {}
        void OnTestPartResult(const ::testing::TestPartResult& result) override {
            if (!result.failed() || ::getpid() != pid) return;  // the helper's own child inherits this
            std::string line = std::string(result.file_name() ? result.file_name() : "") + ":" +
                               std::to_string(result.line_number()) + " " + result.message() + '\0';
            if (::write(fd, line.data(), line.size()) < 0) _exit(3);
        }
        int fd;
        pid_t pid;
    };
    int fds[2];
    if (::pipe(fds) != 0) return {"no pipe"};
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::testing::UnitTest::GetInstance()->listeners().Append(new recorder(fds[1]));
        body();
        _exit(0);
    }
    ::close(fds[1]);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    std::vector<std::string> out;
    for (size_t at = 0, end; (end = all.find('\0', at)) != std::string::npos; at = end + 1)
        out.push_back(all.substr(at, end - at));
    return out;
}

// Each kind of assertion that fails in the child fails the calling test, at the assertion's own line.
TEST(ForkedCall, AFailedAssertionInTheChildFailsTheCallingTest) {
    using ::testing::ElementsAre;
    using ::testing::HasSubstr;
    const std::string here = std::string(__FILE__) + ":" + std::to_string(__LINE__ + 1) + " ";
    EXPECT_THAT(failures_of([] { drovik_test::forked_call([] { EXPECT_EQ(1, 2) << "expect-marker"; }); }),
                ElementsAre(AllOf(HasSubstr(here), HasSubstr("expect-marker"))));
    EXPECT_THAT(failures_of([] {
                    drovik_test::forked_call([] {
                        ASSERT_TRUE(false) << "assert-marker";
                        ADD_FAILURE() << "never reached";
                    });
                }),
                ElementsAre(HasSubstr("assert-marker")));
    EXPECT_THAT(failures_of([] {
                    drovik_test::forked_call([] {
                        ADD_FAILURE() << "first";
                        ADD_FAILURE() << "before-exit";
                        std::exit(0);
                    });
                }),
                ElementsAre(HasSubstr("first"), HasSubstr("before-exit")));
}

TEST(ForkedCall, APassingChildAddsNoFailure) {
    EXPECT_THAT(failures_of([] {
                    auto r = drovik_test::forked_call([] { EXPECT_EQ(1, 1); });
                    EXPECT_EQ(r.code, 0);
                }),
                ::testing::IsEmpty());
}

}  // namespace
}  // namespace forked_call_test
