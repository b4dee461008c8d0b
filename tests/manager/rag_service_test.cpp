// The RAG service against a loopback content server and stand-ins for pip3 and zyn-python3: names, the
// lists, the pull (record, archive, embedding model, list entry), the start (checks, choice of knowledge
// base, the detached launch, the readiness wait), stop, status and removal.
#include "internal/application/rag_service.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/application/rag_common.h"
#include "internal/config/config.h"
#include "pkg/logger/logger.h"
#include "support/api_service_fixture.h"
#include "support/child_process.h"
#include "support/fake_rag_cms.h"
#include "support/forked_call.h"
#include "support/loopback_http.h"
#include "support/make_zip.h"
#include "support/rag_tools.h"
#include "support/temp_dir.h"

namespace rag_service_test {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;
using application::RAGService;
using drovik_test::readAll;

const std::string kTeslaConfig =
    R"({"embedding_model": "zelmot/bge-small-zh", "retrieval_param": {"top_k": 3, "score": 0.5}})";
// Error text that list, remote-list and pull print when the package's control script is absent;
// start, stop and status print the shorter wording in shortText below.
const std::string kNotInstalled = "Error: rag server is not installed, please install it first\n";

// Tokens of a login, or the error of none.
class FakeTokens : public port::TokenProvider {
  public:
    // Holds either a token or an error, and GetValidToken hands back that same result on every
    // call.
    explicit FakeTokens(errs::Result<std::string> token) : token_(std::move(token)) {}
    errs::Result<std::string> GetValidToken() override { return token_; }
    // Returns an error whatever token was given, so no path in these tests gets an AIoT token.
    errs::Result<std::string> GetValidAiotToken() override { return errs::Error("no AIoT login"); }

  private:
    errs::Result<std::string> token_;
};

// A knowledge base whose config names `embedding`.
std::string knowledgeBase(const std::string& name, const std::string& embedding = "zelmot/bge-small-zh") {
    // Builds the archive in memory: a `<name>.json` config at the top, a docs folder and one text
    // file, so pull tests can check that docs/manual.txt lands under ModelDir()/<name>. The mode
    // bits S_IFREG and S_IFDIR mark each entry as file or folder.
    return drovik_test::zipBytes(
        {{name + ".json", R"({"embedding_model": ")" + embedding + R"("})", S_IFREG | 0644},
         {"docs/", "", S_IFDIR | 0755},
         {"docs/manual.txt", "Model S manual", S_IFREG | 0644}});
}

// A RAGService on a temporary package folder, the fake content server and the stand-in tools, run in a
// forked child with PATH, TMPDIR and its own log.
class Rag : public ::testing::Test {
  protected:
    // Every path hangs off the temporary folder, so each test gets its own package root, tmp
    // folder and log; tools_ is built on the same folder so that PATH can point at it.
    Rag() : tools_(dir_.path()) {
        loc_.root = dir_ / "zyn-rag";
        // The temporary folder's path makes the process-list name of this test's own service.
        loc_.processName = loc_.Program();
        loc_.modelScope = {dir_ / "tarnel/download_model_scope.py", dir_ / "system.yaml"};
        // The package root must exist before installed() writes the control script into it, and
        // tmp must exist before the child sets TMPDIR to it; leftInTmp() iterates tmp and would
        // throw if it were missing.
        fs::create_directories(loc_.root);
        fs::create_directories(dir_ / "tmp");
        // The server address ends with a slash, and the server sees paths such as
        // /api/v1/rag/tesla, as the pull test checks.
        conf_.ragCms.address = cms_.url() + "/";
        conf_.rag.host = "127.0.0.1";
        // A free loopback port by default; RagStart swaps in the readiness server's port, and the
        // timeout test picks another free one so that nothing answers.
        conf_.rag.port = std::to_string(drovik_test::free_loopback_port());
    }

    // The package's control script, doing `body`.
    void installed(const std::string& body = "exit 0\n") {
        // Writing the control script at loc_.Script() is what makes the package count as
        // installed; WithoutThePackageEveryCommandSaysSo never calls this, and every command fails
        // there.
        drovik_test::api_service_fixture::write_script(loc_.Script(), body);
    }
    void writeFile(const std::string& path, const std::string& text) {
        // Parent folders are created first because the list and default files sit in folders that
        // may not exist yet; the stream truncates any earlier contents.
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }

    // Runs `body` with the login `token` (none: no provider), `env` set and `input` on standard input.
    drovik_test::forked_result call(const std::function<void(RAGService&)>& body,
                                    std::optional<errs::Result<std::string>> token = std::nullopt,
                                    const std::map<std::string, std::string>& env = {},
                                    const std::string& input = "") {
        // The pause callback runs in the forked child, so it appends each wait to a file that
        // pauses() reads back in the parent after the child ends.
        const std::string pauses = dir_ / "pauses";
        // Standard input is written to a file before the fork and duplicated onto descriptor 0 in
        // the child, so prompts such as RagDelete's confirmation read `input`; an empty string
        // gives immediate end of file.
        std::ofstream(dir_ / "input") << input;
        // body runs in a forked child, so its exit code, environment changes and the global config
        // pointer stay out of the test process; the result carries the child's exit code and its
        // standard output and error.
        return drovik_test::forked_call([&] {
            ::setenv("PATH", tools_.path().c_str(), 1);
            ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
            // Extra variables are set after PATH and TMPDIR, so a case can override either; the
            // FAKE_* switches that the tools on PATH read are passed this way.
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            int in = ::open((dir_ / "input").c_str(), O_RDONLY);
            ::dup2(in, 0);
            // The service reads settings through config::GlobalConf, which must point at conf_
            // before RAGService is built. The fork copies conf_ as it stands at call time, so a
            // later edit to conf_ changes only later calls.
            config::GlobalConf = &conf_;
            logger::Init({dir_ / "tarnel.log"});
            // std::nullopt passes a null provider; a held Result, even an error or an empty
            // string, passes a provider that returns it.
            std::optional<FakeTokens> tokens;
            if (token) tokens.emplace(*token);
            // The third argument takes the place of waiting: each pause the service asks for is
            // recorded in milliseconds, so readiness tests finish at once and can count the
            // probes.
            RAGService rag(tokens ? &*tokens : nullptr, loc_, [pauses](std::chrono::milliseconds d) {
                std::ofstream(pauses, std::ios::app) << d.count() << "\n";
            });
            body(rag);
        });
    }

    // Reads back the recorded waits, one millisecond count per line; a missing file yields an
    // empty list.
    std::vector<long> pauses() const {
        std::vector<long> out;
        std::ifstream in(dir_ / "pauses");
        for (long ms; in >> ms;) out.push_back(ms);
        return out;
    }
    // Whatever is left in the temporary folder.
    std::vector<std::string> leftInTmp() const {
        std::vector<std::string> out;
        // Collects file names only, so a leftover archive or extraction folder makes a pull test
        // fail and names the leftover.
        for (const auto& e : fs::directory_iterator(dir_ / "tmp")) out.push_back(e.path().filename());
        return out;
    }
    // The child's logger writes to this file, because call() initialises the logger with it.
    std::string log() const { return readAll(dir_ / "tarnel.log"); }

    // Declared first so it is constructed before tools_, which is given its path; members are
    // built in declaration order, not initialiser order.
    drovik_test::TempDir dir_;
    drovik_test::rag_tools tools_;
    // Records each request, so tests can check its method, path, body and Authorization header.
    drovik_test::fake_rag_cms cms_;
    // Filled in by the constructor and read inside the child after the fork.
    application::RagLocations loc_;
    config::Conf conf_;
};

// sanitizeRagModelName trims surrounding blanks before it checks, so the error quotes "a/b" rather
// than " a/b ". Names made only of dots, names holding ".." anywhere, and names with a slash or
// backslash are refused.
TEST(RagNames, BlanksAreTrimmedAndNamesThatLeaveTheFolderRefused) {
    struct Case {
        std::string given, name, error;
    };
    const Case cases[] = {
        {" tesla\t", "tesla", ""},
        {"知识库-v1.2", "知识库-v1.2", ""},
        {"", "", "rag model name cannot be empty"},
        {"   ", "", "rag model name cannot be empty"},
        {".", "", R"(invalid rag model name ".")"},
        {"..", "", R"(invalid rag model name "..")"},
        {"a..b", "", R"(invalid rag model name "a..b")"},
        {" a/b ", "", R"(invalid rag model name "a/b")"},
        {"a\\b", "", R"(invalid rag model name "a\\b")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        auto got = application::rag::sanitizeRagModelName(c.given);
        // An error yields an empty name and a success yields an empty message, so one table checks
        // both sides.
        EXPECT_EQ(got.Ok() ? *got : "", c.name);
        EXPECT_EQ(got.Err().Message(), c.error);
    }
}

// Each command checks for the control script first, and none reaches the content server, as the
// empty request log shows.
TEST_F(Rag, WithoutThePackageEveryCommandSaysSo) {
    struct Case {
        const char* name;
        std::function<void(RAGService&)> op;
        std::string err;
    };
    // The wording that start, stop and status use.
    const std::string shortText = "Error: rag is not installed, please install it first\n";
    const Case cases[] = {
        {"list", [](RAGService& r) { r.RagList(); }, kNotInstalled},
        {"remote-list", [](RAGService& r) { r.RagRemoteList(); }, kNotInstalled},
        {"pull", [](RAGService& r) { r.RagPull("tesla"); }, kNotInstalled},
        {"start", [](RAGService& r) { r.RagStart({}); }, shortText},
        {"stop", [](RAGService& r) { r.RagStop(); }, shortText},
        {"status", [](RAGService& r) { r.RagStatus(); }, shortText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(c.op);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(cms_.requests().empty());
}

// Three stages on one installed package: no list file, a truncated JSON list, then a valid list.
TEST_F(Rag, LocalListIsATableOfTheListFile) {
    installed();
    auto r = call([](RAGService& rag) { rag.RagList(); });
    // Two error lines are printed: the advice to pull first, then the open error with the path.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "Error: failed to read rag list file, maybe you should run 'rag pull' before\nError: open " +
                  loc_.ListFile() + ": no such file or directory\n");

    // `[{` is JSON cut short, so the file opens but parsing fails.
    writeFile(loc_.ListFile(), "[{");
    r = call([](RAGService& rag) { rag.RagList(); });
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("Error: failed to unmarshal rag list\nError: "));

    writeFile(loc_.ListFile(), R"([{"name": "tesla", "embedding_model": "zelmot/bge-small-zh",
        "create_time": "2025-01-02 03:04:05"}, {"name": "车辆", "embedding_model": "m", "create_time": ""}])");
    r = call([](RAGService& rag) { rag.RagList(); });
    EXPECT_EQ(r.code, 0) << r.err;
    // Each column is as wide as its longest entry plus four blanks, counted in characters: "tesla"
    // makes the first column 9 wide, so the two-character Chinese name gets seven blanks even
    // though it takes six bytes. The empty create time leaves the model column's padding at the
    // end of the line.
    EXPECT_EQ(r.out,
              "Name     EmbeddingModel         CreateTime\n"
              "tesla    zelmot/bge-small-zh    2025-01-02 03:04:05\n"
              "车辆       m                      \n");
}

// No provider, a provider error and an empty token all count as no login; each shows only the
// public entry and the hint to log in.
TEST_F(Rag, RemoteListIsPrivateOnlyWithALogin) {
    installed();
    cms_.set_token("access-1");
    cms_.add({"tesla", "zelmot/bge-small-zh", "2025-01-02 03:04:05"}, knowledgeBase("tesla"));
    cms_.add({"secret", "zelmot/bge-m3", "2025-02-03 04:05:06"}, knowledgeBase("secret"), /*isPrivate=*/true);
    const std::string publicOut =
        "Public Rag remote list:\n"
        "Name     EmbeddingModel         CreateTime\n"
        "tesla    zelmot/bge-small-zh    2025-01-02 03:04:05\n"
        "\nTo get private RAG remote list, please run: tarnel login tarnel-cms first\n";

    std::optional<errs::Result<std::string>> logins[] = {std::nullopt, errs::Error("token info is empty"),
                                                         std::string()};
    for (const auto& login : logins) {
        auto r = call([](RAGService& rag) { rag.RagRemoteList(); }, login);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, publicOut);
    }
    // No request so far carried any Authorization header, unlike pull, which sends one even
    // without a token.
    for (const auto& req : cms_.requests()) EXPECT_FALSE(req.has_authorization);

    // With a token the list comes from the all route with a bearer header and includes the private
    // entry; the name column widens to 10 ("secret" plus four blanks).
    auto r = call([](RAGService& rag) { rag.RagRemoteList(); }, std::string("access-1"));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Public and Private Rag remote list:\n"
              "Name      EmbeddingModel         CreateTime\n"
              "secret    zelmot/bge-m3          2025-02-03 04:05:06\n"
              "tesla     zelmot/bge-small-zh    2025-01-02 03:04:05\n");
    EXPECT_EQ(cms_.requests().back().path, "/api/v1/rag/list/all");
    EXPECT_EQ(cms_.requests().back().authorization, "Bearer access-1");

    // With no login given, a 500 from the list route is reported on one line with its code and the
    // server's message, and the exit code is 1.
    cms_.set_list_code(500);
    r = call([](RAGService& rag) { rag.RagRemoteList(); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: failed to get rag remote list, code: 500, message: list unavailable\n");
}

TEST_F(Rag, PullExtractsDownloadsTheEmbeddingModelAndListsTheKnowledgeBaseOnce) {
    installed();
    const std::string zip = knowledgeBase("tesla");
    cms_.add({"tesla", "zelmot/bge-small-zh", "2025-01-02 03:04:05"}, zip);
    const std::string embedding = loc_.EmbeddingDir() + "/bge-small-zh";
    const std::string size = std::to_string(zip.size());

    // The blanks around the name are trimmed before the request, as the path /api/v1/rag/tesla
    // shows.
    auto r = call([](RAGService& rag) { rag.RagPull(" tesla "); });
    ASSERT_EQ(r.code, 0) << r.err;
    // The progress text starts with a carriage return so it redraws in place and has no newline,
    // so the next message follows on the same line; both counts equal the archive size at 100.00%.
    EXPECT_EQ(r.out, "\rDownloading... 100.00% (" + size + "/" + size +
                         " bytes)Start check embeddingModel path.\n"
                         "EmbeddingModel not exists, start download embeddingModel.\n"
                         "downloaded zelmot/bge-small-zh\n"
                         "EmbeddingModel exists: " +
                         embedding +
                         "\nIf it is not available, please delete it and download it again.\n"
                         "Rag pull successfully.\n");
    EXPECT_EQ(readAll(loc_.ModelDir() + "/tesla/docs/manual.txt"), "Model S manual");
    // The embedding folder takes the part of the id after the slash, so zelmot/bge-small-zh lands
    // in bge-small-zh; its config.json is written by the download tool on PATH.
    EXPECT_EQ(readAll(embedding + "/config.json"), "{\"model\": \"zelmot/bge-small-zh\"}\n");
    const std::string listed =
        "[\n  {\n    \"name\": \"tesla\",\n    \"embedding_model\": \"zelmot/bge-small-zh\",\n"
        "    \"create_time\": \"2025-01-02 03:04:05\"\n  }\n]\n";
    // The list file is rewritten as JSON indented by two spaces with a trailing newline, holding
    // the record's name, model and create time.
    EXPECT_EQ(readAll(loc_.ListFile()), listed);
    // Downloading and extracting the archive must leave nothing in TMPDIR; front() names the first
    // leftover on failure.
    EXPECT_TRUE(leftInTmp().empty()) << leftInTmp().front();

    // Without a login the bearer is empty but still sent.
    auto reqs = cms_.requests();
    // Exactly two requests: the record by GET, then the archive by POST with the name in a JSON
    // body; the embedding model is not fetched from the content server.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "GET /api/v1/rag/tesla");
    EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "POST /api/v1/rag/download");
    EXPECT_EQ(nlohmann::json::parse(reqs[1].body), nlohmann::json({{"name", "tesla"}}));
    for (const auto& req : reqs) {
        EXPECT_TRUE(req.has_authorization);
        EXPECT_EQ(req.authorization, "Bearer");  // "Bearer " as the server sees it, trailing blank trimmed
    }

    // Again: extracted anew, the embedding model reused, the list left as it was.
    fs::remove(loc_.ModelDir() + "/tesla/docs/manual.txt");
    // The file deleted just above shows that this second pull extracts again rather than skipping
    // an existing folder.
    r = call([](RAGService& rag) { rag.RagPull("tesla"); }, std::string("access-1"));
    ASSERT_EQ(r.code, 0) << r.err;
    // The embedding folder from the first pull is found, so there is no download message; the list
    // already holds the name, so it gets no second entry and "Model has been updated." is printed
    // instead.
    EXPECT_THAT(r.out, Not(HasSubstr("not exists")));
    EXPECT_THAT(r.out, EndsWith("download it again.\nModel has been updated.\nRag pull successfully.\n"));
    EXPECT_TRUE(fs::exists(loc_.ModelDir() + "/tesla/docs/manual.txt"));
    EXPECT_EQ(readAll(loc_.ListFile()), listed);
    EXPECT_EQ(cms_.requests().back().authorization, "Bearer access-1");
}

// A 401 adds the login suggestion only when no token was given; neither failure writes a list
// file.
TEST_F(Rag, RefusedRecordSuggestsALoginOnlyToThoseWithout) {
    installed();
    cms_.set_token("access-1");
    cms_.add({"secret", "zelmot/bge-m3", ""}, knowledgeBase("secret"), /*isPrivate=*/true);
    auto r = call([](RAGService& rag) { rag.RagPull("secret"); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(
        r.err,
        "✗ Error: Pull Rag\n└─ Caused by: RAG server returned error status 401: unauthorized\n\n"
        "! Suggestions:\n  1. please tarnel login tarnel-cms first\n  2. please tarnel pull rag secret\n");
    // A token is given here, even a stale one, so the suggestions leave out the login step and
    // point to the remote list instead.
    r = call([](RAGService& rag) { rag.RagPull("nope"); }, std::string("stale"));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "✗ Error: Pull Rag\n└─ Caused by: RAG server returned error status 404: rag not found\n\n"
              "! Suggestions:\n  1. please check rag name with tarnel remote-list rag\n");
    EXPECT_FALSE(fs::exists(loc_.ListFile()));
}

TEST_F(Rag, ArchiveFailuresLeaveNoListEntryAndNoTemporaryFile) {
    installed();
    struct Case {
        std::string zip, err;
    };
    // With no archive bytes the download is answered with status 404. Bytes that are not a zip
    // fail to unzip, and an entry that climbs out with ../ is refused by name even though the next
    // entry is harmless.
    const Case cases[] = {
        {"", "Error: RAG server returned error status 404: download failed, status code: 404\n"},
        {"not a zip", "Error: failed to unzip rag model: "},
        {drovik_test::zipBytes({{"../x", "evil", S_IFREG | 0644}, {"kb.json", "{}", S_IFREG | 0644}}),
         "Error: failed to unzip rag model: illegal file path in zip: ../x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        cms_.add({"kb", "zelmot/bge-small-zh", ""}, c.zip);
        auto r = call([](RAGService& rag) { rag.RagPull("kb"); });
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.err, StartsWith(c.err));
        EXPECT_TRUE(leftInTmp().empty());
        EXPECT_FALSE(fs::exists(loc_.ListFile()));
        // A ../x entry under ModelDir()/kb would land at ModelDir()/x, so its absence shows
        // nothing was written outside the knowledge base folder.
        EXPECT_FALSE(fs::exists(loc_.ModelDir() + "/x"));
        // The embedding step is never reached, so its folder is not created.
        EXPECT_FALSE(fs::exists(loc_.EmbeddingDir()));
    }
}

// A failed download removes the half-filled embedding folder, so the next pull treats the model as
// absent and downloads it again; the extracted knowledge base stays on disk but is not listed.
TEST_F(Rag, AFailedEmbeddingDownloadLeavesNothingThatLooksComplete) {
    installed();
    cms_.add({"tesla", "zelmot/bge-small-zh", ""}, knowledgeBase("tesla"));
    const std::string embedding = loc_.EmbeddingDir() + "/bge-small-zh";
    // FAKE_DOWNLOAD_FAIL makes the download tool on PATH print its failure and exit with status 1,
    // which the service reports as the script's exit status.
    auto r = call([](RAGService& rag) { rag.RagPull("tesla"); }, std::nullopt, {{"FAKE_DOWNLOAD_FAIL", "1"}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(
        r.err,
        "download of zelmot/bge-small-zh failed\n"
        "✗ Error: failed to download embedding model\n"
        "└─ Caused by: Python script failed with error: exit status 1\n\n"
        "! Suggestions:\n  1. if the failure is related to ModelScope auth, run: tarnel token modelscope "
        "(system.yaml) or set MODELSCOPE_* env / token file\n");
    EXPECT_FALSE(fs::exists(embedding)) << "the partial download must go";
    EXPECT_TRUE(fs::exists(loc_.ModelDir() + "/tesla/tesla.json"));
    EXPECT_FALSE(fs::exists(loc_.ListFile()));

    // Without the switch, the retry downloads the model afresh and completes the pull.
    r = call([](RAGService& rag) { rag.RagPull("tesla"); });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("EmbeddingModel not exists, start download embeddingModel.\n"));
    EXPECT_TRUE(fs::exists(embedding + "/config.json"));
}

TEST_F(Rag, TheEmbeddingModelsFolderNameIsCheckedLikeAKnowledgeBaseName) {
    installed();
    // Ids whose last part is "..", whose last part is empty, or that hold backslashes are refused
    // before any download starts.
    for (const char* id : {"zelmot/..", "zelmot/", "a\\\\b"}) {
        SCOPED_TRACE(id);
        cms_.add({"kb", id, ""}, knowledgeBase("kb", id));
        auto r = call([](RAGService& rag) { rag.RagPull("kb"); });
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.err, StartsWith("Error: invalid embedding model in rag model config: "));
        EXPECT_FALSE(fs::exists(loc_.EmbeddingDir())) << "nothing may be downloaded";
    }
}

// A list of two knowledge bases, and a content server stand-in for the service's readiness route.
class RagStart : public Rag {
  protected:
    // Each RagStart test begins with the package installed, a list of two knowledge bases and a
    // default file with an empty name; the readiness server's port becomes the service port, so
    // probes reach it.
    RagStart() {
        installed();
        writeFile(loc_.ListFile(), R"([{"name": "tesla", "embedding_model": "zelmot/bge-small-zh"},
                                       {"name": "byd", "embedding_model": "BAAI/bge-m3"}])");
        writeFile(loc_.DefaultFile(), R"({"name": "", "embedding_model": ""})");
        // Answers /openapi.json with the queued statuses, one per request, then with 200 from then
        // on; mu_ is needed because the server's handler runs on another thread than the test.
        ready_.server().Get("/openapi.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu_);
            res.status = statuses_.empty() ? 200 : statuses_.front();
            if (!statuses_.empty()) statuses_.erase(statuses_.begin());
        });
        conf_.rag.port = std::to_string(ready_.port());
    }
    // The service is started, records how and ends at once; the readiness route answers in its place.
    drovik_test::forked_result start(const std::string& name = "") {
        // An empty name means no knowledge base was asked for, so the service chooses one; no
        // login is given.
        return call([name](RAGService& rag) { rag.RagStart({name}); }, std::nullopt,
                    {{"FAKE_RAG_SERVE", "0"}});
    }
    // What the started service recorded; null when it never ran.
    nlohmann::json started() {
        // The launch is detached, so its record may appear only after start() returns; this waits
        // up to 500 × 10 ms = 5 s for the pid file before reading started.json.
        for (int i = 0; i < 500 && !fs::exists(loc_.root + "/rag.pid"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto text = readAll(loc_.root + "/started.json");
        // A missing or empty record reads as an empty string and gives a null json.
        return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
    }

    std::mutex mu_;
    std::vector<int> statuses_;
    drovik_test::LoopbackHttp ready_;
};

TEST_F(RagStart, RefusalsStartNothing) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string flag, out, err;
    };
    const std::string missing = ": no such file or directory\n";
    // Each refusal comes before any launch: pip3 fails, zyn_rag is missing from pip3's list
    // (zyn-ragx does not count), there is no list file, the list is empty, there is no default
    // file when a name is given, or the name is unknown. With no list file, the advice goes to
    // standard output and the open error to standard error.
    const Case cases[] = {
        {"pip3 fails", [&] { tools_.set_pip_list("", 2); }, "", "",
         "Error: failed to execute pip3 list command: exit status 2\n"},
        {"no zyn_rag", [&] { tools_.set_pip_list("numpy 1.26\nzyn-ragx 1\n"); }, "", "",
         "Error: zyn_rag is not installed, please install it first\n"},
        {"no list", [&] { fs::remove(loc_.ListFile()); }, "",
         "No model can be used, please pull model first.\n", "Error: open " + loc_.ListFile() + missing},
        {"empty list", [&] { writeFile(loc_.ListFile(), "[]"); }, "", "",
         "Error: no model can be used, please pull model first\n"},
        {"no rag.json", [&] { fs::remove(loc_.DefaultFile()); }, "tesla", "",
         "Error: failed to read rag default file: open " + loc_.DefaultFile() + missing},
        {"unknown name", [] {}, "nope", "", "Error: rag server has no rag named nope\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list and default file are saved before each case and restored after it, along with a
        // pip3 list naming zyn_rag, so no case leaks into the next.
        const std::string list = readAll(loc_.ListFile()), last = readAll(loc_.DefaultFile());
        c.setUp();
        auto r = start(c.flag);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(loc_.root + "/started.json"));
        // An unknown name must not be written into the default file.
        if (c.name == std::string("unknown name")) {
            EXPECT_EQ(readAll(loc_.DefaultFile()), last);
        }
        tools_.set_pip_list("zyn_rag 0.3.1\n");
        writeFile(loc_.ListFile(), list);
        writeFile(loc_.DefaultFile(), last);
    }
}

// A given name wins. Otherwise the default file's name is used if it is in the list; otherwise the
// first entry is used, including when that name is empty or no longer listed. The default file is
// then rewritten with the choice.
TEST_F(RagStart, TheNamedTheLastOrTheFirstKnowledgeBaseIsServed) {
    struct Case {
        std::string last, flag, served, model;
    };
    // "gone" is not in the list, so it falls back to the first entry and logs the fallback checked
    // at the end.
    const Case cases[] = {
        {"", "", "tesla", "bge-small-zh"},
        {"byd", "", "byd", "bge-m3"},
        {"gone", "", "tesla", "bge-small-zh"},
        {"byd", "tesla", "tesla", "bge-small-zh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last + "/" + c.flag);
        writeFile(loc_.DefaultFile(), R"({"name": ")" + c.last + R"(", "embedding_model": "x"})");
        // The pid file is removed so that started() waits for this run's launch and not the
        // previous one.
        fs::remove(loc_.root + "/rag.pid");
        auto r = start(c.flag);
        EXPECT_EQ(r.code, 0) << r.err;
        // The two blanks after each colon are part of the output, and the model shown is the last
        // part of the id.
        EXPECT_EQ(r.out, "Use rag:  " + c.served + "\nUse model:  " + c.model +
                             "\nRag server start successfully.\n");
        EXPECT_EQ(readAll(loc_.DefaultFile()),
                  "{\n  \"name\": \"" + c.served + "\",\n  \"embedding_model\": \"" + c.model + "\"\n}\n");
        auto args = started()["args"];
        // The service runs with loc_.Program() as argv[0], then the embedding folder, the
        // knowledge base folder and the port from conf_.
        EXPECT_EQ(args,
                  nlohmann::json({loc_.Program(), "--model_name", loc_.EmbeddingDir() + "/" + c.model,
                                  "--rag_path", loc_.ModelDir() + "/" + c.served, "--port", conf_.rag.port}));
    }
    EXPECT_THAT(log(), HasSubstr("default RAG config not found in model list, falling back to first model"));
}

TEST_F(RagStart, TheServiceLeadsItsOwnSessionWithOnlyItsOutputFileOpen) {
    writeFile(loc_.LogFile(), "earlier run\n");
    auto r = start();
    ASSERT_EQ(r.code, 0) << r.err;
    auto rec = started();
    ASSERT_FALSE(rec.is_null());
    // Only descriptors 0 to 2 are open in the service: standard input is /dev/null, and output and
    // errors go to the log file.
    EXPECT_EQ(rec["fds"], nlohmann::json({{"0", "/dev/null"}, {"1", loc_.LogFile()}, {"2", loc_.LogFile()}}))
        << "the manager's log, sockets and pipes must stay with the manager";
    // A session id equal to the pid shows the service leads a new session of its own.
    EXPECT_EQ(rec["sid"], rec["pid"]);
    // Polls up to 5 s for the service's own line to reach the log.
    for (int i = 0; i < 500 && readAll(loc_.LogFile()).find("started") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The earlier text is kept, so the log is opened for appending, not truncated.
    EXPECT_THAT(readAll(loc_.LogFile()),
                StartsWith("earlier run\nrag service started on port " + conf_.rag.port));
}

TEST_F(RagStart, TheWaitProbesEveryTwoSecondsUntilTheServiceAnswers) {
    // Two failing answers and then 200: three probes, each preceded by a 2000 ms pause, and one
    // "starting" line for each failed probe.
    statuses_ = {503, 404};
    auto r = start();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, EndsWith("bge-small-zh\nRag server starting...\nRag server starting...\n"
                                "Rag server start successfully.\n"));
    EXPECT_EQ(pauses(), std::vector<long>(3, 2000));
    // Failing statuses are logged with their code.
    EXPECT_THAT(log(), HasSubstr("RAG server returned HTTP status 503"));
}

TEST_F(RagStart, AServiceThatNeverAnswersFailsAfterThirtyProbes) {
    // A fresh free port with nothing listening, so every probe fails: 30 × 2000 ms = 60 s of
    // waits, all recorded rather than slept, then the timeout error.
    conf_.rag.port = std::to_string(drovik_test::free_loopback_port());
    auto r = start();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Use rag:  tesla\nUse model:  bge-small-zh\n" +
                         drovik_test::repeated("Rag server starting...\n", 30));
    EXPECT_EQ(r.err, "Error: failed to start rag server: timed out waiting for service to be ready\n");
    EXPECT_EQ(pauses(), std::vector<long>(30, 2000));
    // Failed probes are logged as structured entries with the operation get_rag_status.
    EXPECT_THAT(log(), HasSubstr("\"operation\":\"get_rag_status\""));
}

TEST_F(Rag, StatusStopAndStartFollowTheProcessList) {
    // The control script appends its first argument to script.log beside it and exits with
    // FAKE_STOP_STATUS, 0 by default, so stop's call and its failure can both be checked.
    installed("echo \"$1\" >> \"$(dirname \"$0\")/script.log\"\nexit \"${FAKE_STOP_STATUS:-0}\"\n");
    auto r = call([](RAGService& rag) { rag.RagStatus(); });
    EXPECT_EQ(r.out, "Rag server status: Stopped\n");

    drovik_test::spawn_options as_service;
    as_service.custom_argv0 = true;
    as_service.program = "/bin/sleep";
    // A sleep run with argv[0] set to loc_.Program() shows up in the process list under the
    // service's name, which is what status and start look for.
    drovik_test::child_process service({loc_.Program(), "300"}, as_service);
    ASSERT_TRUE(service.started());
    r = call([](RAGService& rag) { rag.RagStatus(); });
    EXPECT_EQ(r.out, "Rag server status: Running\n");
    // Start refuses while a process with that name is running.
    r = call([](RAGService& rag) { rag.RagStart({}); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: rag server is running, please use 'tarnel stop rag' first\n");

    r = call([](RAGService& rag) { rag.RagStop(); });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Rag server stop successfully.\n");
    // Stop runs the control script once, with the single argument "stop".
    EXPECT_EQ(readAll(loc_.root + "/script.log"), "stop\n");
    r = call([](RAGService& rag) { rag.RagStop(); }, std::nullopt, {{"FAKE_STOP_STATUS", "3"}});
    EXPECT_EQ(r.code, 1);
    // A non-zero exit of the script is reported with its status on a second error line.
    EXPECT_EQ(r.err, "Error: failed to stop rag server\nError: exit status 3\n");
}

TEST_F(Rag, RemovalChecksEveryNameFirstAndKeepsTheRest) {
    installed();
    for (const char* kb : {"tesla", "byd"}) writeFile(loc_.ModelDir() + "/" + kb + "/" + kb + ".json", "{}");
    writeFile(loc_.EmbeddingDir() + "/bge-m3/config.json", "{}");
    writeFile(loc_.DefaultFile(), R"({"name": "tesla", "embedding_model": "bge-small-zh"})");
    const std::string list =
        R"([{"name": "tesla", "embedding_model": "zelmot/bge-small-zh", "create_time": "t1"},
        {"name": "byd", "embedding_model": "BAAI/bge-m3", "create_time": "t2"}])";
    writeFile(loc_.ListFile(), list);
    const std::string prompt = "Are you sure you want to perform the operation?(yes/no): ";
    struct Case {
        std::vector<std::string> names;
        std::string answer, out, err;
    };
    // An invalid name anywhere fails before the prompt. Names missing from the list are reported
    // after the prompt, even when the answer is yes. Answering no returns 0 and removes nothing.
    const Case refused[] = {
        {{"tesla", "a/b"}, "yes\n", "", "Error: invalid rag model name \"a/b\"\n"},
        {{".."}, "yes\n", "", "Error: invalid rag model name \"..\"\n"},
        {{"tesla", "x", "y"},
         "yes\n",
         prompt,
         "Error: enter model name incorrectly, wrong name contains [x y]\n"},
        {{"tesla"}, "no\n", prompt, ""},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.err);
        auto r = call([&](RAGService& rag) { rag.RagDelete(c.names); }, std::nullopt, {}, c.answer);
        EXPECT_EQ(r.code, c.err.empty() ? 0 : 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(readAll(loc_.ListFile()), list);
        EXPECT_TRUE(fs::exists(loc_.ModelDir() + "/tesla/tesla.json"));
    }

    // "y" counts as yes and the name is trimmed; only that folder and its list entry go, while the
    // default file, which still names it, and the embedding models are left as they were.
    auto r = call([](RAGService& rag) { rag.RagDelete({" tesla "}); }, std::nullopt, {}, "y\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, prompt);
    EXPECT_FALSE(fs::exists(loc_.ModelDir() + "/tesla"));
    EXPECT_TRUE(fs::exists(loc_.ModelDir() + "/byd/byd.json"));
    EXPECT_EQ(readAll(loc_.ListFile()),
              "[\n  {\n    \"name\": \"byd\",\n    \"embedding_model\": \"BAAI/bge-m3\",\n"
              "    \"create_time\": \"t2\"\n  }\n]\n");
    EXPECT_EQ(readAll(loc_.DefaultFile()), R"({"name": "tesla", "embedding_model": "bge-small-zh"})");
    EXPECT_TRUE(fs::exists(loc_.EmbeddingDir() + "/bge-m3/config.json"));
}

}  // namespace rag_service_test
