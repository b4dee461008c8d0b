// End to end: the RAG package installed through the package tool from a loopback content server, a
// knowledge base pulled (its embedding model through the zyn-python3 stand-in), the service started
// detached with the real waits, found, stopped, and knowledge bases listed and removed, by the built
// tarnel; private knowledge bases after a login at a fake authentication service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/child_process.h"
#include "support/fake_auth_service.h"
#include "support/fake_rag_cms.h"
#include "support/make_zip.h"
#include "support/paths.h"
#include "support/rag_tools.h"
#include "support/tarnel_sandbox.h"
#include "support/temp_dir.h"

namespace rag_journey_test {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

const std::string kRoot = "/opt/quorvi/app/zyn-rag/";
// Written into the config in SetUp as the manager's log file.
const std::string kLog = "/opt/quorvi/vmx/tarnel/logs/tarnel.log";

// The package script: "stop" ends the service whose pid it left behind.
const std::string kScript = R"sh(#!/bin/sh
cd "$(dirname "$0")" || exit 1
case "$1" in
stop) [ -f rag.pid ] && kill "$(cat rag.pid)"; rm -f rag.pid ;;
esac
)sh";

// The RAG package: zyn-rag/ with its script, its program and an empty rag.json, in a gzip'd tar.
std::string packRag(const drovik_test::TempDir& dir) {
    // Staging under stage/ with tar -C below gives the archive one top-level zyn-rag folder, which
    // the install reports as installed into /opt/quorvi/app/zyn-rag.
    fs::create_directories(dir / "stage/zyn-rag");
    // Each ofstream here is a temporary, so its file is closed and flushed at the end of the
    // statement, before the chmod and the tar read it.
    std::ofstream(dir / "stage/zyn-rag/zyn-rag.sh") << kScript;
    ::chmod((dir / "stage/zyn-rag/zyn-rag.sh").c_str(), 0755);
    std::ofstream(dir / "stage/zyn-rag/run_script.py") << "# the RAG service program\n";
    // Empty name and model; the start test moves this file away and later snapshots it to show
    // that refused starts leave it unchanged.
    std::ofstream(dir / "stage/zyn-rag/rag.json") << R"({"name": "", "embedding_model": ""})"
                                                  << "\n";
    // The archive is built on the host; the check is EXPECT, not ASSERT, because gtest's ASSERT
    // macros only work in functions returning void.
    drovik_test::child_process tar(
        {"/usr/bin/tar", "-C", dir / "stage", "-czf", dir / "zyn-rag.tar.gz", "zyn-rag"});
    EXPECT_EQ(tar.wait_exit(std::chrono::seconds(60)), 0) << tar.err();
    return dir / "zyn-rag.tar.gz";
}

class RagJourney : public ::testing::Test {
  protected:
    // Each test needs root and unshare; without them the whole fixture is skipped rather than
    // failed.
    void SetUp() override {
        if (!tarnel_test::sandbox::usable()) GTEST_SKIP() << "needs root and unshare";
        ASSERT_TRUE(box_.keep_namespace());
        // The package is offered before any test runs `install rag`, which fetches it from the
        // fake server.
        cms_.packages().add("rag", packRag(dir_));
        // The built package tool goes into the sandbox's /usr/local/bin, where the install finds
        // and runs it.
        fs::copy_file(drovik_test::bin_dir() + "/zyn-pkg", box_.host_path("/usr/local/bin/zyn-pkg"));
        // The fake server hands out this token at login; the private test checks that the later
        // pull carries it as "Bearer access-1".
        cms_.set_token("access-1");
        cms_.add({"tesla", "zelmot/bge-small-zh", "2025-01-02 03:04:05"},
                 drovik_test::zipBytes(
                     {{"tesla.json", R"({"embedding_model": "zelmot/bge-small-zh"})", S_IFREG | 0644},
                      {"docs/manual.txt", "Model S manual", S_IFREG | 0644}}));
        // A free loopback port for the service, written into the config as a quoted string.
        port_ = drovik_test::free_loopback_port();
        // The YAML points the log, content server, authentication service and RAG service at the
        // test's own files, fakes and port.
        box_.write_config("log:\n    filePath: " + kLog + "\nragCms:\n    address: " + cms_.url() +
                          "\nauth:\n    address: " + auth_.url() +
                          "\nrag:\n    host: 127.0.0.1\n    port: \"" + std::to_string(port_) +
                          "\"\nsystem:\n    quorviType: linux\n");
    }

    // Runs tarnel as root with the stand-ins first on PATH, `env` added and `input` on standard input.
    tarnel_test::run_result run(const std::vector<std::string>& args,
                                std::map<std::string, std::string> env = {}, const std::string& input = "") {
        // The pipe carries `input` to standard input, so a confirmation prompt reads "yes\n" or
        // meets end of input.
        tarnel_test::input_pipe in(input);
        tarnel_test::run_options opts;
        opts.env = std::move(env);
        opts.env["PATH"] = tools_.path();
        opts.stdin_fd = in.fd();
        opts.deadline = std::chrono::seconds(120);
        return box_.run(args, opts);
    }
    // Reads the file from the host side, without starting a shell in the sandbox.
    std::string file(const std::string& fixed) { return drovik_test::readAll(box_.host_path(fixed)); }

    // Runs `status rag` until it prints `want` (the service needs a moment to go).
    std::string statusUntil(const std::string& want) {
        std::string out;
        // At most 200 tries 50 ms apart, about ten seconds; the last output is returned, so a
        // mismatch shows what was printed.
        for (int i = 0; i < 200 && out != want; ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            out = run({"status", "rag"}).out;
        }
        return out;
    }

    drovik_test::TempDir dir_;
    drovik_test::rag_tools tools_{dir_.path()};
    drovik_test::fake_rag_cms cms_;
    drovik_test::FakeAuthService auth_;
    tarnel_test::sandbox box_;
    // Zero until SetUp picks a free port.
    int port_ = 0;
};

TEST_F(RagJourney, InstallPullStartStatusStop) {
    auto r = run({"pull", "rag", "tesla"});
    // Before the install, the pull is refused.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: rag server is not installed, please install it first\n");

    r = run({"install", "rag"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, EndsWith("zyn-pkg: installed zyn-rag in /opt/quorvi/app/zyn-rag\n"
                                "Rag server install successfully.\n"));

    // The first pull after the install downloads the embedding model before saving the knowledge
    // base.
    r = run({"pull", "rag", "tesla"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("EmbeddingModel not exists, start download embeddingModel.\n"
                                 "downloaded zelmot/bge-small-zh\n"));
    EXPECT_THAT(r.out, EndsWith("Rag pull successfully.\n"));
    EXPECT_EQ(file(kRoot + "rag_model/tesla/docs/manual.txt"), "Model S manual");
    EXPECT_TRUE(fs::exists(box_.host_path(kRoot + "embedding_model/bge-small-zh/config.json")));
    const std::string listed = file(kRoot + "rag_list.json");
    // Both sides are parsed, so spacing and key order in the file do not matter.
    EXPECT_EQ(
        nlohmann::json::parse(listed),
        nlohmann::json::parse(
            R"([{"name": "tesla", "embedding_model": "zelmot/bge-small-zh", "create_time": "2025-01-02 03:04:05"}])"));
    // A repeat pull reports an update and leaves rag_list.json byte for byte as it was.
    r = run({"pull", "rag", "tesla"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, EndsWith("Model has been updated.\nRag pull successfully.\n"));
    EXPECT_EQ(file(kRoot + "rag_list.json"), listed);
    EXPECT_EQ(run({"list", "rag"}).out,
              "Name     EmbeddingModel         CreateTime\n"
              "tesla    zelmot/bge-small-zh    2025-01-02 03:04:05\n");

    // The start's refusals change nothing.
    fs::rename(box_.host_path(kRoot + "rag.json"), dir_ / "rag.json");
    // With rag.json moved away the start fails on reading it; the file is put back before the next
    // case.
    r = run({"start", "rag", "--name", "tesla"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: failed to read rag default file: open " + kRoot +
                         "rag.json: no such file or directory\n");
    fs::rename(dir_ / "rag.json", box_.host_path(kRoot + "rag.json"));
    const std::string last = file(kRoot + "rag.json");
    // An unknown name is refused and rag.json is not rewritten.
    r = run({"start", "rag", "-n", "nope"});
    EXPECT_EQ(r.err, "Error: rag server has no rag named nope\n");
    EXPECT_EQ(file(kRoot + "rag.json"), last);

    // The fake service refuses its first two probes; the real two-second waits come between.
    r = run({"start", "rag"});
    // On failure the service log is printed too, since the start's waits depend on the service's
    // probes.
    ASSERT_EQ(r.code, 0) << r.err << file(kRoot + "log.log");
    // Without --name, the start uses tesla and the model folder name bge-small-zh.
    EXPECT_THAT(r.out, StartsWith("Use rag:  tesla\nUse model:  bge-small-zh\nRag server starting...\n"));
    EXPECT_THAT(r.out, EndsWith("Rag server start successfully.\n"));
    // The manager has ended; the service lives on, with nothing of the manager's open.
    EXPECT_EQ(run({"status", "rag"}).out, "Rag server status: Running\n");
    auto started = nlohmann::json::parse(file(kRoot + "started.json"));
    EXPECT_EQ(started["fds"],
              nlohmann::json({{"0", "/dev/null"}, {"1", kRoot + "log.log"}, {"2", kRoot + "log.log"}}));
    EXPECT_EQ(started["args"][2], kRoot + "embedding_model/bge-small-zh");
    EXPECT_THAT(file(kRoot + "log.log"), HasSubstr("\"GET /openapi.json HTTP/1.1\" 200"));

    // While the service runs, both install and start are refused.
    r = run({"install", "rag"});
    EXPECT_EQ(r.err, "Error: rag server is running, please stop it before updating\n");
    r = run({"start", "rag"});
    EXPECT_EQ(r.err, "Error: rag server is running, please use 'tarnel stop rag' first\n");

    r = run({"stop", "rag"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Rag server stop successfully.\n");
    // The stop returns before the service has gone, so the status is polled until it reads
    // Stopped.
    EXPECT_EQ(statusUntil("Rag server status: Stopped\n"), "Rag server status: Stopped\n");
}

TEST_F(RagJourney, HostileArchivesAndNames) {
    ASSERT_EQ(run({"install", "rag"}).code, 0);
    // An entry named ../x must be refused by the unzip and write nothing outside the
    // knowledge-base folder.
    cms_.add({"evil", "zelmot/bge-small-zh", ""},
             drovik_test::zipBytes({{"evil.json", "{}", S_IFREG | 0644}, {"../x", "evil", S_IFREG | 0644}}));
    auto r = run({"pull", "rag", "evil"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: failed to unzip rag model: illegal file path in zip: ../x\n");
    EXPECT_FALSE(fs::exists(box_.host_path(kRoot + "rag_model/x")));

    cms_.add({"tools", "zelmot/bge-small-zh", ""},
             drovik_test::zipBytes(
                 {{"tools.json", R"({"embedding_model": "zelmot/bge-small-zh"})", S_IFREG | 0644},
                  {"run.sh", "#!/bin/sh\n", S_IFREG | 04755}}));
    // run.sh arrives with mode 04755; the extraction drops the setuid bit, leaving 0755.
    r = run({"pull", "rag", "tools"});
    ASSERT_EQ(r.code, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(box_.host_path(kRoot + "rag_model/tools/run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "no setuid bit from an archive";

    // A bad name is refused before the super-user check and the prompt, and nothing goes.
    r = box_.run({"rm", "rag", "tools", "a/b"}, /*as_nobody=*/true);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: invalid rag model name \"a/b\"\n");
    // A valid name as nobody fails on the super-user check, and the folder stays.
    r = box_.run({"rm", "rag", "tools"}, /*as_nobody=*/true);
    EXPECT_THAT(r.err, StartsWith("✗ Error: permission denied\n"));
    EXPECT_TRUE(fs::exists(box_.host_path(kRoot + "rag_model/tools/run.sh")));

    // Run as root, "yes" answers the prompt, and the folder and its list entry both go.
    r = run({"rm", "rag", "tools"}, {}, "yes\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(box_.host_path(kRoot + "rag_model/tools")));
    EXPECT_EQ(nlohmann::json::parse(file(kRoot + "rag_list.json")), nlohmann::json::array());
}

TEST_F(RagJourney, PrivateKnowledgeBasesAfterALogin) {
    ASSERT_EQ(run({"install", "rag"}).code, 0);
    cms_.add(
        {"secret", "zelmot/bge-m3", "2025-02-03 04:05:06"},
        drovik_test::zipBytes({{"secret.json", R"({"embedding_model": "zelmot/bge-m3"})", S_IFREG | 0644}}),
        /*isPrivate=*/true);
    // Without a login only public bases are listed. Column width is the longest entry plus four:
    // "tesla" (5) makes the name column 9 wide.
    auto r = run({"remote-list", "rag"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Public Rag remote list:\n"
              "Name     EmbeddingModel         CreateTime\n"
              "tesla    zelmot/bge-small-zh    2025-01-02 03:04:05\n"
              "\nTo get private RAG remote list, please run: tarnel login tarnel-cms first\n");
    r = run({"pull", "rag", "secret"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("  1. please tarnel login tarnel-cms first\n"));

    // The account and password come from the environment, so no prompt is answered.
    r = run({"login", "tarnel-cms"}, {{"TARNEL_ACCOUNT", "alice"}, {"TARNEL_PASSWORD", "pw"}});
    ASSERT_EQ(r.code, 0) << r.err;
    r = run({"search", "rag"});
    EXPECT_EQ(r.code, 0) << r.err;
    // "secret" (6) widens the name column to 10; the model column stays 23, from
    // "zelmot/bge-small-zh" (19) plus four.
    EXPECT_EQ(r.out,
              "Public and Private Rag remote list:\n"
              "Name      EmbeddingModel         CreateTime\n"
              "secret    zelmot/bge-m3          2025-02-03 04:05:06\n"
              "tesla     zelmot/bge-small-zh    2025-01-02 03:04:05\n");
    r = run({"pull", "rag", "secret"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(box_.host_path(kRoot + "embedding_model/bge-m3/config.json")));
    // The private pull's request carries the token the fake server gave at login.
    EXPECT_EQ(cms_.requests().back().authorization, "Bearer access-1");
}

}  // namespace rag_journey_test
