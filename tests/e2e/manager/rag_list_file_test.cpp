// The knowledge-base list rag_list.json under pressure, by the built tarnel against a loopback content
// server: a pull that meets a full disk leaves the old list whole, and pulls run at once keep every entry.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/fake_rag_cms.h"
#include "support/make_zip.h"
#include "support/paths.h"
#include "support/tarnel_sandbox.h"

namespace rag_list_file_test {

using nlohmann::json;
using ::testing::HasSubstr;

const std::string kRoot = "/opt/quorvi/app/zyn-rag/";
const std::string kList = kRoot + "rag_list.json";

// A list of `count` entries whose names are padded so that its text is as long as it can be without
// passing `limit` bytes.
std::string paddedList(int count, size_t limit) {
    auto text = [&](size_t pad) {
        json list = json::array();
        for (int i = 0; i < count; ++i)
            list.push_back({{"name", "kb-" + std::to_string(i) + "-" + std::string(pad, 'x')},
                            {"embedding_model", "zelmot/bge-small-zh"},
                            {"create_time", "2025-01-02 03:04:05"}});
        return list.dump(2) + "\n";
    };
    size_t pad = 0;
    while (text(pad + 1).size() <= limit) ++pad;
    return text(pad);
}

class RagListFile : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tarnel_test::sandbox::usable()) GTEST_SKIP() << "needs root and unshare";
        ASSERT_TRUE(box_.keep_namespace());
        box_.use_rag_cms(cms_.url());
        box_.write_file(kRoot + "embedding_model/bge-small-zh/config.json", "{}");
        for (const std::string name : {"tesla", "volvo", "skoda", "dacia", "seat", "mini"})
            cms_.add({name, "zelmot/bge-small-zh", "2025-01-02 03:04:05"},
                     drovik_test::zipBytes({{name + ".json", R"({"embedding_model": "zelmot/bge-small-zh"})",
                                             S_IFREG | 0644}}));
    }

    drovik_test::fake_rag_cms cms_;
    tarnel_test::sandbox box_;
};

TEST_F(RagListFile, AFullDiskLeavesTheOldListWhole) {
    // 36 entries in just under two pages; the pulled entry needs a third, and the archive takes the last
    // free page of a small file system.
    const std::string old = paddedList(36, 8192 - 60);
    box_.write_file("/opt/old_list.json", old);
    auto m = box_.shell("set -e\nD=" + kRoot +
                        "\nmkdir -p /opt/keep && cp -a \"$D\". /opt/keep/\n"
                        "mount -t tmpfs -o size=64k tmpfs \"$D\"\ncp -a /opt/keep/. \"$D\"\n"
                        "cp /opt/old_list.json \"$D/rag_list.json\"\n"
                        "dd if=/dev/zero of=\"$D/fill\" bs=4096 2>/dev/null || true\n"
                        "truncate -s -4096 \"$D/fill\"\n");
    ASSERT_EQ(m.code, 0) << m.err;

    auto r = box_.run({"pull", "rag", "tesla"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("failed to write rag model list to file"));
    EXPECT_THAT(r.err, HasSubstr("no space left on device"));
    const std::string kept = box_.shell("cat " + kList).out;
    EXPECT_TRUE(kept == old) << "the list changed; " << kept.size() << " bytes now";
    EXPECT_EQ(box_.shell("ls -A " + kRoot).out,
              "embedding_model\nfill\nrag_list.json\nrag_model\nzyn-rag.sh\n")
        << "temporary file left";

    ASSERT_EQ(box_.shell("rm " + kRoot + "fill").code, 0);
    r = box_.run({"pull", "rag", "tesla"});
    EXPECT_EQ(r.code, 0) << r.err;
    const json list = json::parse(box_.shell("cat " + kList).out);
    ASSERT_EQ(list.size(), 37u);
    EXPECT_EQ(list[36]["name"], "tesla");
}

TEST_F(RagListFile, PullsAtOnceKeepEveryEntry) {
    const std::vector<std::string> names = {"tesla", "volvo", "skoda", "dacia", "seat", "mini"};
    std::vector<std::unique_ptr<drovik_test::child_process>> runs;
    for (const auto& name : names) runs.push_back(box_.start({"pull", "rag", name}, {}));
    for (auto& run : runs) EXPECT_EQ(run->wait_exit(std::chrono::seconds(60)), 0) << run->err();
    std::vector<std::string> listed;
    for (const auto& entry : json::parse(drovik_test::readAll(box_.host_path(kList))))
        listed.push_back(entry["name"]);
    EXPECT_THAT(listed, ::testing::UnorderedElementsAreArray(names));
}

// A list kept elsewhere through a link whose target is not there yet: the link stays, the target is
// written, and the pull waits for the lock on the target's folder, as for a link that resolves.
TEST_F(RagListFile, ADanglingLinkIsWrittenAtItsTargetUnderItsFoldersLock) {
    const std::string target = "/opt/lists/rag_list.json";
    std::filesystem::create_directories(box_.host_path("/opt/lists"));
    std::filesystem::create_symlink(target, box_.host_path(kList));

    int dir = ::open(box_.host_path("/opt/lists").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(::flock(dir, LOCK_EX), 0);
    auto run = box_.start({"pull", "rag", "tesla"}, {});
    auto downloaded = [&] {
        for (const auto& r : cms_.requests())
            if (r.path == "/api/v1/rag/download") return true;
        return false;
    };
    for (int i = 0; i < 600 && !downloaded() && run->running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 30 && run->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(run->running()) << "the list was written without the target folder's lock";
    ::close(dir);

    EXPECT_EQ(run->wait_exit(std::chrono::seconds(60)), 0) << run->err();
    EXPECT_TRUE(std::filesystem::is_symlink(box_.host_path(kList)));
    EXPECT_EQ(std::filesystem::read_symlink(box_.host_path(kList)), target);
    const json list = json::parse(drovik_test::readAll(box_.host_path(target)));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "tesla");
}

}  // namespace rag_list_file_test
