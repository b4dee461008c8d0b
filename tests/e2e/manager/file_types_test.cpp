// Files the built tarnel reads and replaces, found as something else: a device node (a stand-in made on a
// private tmpfs) behind a link or bind-mounted, a FIFO, a socket or a folder. Each is refused, left as it
// was, and no command waits on a FIFO.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/fake_auth_service.h"
#include "support/fake_rag_cms.h"
#include "support/make_zip.h"
#include "support/tarnel_sandbox.h"

namespace file_types_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kToken = "/opt/quorvi/vmx/tarnel/token.json.enc";
const std::string kRagRoot = "/opt/quorvi/app/zyn-rag/";
const std::string kRagList = kRagRoot + "rag_list.json";
const std::string kConfig = "/opt/quorvi/vmx/tarnel/configs/system.yaml";
const std::string kApiCfg = "/opt/quorvi/app/zyn-openai-api/api_cfg.json";
const std::string kNodes = "/opt/nodes";  // a tmpfs seen only inside the sandbox's namespace

// A sandbox with a login service, a content server holding the knowledge base "tesla" and the RAG package.
class FileTypes : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tarnel_test::sandbox::usable()) GTEST_SKIP() << "needs root and unshare";
        box_.write_config("auth:\n    address: " + auth_.url() + "/\nragCms:\n    address: " + cms_.url() +
                          "\nsystem:\n    quorviType: linux\n");
        box_.write_file(kRagRoot + "zyn-rag.sh", "#!/bin/sh\n", 0755);
        box_.write_file(kRagRoot + "embedding_model/bge-small-zh/config.json", "{}");
        cms_.add({"tesla", "zelmot/bge-small-zh", "2025-01-02 03:04:05"},
                 drovik_test::zipBytes(
                     {{"tesla.json", R"({"embedding_model": "zelmot/bge-small-zh"})", S_IFREG | 0644}}));
    }

    tarnel_test::run_options loginOptions() const {
        tarnel_test::run_options opts;
        opts.env = {{"TARNEL_ACCOUNT", "alice"}, {"TARNEL_PASSWORD", "pw"}};
        return opts;
    }

    drovik_test::FakeAuthService auth_;
    drovik_test::fake_rag_cms cms_;
    tarnel_test::sandbox box_;
};

// Type, mode and device numbers of a path inside the kept namespace, links not followed.
std::string describe(const tarnel_test::sandbox& box, const std::string& path) {
    return box.shell("stat -c '%F %a %t:%T' " + path).out;
}

// A login must not replace, narrow or write a character device, whether the token file is a link to it or
// the node is bind-mounted on the token file.
TEST_F(FileTypes, ALoginLeavesADeviceNodeAsItWas) {
    ASSERT_TRUE(box_.keep_namespace());
    ASSERT_EQ(box_.shell("mkdir -p " + kNodes + " && mount -t tmpfs -o mode=0755 tmpfs " + kNodes).code, 0);
    const std::string node = kNodes + "/node";
    struct Case {
        const char* name;
        std::string plant, remove;
    };
    const Case cases[] = {
        {"link", "ln -s " + node + " " + kToken, "rm " + kToken},
        {"bind mount", "touch " + kToken + " && mount --bind " + node + " " + kToken,
         "umount " + kToken + " && rm " + kToken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The numbers of the null device: an open succeeds, so nothing but the checks keeps it whole.
        auto made = box_.shell("mknod -m 0666 " + node + " c 1 3 && " + c.plant);
        ASSERT_EQ(made.code, 0) << made.err;
        ASSERT_EQ(describe(box_, node), "character special file 666 1:3\n");

        auto r = box_.run({"login", "tarnel-cms"}, loginOptions());
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(": not a regular file (character device)")) << r.err;
        EXPECT_EQ(describe(box_, node), "character special file 666 1:3\n");
        EXPECT_EQ(box_.shell("ls -A " + kNodes).out, "node\n") << "a temporary file was left";
        ASSERT_EQ(box_.shell(c.remove + " && rm " + node).code, 0);
    }
}

// What stands in a file's place, made by the test; `describe` must read the same after the run.
struct Planted {
    const char* name;
    void (*plant)(const fs::path& at);
};

void makeFifo(const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }

void makeFifoBehindLink(const fs::path& at) {
    fs::path fifo = at.parent_path() / "elsewhere.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::create_symlink(fifo, at);
}

void makeSocket(const fs::path& at) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(at.string().size(), sizeof addr.sun_path);
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", at.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the socket file stays
}

void makeFolder(const fs::path& at) {
    fs::create_directory(at);
    std::ofstream(at / "keep.txt") << "mine";
}

const Planted kPlanted[] = {
    {"FIFO", makeFifo},
    {"link to a FIFO", makeFifoBehindLink},
    {"socket", makeSocket},
    {"folder", makeFolder},
};

// Type, mode, link target and entries of what stands at `at` (links not followed).
std::string describeHost(const fs::path& at) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return "missing";
    std::string text = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode))
        text += " -> " + fs::read_symlink(at).string() + " " + describeHost(fs::canonical(at));
    if (S_ISDIR(st.st_mode))
        for (const auto& e : fs::directory_iterator(at)) text += " " + e.path().filename().string();
    return text;
}

// Each run gets a namespace of its own, so a run that blocks is the process the deadline kills.
TEST_F(FileTypes, NoCommandWaitsOnAFifoOrTakesAnotherKindOfFile) {
    struct Target {
        std::string fixed;
        std::vector<std::string> args;
        std::string error;  // what stderr holds
    };
    const Target targets[] = {
        {kRagList, {"pull", "rag", "tesla"}, "failed to read rag list file"},
        {kToken, {"login", "tarnel-cms"}, "failed to read token"},
        {kConfig, {"list", "rag"}, "read config file " + kConfig},
        {kApiCfg, {"list", "api"}, kApiCfg},
    };
    const std::string config = drovik_test::readAll(box_.host_path(kConfig));
    for (const auto& t : targets) {
        for (const auto& p : kPlanted) {
            SCOPED_TRACE(t.fixed + " as a " + p.name);
            const fs::path at = box_.host_path(t.fixed);
            fs::create_directories(at.parent_path());
            fs::remove(at);
            p.plant(at);
            const std::string before = describeHost(at);

            tarnel_test::run_options opts = loginOptions();
            opts.deadline = std::chrono::seconds(30);
            auto r = box_.run(t.args, opts);
            EXPECT_EQ(r.code, 1) << "-1: still waiting at the deadline\n" << r.out << r.err;
            EXPECT_THAT(r.err, HasSubstr(t.error)) << r.err;
            EXPECT_EQ(describeHost(at), before);

            fs::remove_all(at);
            fs::remove(at.parent_path() / "elsewhere.fifo");
            if (t.fixed == kConfig) box_.write_config(config);
        }
    }
}

}  // namespace file_types_test
