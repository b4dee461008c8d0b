// Knowledge-base and embedding-model folders by the built tarnel against a loopback content server: names
// that look like a pull's own staging, names of the longest legal length, and folders that are links. A
// pull removes only what it made and reports the embedding model present only when it is in place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_rag_cms.h"
#include "support/make_zip.h"
#include "support/rag_tools.h"
#include "support/tarnel_sandbox.h"
#include "support/temp_dir.h"

namespace rag_folders_test {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kRoot = "/opt/quorvi/app/zyn-rag/";
const std::string kModels = kRoot + "rag_model/";
const std::string kEmbedding = kRoot + "embedding_model/";

class RagFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tarnel_test::sandbox::usable()) GTEST_SKIP() << "needs root and unshare";
        ASSERT_TRUE(box_.keep_namespace());
        box_.use_rag_cms(cms_.url());
    }

    // Offers the knowledge base `name` naming the embedding model `id`, with one document `doc`.
    void offer(const std::string& name, const std::string& id, const std::string& doc = "doc",
               size_t param_bytes = 0) {
        std::string param = R"({"embedding_model": ")" + id + R"("})";
        if (param.size() < param_bytes) param.append(param_bytes - param.size(), ' ');
        cms_.add({name, id, "2025-01-02 03:04:05"},
                 drovik_test::zipBytes({{name + ".json", param, S_IFREG | 0644},
                                        {"docs/" + doc + ".txt", doc, S_IFREG | 0644}}));
    }
    tarnel_test::run_result pull(const std::string& name) {
        tarnel_test::run_options opts;
        opts.env["PATH"] = tools_.path();
        opts.deadline = std::chrono::seconds(120);
        return box_.run({"pull", "rag", name}, opts);
    }
    // The names in a folder of the sandbox, sorted, one a line.
    std::string names(const std::string& fixed) { return box_.shell("ls -A " + fixed + " 2>/dev/null").out; }
    std::string sh(const std::string& script) { return box_.shell(script).out; }
    // The names rag_list.json lists, in order.
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        auto list = nlohmann::json::parse(sh("cat " + kRoot + "rag_list.json"), nullptr, false);
        if (!list.is_array()) return out;
        for (const auto& e : list) out.push_back(e.value("name", ""));
        return out;
    }

    drovik_test::TempDir dir_;
    drovik_test::rag_tools tools_{dir_.path()};
    drovik_test::fake_rag_cms cms_;
    tarnel_test::sandbox box_;
};

TEST_F(RagFolders, FoldersWhoseNamesLookLikeStagingStay) {
    box_.write_file(kModels + ".kb.partial-old/notes.txt", "mine");
    box_.write_file(kEmbedding + ".bge-small.partial-q1w2e3/config.json", "{}");
    box_.write_file(kEmbedding + "..partial-AbC123/weights.bin", "hand-made");
    offer(".kb.partial-abcdef", "zelmot/bge-small");
    offer("kb", "zelmot/bge-small");

    auto r = pull(".kb.partial-abcdef");
    ASSERT_EQ(r.code, 0) << r.err;
    r = pull("kb");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names(kModels), ".kb.partial-abcdef\n.kb.partial-old\nkb\n");
    EXPECT_EQ(names(kModels + ".kb.partial-abcdef/docs"), "doc.txt\n");
    EXPECT_EQ(sh("cat " + kModels + ".kb.partial-old/notes.txt"), "mine");
    EXPECT_EQ(names(kEmbedding), "..partial-AbC123\n.bge-small.partial-q1w2e3\nbge-small\n");
    EXPECT_EQ(listed(), (std::vector<std::string>{".kb.partial-abcdef", "kb"}));
}

TEST_F(RagFolders, NamesOfTheLongestLegalLengthArePulled) {
    // The knowledge base's own file "<name>.json" must fit in a folder too.
    const std::string kb(250, 'k');
    const std::string model(255, 'm');
    offer(kb, "zelmot/" + model);
    auto r = pull(kb);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(names(kModels), kb + "\n");
    EXPECT_EQ(names(kModels + kb + "/docs"), "doc.txt\n");
    EXPECT_EQ(names(kEmbedding), model + "\n");
    EXPECT_EQ(names(kEmbedding + model), "config.json\n");
    EXPECT_EQ(listed(), std::vector<std::string>{kb});
}

// A knowledge-base folder that is a link, resolving or dangling, absolute or relative, stays a link: the
// new content goes where it points, and nothing else stays beside it.
TEST_F(RagFolders, AKnowledgeBaseThatIsALinkStaysALink) {
    offer("tesla", "zelmot/bge-small", "new");
    offer("volvo", "zelmot/bge-small", "new");
    box_.write_file("/opt/kbs/tesla/docs/old.txt", "old");
    ASSERT_EQ(box_.shell("set -e\nmkdir -p " + kModels + "\nln -s /opt/kbs/tesla " + kModels +
                         "tesla\nln -s ../../../../kbs/volvo " + kModels + "volvo\n")
                  .code,
              0);
    for (const std::string name : {"tesla", "volvo"}) {
        SCOPED_TRACE(name);
        auto r = pull(name);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(sh("test -L " + kModels + name + " && readlink " + kModels + name),
                  name == "tesla" ? "/opt/kbs/tesla\n" : "../../../../kbs/volvo\n");
        EXPECT_EQ(names("/opt/kbs/" + name + "/docs"), "new.txt\n");
    }
    EXPECT_EQ(names("/opt/kbs"), "tesla\nvolvo\n");
    EXPECT_EQ(names(kModels), "tesla\nvolvo\n");
}

// `pull rag` says the embedding model exists only when its folder is there, through a link too; what
// cannot be put in place fails the pull, and the knowledge base is not listed.
TEST_F(RagFolders, AnEmbeddingModelIsReportedPresentOnlyWhenItIsInPlace) {
    offer("tesla", "zelmot/bge-small");
    const std::string link = kEmbedding + "bge-small";
    struct Case {
        std::string what;
        std::string setup;
        std::string failure;  // "" when the pull puts the model in place
    };
    const std::vector<Case> cases = {
        {"a dangling link", "mkdir -p /opt/models\nln -s /opt/models/bge " + link, ""},
        {"a dangling link into no folder", "ln -s /opt/nowhere/bge " + link,
         "mkdtemp /opt/nowhere/..partial-XXXXXX: no such file or directory"},
        {"a file", "echo keep > " + link, "rename " + link + ": not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(box_.shell("set -e\nrm -rf " + kEmbedding + " /opt/models " + kRoot +
                             "rag_list.json\nmkdir -p " + kEmbedding + "\n" + c.setup)
                      .code,
                  0);
        auto r = pull("tesla");
        if (!c.failure.empty()) {
            EXPECT_EQ(r.code, 1);
            EXPECT_THAT(r.err, HasSubstr("failed to download embedding model"));
            EXPECT_THAT(r.err, HasSubstr(c.failure));
            EXPECT_THAT(r.out, Not(HasSubstr("Rag pull successfully.")));
            EXPECT_EQ(listed(), std::vector<std::string>{});
            EXPECT_EQ(names(kEmbedding), "bge-small\n");
            continue;
        }
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("EmbeddingModel not exists, start download embeddingModel.\n"));
        EXPECT_EQ(sh("readlink " + link), "/opt/models/bge\n");
        EXPECT_EQ(sh("cat " + link + "/config.json"), "{\"model\": \"zelmot/bge-small\"}\n");
        EXPECT_EQ(names("/opt/models"), "bge\n");
        // Now it is there: the next pull finds it.
        r = pull("tesla");
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.out, Not(HasSubstr("start download")));
        EXPECT_THAT(r.out, HasSubstr("EmbeddingModel exists: " + link + "\n"));
    }
}

// A knowledge base's place holding something that is not a folder (a file, a FIFO, a device node on a
// private tmpfs, directly or behind a link) is refused and left as it was: a pull replaces folders only.
TEST_F(RagFolders, AKnowledgeBasePlaceThatIsNoFolderIsLeftAsItWas) {
    offer("tesla", "zelmot/bge-small");
    box_.write_file(kEmbedding + "bge-small/config.json", "{}");
    const std::string kb = kModels + "tesla";
    ASSERT_EQ(box_.shell("set -e\nmkdir -p " + kModels + " /opt/nodes\nmount -t tmpfs tmpfs /opt/nodes").code,
              0);
    struct Case {
        std::string what;
        std::string setup;
        std::string at;  // what must stay as it was
    };
    const std::vector<Case> cases = {
        {"a file", "echo mine > " + kb, kb},
        {"a link to a file", "echo mine > /opt/nodes/file\nln -s /opt/nodes/file " + kb, "/opt/nodes/file"},
        {"a link to a FIFO", "mkfifo /opt/nodes/fifo\nln -s /opt/nodes/fifo " + kb, "/opt/nodes/fifo"},
        {"a link to a device", "mknod -m 0666 /opt/nodes/node c 1 3\nln -s /opt/nodes/node " + kb,
         "/opt/nodes/node"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(box_.shell("set -e\nrm -rf " + kb + " /opt/nodes/*\n" + c.setup).code, 0);
        const std::string before = sh("stat -c '%F %a %s' " + c.at);
        auto r = pull("tesla");
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr("failed to unzip rag model")) << r.err;
        EXPECT_EQ(sh("stat -c '%F %a %s' " + c.at), before);
        EXPECT_EQ(names("/opt/nodes") + names(kModels), sh("ls -A /opt/nodes") + "tesla\n");
        EXPECT_EQ(listed(), std::vector<std::string>{});
    }
}

// The archive's parameter file is read whole: one that inflates past what a reply may hold is refused
// before it is read, and the pull lists nothing.
TEST_F(RagFolders, AParameterFileLargerThanAReplyIsRefusedUnread) {
    constexpr size_t kCap = 4 << 20;
    offer("fits", "zelmot/bge-small", "doc", kCap);
    offer("big", "zelmot/bge-small", "doc", kCap + 1);

    auto fits = pull("fits");
    EXPECT_EQ(fits.code, 0) << fits.err;
    auto big = pull("big");
    EXPECT_EQ(big.code, 1) << big.out;
    EXPECT_THAT(big.err, HasSubstr("failed to read rag model config"));
    EXPECT_THAT(big.err, HasSubstr("larger than 4194304 bytes"));
    EXPECT_EQ(listed(), std::vector<std::string>{"fits"});
}

}  // namespace rag_folders_test
