// Knowledge-base pulls that do not finish, by the built tarnel against a loopback content server: a signal
// during the embedding-model download, an archive refused midway, a disk that fills during extraction.
// None may leave a folder that a later pull takes for a whole one, or mixes with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fake_rag_cms.h"
#include "support/make_zip.h"
#include "support/paths.h"
#include "support/rag_tools.h"
#include "support/tarnel_sandbox.h"
#include "support/temp_dir.h"

namespace rag_interruptions_test {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const std::string kRoot = "/opt/quorvi/app/zyn-rag/";
const std::string kKb = kRoot + "rag_model/tesla/";
const std::string kEmbedding = kRoot + "embedding_model/";
const std::string kTeslaJson = R"({"embedding_model": "zelmot/bge-small-zh"})";

class RagInterruptions : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tarnel_test::sandbox::usable()) GTEST_SKIP() << "needs root and unshare";
        ASSERT_TRUE(box_.keep_namespace());
        box_.use_rag_cms(cms_.url());
        offer({{"tesla.json", kTeslaJson, S_IFREG | 0644}, {"docs/old.txt", "old", S_IFREG | 0644}});
    }

    void offer(const std::vector<drovik_test::ZipEntry>& entries) {
        cms_.add({"tesla", "zelmot/bge-small-zh", "2025-01-02 03:04:05"}, drovik_test::zipBytes(entries));
    }
    tarnel_test::run_options options(std::map<std::string, std::string> env = {}) {
        tarnel_test::run_options opts;
        opts.env = std::move(env);
        opts.env["PATH"] = tools_.path();
        opts.deadline = std::chrono::seconds(120);
        return opts;
    }
    tarnel_test::run_result pull() { return box_.run({"pull", "rag", "tesla"}, options()); }
    // The names in a folder of the sandbox, sorted, one a line.
    std::string names(const std::string& fixed) { return box_.shell("ls -A " + fixed + " 2>/dev/null").out; }
    // True once the process `pid` of the sandbox has ended (an unreaped zombie has).
    bool goneInBox(int pid) {
        const std::string alive = "s=$(cat /proc/" + std::to_string(pid) +
                                  "/stat 2>/dev/null) || exit 1\ncase \"$s\" in *') Z '*) exit 1 ;; esac\n";
        for (int i = 0; i < 200; ++i) {
            if (box_.shell(alive).code != 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    drovik_test::TempDir dir_;
    drovik_test::rag_tools tools_{dir_.path()};
    drovik_test::fake_rag_cms cms_;
    tarnel_test::sandbox box_;
};

// tarnel as the sandbox starts it: the one child of nsenter; 0 while there is none.
pid_t tarnelOf(const drovik_test::child_process& nsenter) {
    const std::string id = std::to_string(nsenter.pid());
    std::ifstream children("/proc/" + id + "/task/" + id + "/children");
    pid_t pid = 0;
    children >> pid;
    return pid;
}

// Signals at the embedding download, while its folder is 40 folders deep: sent to tarnel, or to its
// process group as a terminal's Ctrl-C, Ctrl-\ and hangup are (the download's keeper is in that group).
TEST_F(RagInterruptions, AnInterruptedEmbeddingDownloadIsDownloadedAgainByTheNextPull) {
    const std::string pids = dir_ / "hang.pids";
    struct Case {
        int sig;
        bool group;
    };
    const Case cases[] = {{SIGINT, false},  {SIGTERM, false}, {SIGHUP, false},
                          {SIGQUIT, false}, {SIGPIPE, false}, {SIGKILL, false},
                          {SIGINT, true},   {SIGQUIT, true},  {SIGHUP, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.group ? " to the group" : ""));
        for (const char* file : {"", ".term", ".helper"}) fs::remove(pids + file);
        tarnel_test::output_pipe head;
        auto opts = options({{"FAKE_DOWNLOAD_HANG", pids}, {"FAKE_DOWNLOAD_DEPTH", "40"}});
        opts.own_group = true;
        if (c.sig == SIGPIPE) opts.stdout_fd = head.fd();
        auto run = box_.start({"pull", "rag", "tesla"}, opts);
        int child = 0, helper = 0;
        for (int i = 0; i < 1200 && child == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream(pids) >> child >> helper;
        }
        ASSERT_GT(child, 0) << run->out() << run->err();
        pid_t tarnel = tarnelOf(*run);
        ASSERT_GT(tarnel, 0);
        if (c.sig == SIGPIPE)
            head.close_reader();  // the download's next line meets it
        else
            ::kill(c.group ? -tarnel : tarnel, c.sig);
        EXPECT_EQ(run->wait_exit(std::chrono::seconds(30)), 128 + c.sig);
        // Every way ends the download's whole tree, the helper that only SIGKILL ends included.
        EXPECT_TRUE(goneInBox(child));
        EXPECT_TRUE(goneInBox(helper));
        EXPECT_THAT(names(kEmbedding), Not(HasSubstr("bge-small-zh\n")));
        // A signal the run handles ends the download before it removes the download's folder, and
        // takes that folder with it; after SIGKILL the next pull does.
        if (c.sig != SIGKILL) {
            EXPECT_EQ(drovik_test::readAll(pids + ".term"), "present\n");
            EXPECT_EQ(names(kEmbedding), "");
        }
    }
    auto r = pull();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("EmbeddingModel not exists, start download embeddingModel.\n"
                                 "downloaded zelmot/bge-small-zh\n"));
    // What the interrupted downloads left is gone with the next one.
    EXPECT_EQ(names(kEmbedding), "bge-small-zh\n");
    EXPECT_EQ(box_.shell("cat " + kEmbedding + "bge-small-zh/config.json").out,
              "{\"model\": \"zelmot/bge-small-zh\"}\n");

    // A folder that exists counts as present, however it came.
    r = pull();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("start download")));
}

// A staging folder the signal cannot remove whole (a mount inside it) keeps its mark, so the next pull
// still knows it for one of its own and removes it.
TEST_F(RagInterruptions, AnInterruptedRemovalLeavesAFolderTheNextPullRemoves) {
    const std::string pids = dir_ / "hang.pids";
    auto run = box_.start({"pull", "rag", "tesla"}, options({{"FAKE_DOWNLOAD_HANG", pids}}));
    int child = 0;
    for (int i = 0; i < 1200 && child == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream(pids) >> child;
    }
    ASSERT_GT(child, 0) << run->out() << run->err();
    const std::string staging = box_.shell("echo " + kEmbedding + "..partial-*").out;
    ASSERT_THAT(staging, Not(HasSubstr("*")));
    const std::string mounted = staging.substr(0, staging.size() - 1) + "/new/busy";
    auto m = box_.shell("mkdir " + mounted + " && mount -t tmpfs tmpfs " + mounted);
    ASSERT_EQ(m.code, 0) << m.err;
    pid_t tarnel = tarnelOf(*run);
    ASSERT_GT(tarnel, 0);
    ::kill(tarnel, SIGINT);
    EXPECT_EQ(run->wait_exit(std::chrono::seconds(30)), 128 + SIGINT);
    EXPECT_THAT(names(kEmbedding), HasSubstr("..partial-"));
    // Wherever the removal left the mount, the mark stayed beside it.
    m = box_.shell("set -e\nfor d in " + kEmbedding +
                   "..partial-*; do test -f \"$d/.tarnel-staging\"; done\n" +
                   "umount $(awk '$2 ~ /partial/ {print $2}' /proc/mounts)\n");
    EXPECT_EQ(m.code, 0) << m.err;

    auto r = pull();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names(kEmbedding), "bge-small-zh\n");
}

TEST_F(RagInterruptions, AClosedOutputEndsThePullWithoutLeavingItsArchive) {
    // As `tarnel pull rag tesla | head -c 0`: the first progress line meets the closed pipe while the
    // archive is being saved in the run's private folder.
    for (int round = 0; round < 3; ++round) {
        tarnel_test::output_pipe head;
        head.close_reader();
        auto opts = options();
        opts.stdout_fd = head.fd();
        EXPECT_EQ(box_.run({"pull", "rag", "tesla"}, opts).code, 128 + SIGPIPE);
    }
    EXPECT_THAT(names(box_.root().string() + "/tmp"), Not(HasSubstr("tarnel-")));
    EXPECT_EQ(names(kRoot + "rag_model"), "");
    // The next pull is whole.
    ASSERT_EQ(pull().code, 0);
    EXPECT_EQ(names(kKb), "docs\ntesla.json\n");
}

TEST_F(RagInterruptions, AFailedExtractionLeavesTheKnowledgeBaseAsItWas) {
    ASSERT_EQ(pull().code, 0);
    ASSERT_EQ(box_.shell("cat " + kKb + "docs/old.txt").out, "old");

    // A new archive replaces the folder whole: nothing of the old one stays mixed in.
    offer({{"tesla.json", kTeslaJson, S_IFREG | 0644}, {"docs/new.txt", "new", S_IFREG | 0644}});
    ASSERT_EQ(pull().code, 0);
    EXPECT_EQ(names(kKb + "docs"), "new.txt\n");
    EXPECT_EQ(names(kRoot + "rag_model"), "tesla\n");

    // Refused midway: the entries before the bad one never reach the knowledge base.
    offer({{"tesla.json", "{}", S_IFREG | 0644},
           {"early.bin", "early", S_IFREG | 0644},
           {"../escape", "x", S_IFREG | 0644}});
    auto r = pull();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: failed to unzip rag model: illegal file path in zip: ../escape\n");
    EXPECT_EQ(names(kKb), "docs\ntesla.json\n");
    EXPECT_EQ(box_.shell("cat " + kKb + "tesla.json").out, kTeslaJson);
    EXPECT_EQ(names(kRoot + "rag_model"), "tesla\n");

    // A disk that fills during extraction: eight 8 MiB entries on 20 MiB.
    auto m =
        box_.shell("set -e\nD=" + kRoot + "rag_model\nmkdir -p /opt/keep && cp -a \"$D\"/. /opt/keep/\n" +
                   "mount -t tmpfs -o size=20m tmpfs \"$D\"\ncp -a /opt/keep/. \"$D\"\n");
    ASSERT_EQ(m.code, 0) << m.err;
    std::vector<drovik_test::ZipEntry> large = {{"tesla.json", "{}", S_IFREG | 0644}};
    for (int i = 0; i < 8; ++i)
        large.push_back({"part" + std::to_string(i) + ".bin", std::string(8 << 20, 'x'), S_IFREG | 0644});
    offer(large);
    r = pull();
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("failed to unzip rag model"));
    EXPECT_THAT(r.err, HasSubstr("no space left on device"));
    EXPECT_EQ(names(kKb), "docs\ntesla.json\n");
    EXPECT_EQ(names(kKb + "docs"), "new.txt\n");
    EXPECT_EQ(names(kRoot + "rag_model"), "tesla\n");
}

}  // namespace rag_interruptions_test
