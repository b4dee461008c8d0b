// ModelScope downloads: the token sources in order, the child's arguments and environment, the live copy
// of its output, the carried script file, and that script under Debian's python3 with a stub client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/platform/platform.h"
#include "pkg/logger/logger.h"
#include "support/capture_fd.h"
#include "support/child_process.h"
#include "support/forked_call.h"
#include "support/paths.h"
#include "support/rarevi_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace modelscope_test {
namespace {

using drovik_test::readAll;
using drovik_test::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

// The temporary stream is flushed and closed at the end of its own statement, so chmod runs on the
// finished file and sets the exact mode whatever the umask gave at creation.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// Splits on newlines with no empty element for a final newline, so "a\nb\n" gives {"a", "b"},
// which lets recorded args and env dumps be compared line by line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The base64 ciphertext of `token` as the content server hands it out.
std::string sealed(const std::string& token) {
    // Drops the last character of what encipherRarevi returns, so the result can be pasted into a
    // YAML value as it stands.
    std::string s = drovik_test::encipherRarevi(token);
    return s.substr(0, s.size() - 1);
}

// Every environment variable a token can come from, cleared for the life of the object.
struct NoTokenSources {
    // MODELSCOPE_TOKEN is cleared too, although the "no source" case shows the lookup ignores it;
    // clearing it keeps the host's value out of the child's environment checks.
    ScopedEnv a{"MODELSCOPE_ACCESS_TOKEN_FILE", nullptr}, b{"TARNEL_MODELSCOPE_TOKEN_FILE", nullptr},
        c{"TARNEL_ACCESS_TOKEN", nullptr}, d{"MODELSCOPE_ACCESS_TOKEN", nullptr},
        e{"MODELSCOPE_API_TOKEN", nullptr}, f{"TARNEL_MODELSCOPE_ACCESS_TOKEN", nullptr},
        g{"MODELSCOPE_TOKEN", nullptr};
};

// A folder with an interpreter called zyn-python3 put first on PATH, and the download's own files.
class Download : public ::testing::Test {
  protected:
    // Installs `script` as zyn-python3.
    void interpreter(const std::string& script) {
        // The bin folder is created on each call so that interpreter() works whether or not
        // recordingInterpreter made dir_ first.
        std::filesystem::create_directories(dir_ / "bin");
        writeFile(dir_ / "bin/zyn-python3", script, 0755);
        // emplace destroys the previous ScopedEnv first, restoring the old PATH, so a second call
        // still puts only one copy of dir_/bin in front.
        path_.emplace("PATH", (dir_ / "bin:" + std::string(::getenv("PATH"))).c_str());
    }
    // The interpreter that records its arguments and environment under `dir_/record`.
    void recordingInterpreter() {
        std::filesystem::create_directories(dir_ / "record");
        // The stub writes one argument per line, dumps its environment, optionally writes
        // FAKE_BULK bytes to stderr and then to stdout, ends each stream with a known last line
        // and exits with FAKE_EXIT (0 when unset).
        interpreter(
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > \"" +
            dir_ / "record/args" +
            "\"\n"
            "env > \"" +
            dir_ / "record/env" +
            "\"\n"
            "if [ -n \"$FAKE_BULK\" ]; then\n"
            "  head -c \"$FAKE_BULK\" /dev/zero | tr '\\0' e >&2\n"
            "  head -c \"$FAKE_BULK\" /dev/zero | tr '\\0' o\n"
            "fi\n"
            "echo 'last out'\necho 'last err' >&2\n"
            "exit \"${FAKE_EXIT:-0}\"\n");
    }
    // Reads the environment dump of the most recent recording run; each run overwrites it.
    std::vector<std::string> childEnv() { return lines(readAll(dir_ / "record/env")); }

    // The tarnel folder does not exist until a download creates it, which the script-file test
    // checks by its mode.
    platform::ModelScopeFiles files() const {
        return {dir_ / "tarnel/download_model_scope.py", dir_ / "system.yaml"};
    }

    // Members are destroyed in reverse: PATH is restored first, then the token variables, then the
    // log capture, then the folder.
    drovik_test::TempDir dir_;
    drovik_test::test_log testLog_;
    NoTokenSources clean_;
    std::optional<ScopedEnv> path_;
};

TEST_F(Download, TokenSourcesAreTriedInOrder) {
    // f1 and f2 are token files whose padding checks trimming; cfg is removed and rewritten for
    // each case.
    std::string cfg = dir_ / "system.yaml", f1 = dir_ / "t1", f2 = dir_ / "t2";
    struct Case {
        const char* name;
        std::string config;  // system.yaml text, "" for no file
        std::vector<std::pair<const char*, std::string>> env;
        std::string token, source, warning;
    };
    // In the first case both the ciphertext and the deciphered text carry spaces or a newline, so
    // the expected "from-config" shows that each is trimmed. The file source wins there even over
    // MODELSCOPE_ACCESS_TOKEN_FILE and MODELSCOPE_API_TOKEN.
    const Case cases[] = {
        {"system.yaml wins",
         "system:\n  modelScopeAccessTokenEnc: \" " + sealed(" from-config\n") + " \"\n",
         {{"MODELSCOPE_ACCESS_TOKEN_FILE", f1}, {"MODELSCOPE_API_TOKEN", "env"}},
         "from-config",
         "system.yaml(modelScopeAccessTokenEnc)",
         ""},
        {"a ciphertext that does not decipher",
         "system:\n  modelScopeAccessTokenEnc: bm90LWNpcGhlcg==\n",
         {{"MODELSCOPE_ACCESS_TOKEN_FILE", f1}},
         "from-file-1",
         "MODELSCOPE_ACCESS_TOKEN_FILE(file)",
         "decrypt ModelScope token from system.yaml failed"},
        {"key names are exact",
         "System:\n  modelscopeaccesstokenenc: " + sealed("x") + "\n",
         {{"TARNEL_MODELSCOPE_TOKEN_FILE", f2}},
         "from-file-2",
         "TARNEL_MODELSCOPE_TOKEN_FILE(file)",
         ""},
        {"a malformed system.yaml",
         "system: [unclosed\n",
         {{"TARNEL_ACCESS_TOKEN", " tarnel "}},
         "tarnel",
         "TARNEL_ACCESS_TOKEN",
         "unmarshal system.yaml for ModelScope token failed"},
        {"a blank token file",
         "",
         {{"MODELSCOPE_ACCESS_TOKEN_FILE", dir_ / "blank"}, {"TARNEL_MODELSCOPE_TOKEN_FILE", f2}},
         "from-file-2",
         "TARNEL_MODELSCOPE_TOKEN_FILE(file)",
         "ModelScope token file empty after trim, try next source"},
        {"an unreadable token file",
         "",
         {{"MODELSCOPE_ACCESS_TOKEN_FILE", dir_ / "missing"}, {"MODELSCOPE_ACCESS_TOKEN", "ma"}},
         "ma",
         "MODELSCOPE_ACCESS_TOKEN",
         "ModelScope token file unreadable, try next source"},
        {"blank variables are skipped",
         "",
         {{"TARNEL_ACCESS_TOKEN", "  "}, {"MODELSCOPE_API_TOKEN", "api"}},
         "api",
         "MODELSCOPE_API_TOKEN",
         ""},
        {"no source", "", {{"MODELSCOPE_TOKEN", "only-for-the-script"}}, "", "", ""},
    };
    // f1's newlines and spaces must trim to "from-file-1"; blank holds only whitespace and must be
    // skipped with a warning.
    writeFile(f1, "\n from-file-1 \n");
    writeFile(f2, "from-file-2");
    writeFile(dir_ / "blank", "  \n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first keeps one case's system.yaml from leaking into a case that
        // expects none.
        std::filesystem::remove(cfg);
        if (!c.config.empty()) writeFile(cfg, c.config);
        std::vector<std::unique_ptr<ScopedEnv>> env;
        // The variables live in this vector, so each one is restored when the iteration ends and
        // the next case starts from NoTokenSources alone.
        for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v.c_str()));
        // Only log text written after this offset is searched, so one case's warning cannot
        // satisfy a later case.
        size_t logged = readAll(testLog_.path()).size();
        auto got = platform::modelScopeAccessToken(files());
        EXPECT_EQ(got.token, c.token);
        EXPECT_EQ(got.source, c.source);
        std::string log = readAll(testLog_.path()).substr(logged);
        // An empty warning is not checked for absence; those cases check only token and source.
        if (!c.warning.empty()) {
            EXPECT_THAT(log, HasSubstr(c.warning));
        }
    }
}

TEST_F(Download, TheChildGetsTheArgumentsAndTheTokenOnlyInItsEnvironment) {
    recordingInterpreter();
    // TERM is set to a colour terminal so the child's TERM=dumb proves it is overridden, not just
    // added.
    ScopedEnv term("TERM", "xterm-256color"), keep("KEEP_ME", "kept"),
        token("TARNEL_ACCESS_TOKEN", "s3cret-token");
    size_t logged = readAll(testLog_.path()).size();
    std::string target = dir_ / "models/m";
    {
        // The capture is scoped so that the child's "last out" and "last err" stay out of the test
        // output and the descriptors come back before the next download.
        drovik_test::capture_fd out(1), err(2);
        ASSERT_FALSE(platform::DownloadModelScope("zelmot/qwen", target, files()).Failed());
    }
    // The script path comes first, then the model and the target folder after their flags.
    EXPECT_EQ(lines(readAll(dir_ / "record/args")),
              (std::vector<std::string>{files().script, "--model", "zelmot/qwen", "--save_dir", target}));
    auto env = childEnv();
    // One token source is copied into three variables for the child; KEEP_ME shows the rest of the
    // parent's environment is passed on.
    for (const char* want :
         {"PYTHONUNBUFFERED=1", "TERM=dumb", "TQDM_NCOLS=120", "KEEP_ME=kept",
          "MODELSCOPE_API_TOKEN=s3cret-token", "TARNEL_MODELSCOPE_ACCESS_TOKEN=s3cret-token",
          "MODELSCOPE_ACCESS_TOKEN=s3cret-token"})
        EXPECT_THAT(env, ::testing::Contains(want));
    EXPECT_THAT(env, Not(::testing::Contains("TERM=xterm-256color")));
    std::string log = readAll(testLog_.path()).substr(logged);
    // The log names the source of the token; the next check shows it never records the token
    // itself.
    EXPECT_THAT(
        log,
        HasSubstr(
            R"("msg":"using access token for ModelScope download","appName":"tarnel","source":"TARNEL_ACCESS_TOKEN")"));
    EXPECT_THAT(log, HasSubstr("Python script executed successfully"));
    EXPECT_THAT(log, Not(HasSubstr("s3cret-token")));

    // Without a source the child gets none of the token variables, but keeps what it inherits.
    ScopedEnv none("TARNEL_ACCESS_TOKEN", nullptr), inherited("MODELSCOPE_TOKEN", "inherited");
    {
        drovik_test::capture_fd out(1), err(2);
        ASSERT_FALSE(platform::DownloadModelScope("zelmot/qwen", target, files()).Failed());
    }
    env = childEnv();
    EXPECT_THAT(env, ::testing::Contains("MODELSCOPE_TOKEN=inherited"));
    // The anchored regex matches only the three injected names, so the inherited MODELSCOPE_TOKEN
    // line does not trip it.
    for (const auto& e : env)
        EXPECT_THAT(e, Not(::testing::ContainsRegex(
                           "^(MODELSCOPE_API|TARNEL_MODELSCOPE_ACCESS|MODELSCOPE_ACCESS)_TOKEN=")));
}

TEST_F(Download, AFailingChildIsReportedAfterAllItsOutputWasCopied) {
    recordingInterpreter();
    // More than a pipe holds, on standard error first: both streams must be drained at once.
    ScopedEnv bulk("FAKE_BULK", "300000"), code("FAKE_EXIT", "1");
    drovik_test::capture_fd out(1), err(2);
    errs::Error e = platform::DownloadModelScope("m", dir_ / "t", files());
    std::string o = out.text(), r = err.text();
    // The child's exit code 1 comes back inside this exact message once both streams are copied.
    EXPECT_EQ(e.Message(), "Python script failed with error: exit status 1");
    // Both streams must arrive whole and in order with their last lines, so no output is lost
    // after the child exits.
    EXPECT_EQ(o, std::string(300000, 'o') + "last out\n");
    EXPECT_EQ(r, std::string(300000, 'e') + "last err\n");
}

// A process the download left behind in a session of its own (out of its group's reach) keeps the output
// streams: the copy stops once the download itself has exited.
TEST_F(Download, TheCopyEndsWithTheChildThoughAProcessItLeftKeepsItsOutput) {
    const std::string pidFile = dir_ / "left.pid";
    // The script starts sleep in a new session that keeps stdout and stderr open, waits until its
    // pid is written, then prints and exits.
    interpreter("#!/bin/sh\nsetsid sh -c 'echo $$ > \"$0\"; exec sleep 600' " + pidFile + " &\nuntil [ -s " +
                pidFile + " ]; do sleep 0.01; done\necho 'last out'\n");
    // If the copy waited for end of file instead of the child's exit, it would block for the
    // sleep's 600 seconds and the 60-second limit would fail the test.
    auto r = drovik_test::forked_call(
        [&] {
            drovik_test::capture_fd out(1), err(2);
            errs::Error e = platform::DownloadModelScope("m", dir_ / "t", files());
            std::string o = out.text();
            EXPECT_FALSE(e.Failed()) << e.Message();
            EXPECT_EQ(o, "last out\n");
        },
        std::chrono::seconds(60));
    // The "0" prefix makes an empty or missing pid file parse as 0 rather than throw, and only a
    // positive pid is killed.
    if (pid_t left = static_cast<pid_t>(std::stol("0" + readAll(pidFile))); left > 0) ::kill(left, SIGKILL);
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(Download, AMissingInterpreterIsReported) {
    // PATH points at a folder that does not exist, so the lookup fails before any process starts.
    path_.emplace("PATH", (dir_ / "nowhere").c_str());
    EXPECT_EQ(platform::DownloadModelScope("m", dir_ / "t", files()).Message(),
              "exec: \"zyn-python3\": executable file not found in $PATH");
}

// The recording interpreter ignores the script, so only the manager's handling of the file is
// tested here.
TEST_F(Download, TheScriptFileIsWrittenOnlyWhenItDiffers) {
    recordingInterpreter();
    std::string script = files().script;
    drovik_test::capture_fd out(1), err(2);
    ASSERT_FALSE(platform::DownloadModelScope("m", dir_ / "t", files()).Failed());
    EXPECT_EQ(readAll(script), platform::ModelScopeScript());
    struct stat st {};
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The script's folder is created with mode 0755 and the script with 0644.
    EXPECT_EQ(std::filesystem::status(dir_ / "tarnel").permissions(), std::filesystem::perms(0755));

    // An identical file is left alone (its time stays), an edited one is replaced, keeping its mode.
    timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    // The script is given a fixed old modification time, so a rewrite of identical content would
    // show as a changed mtime.
    ASSERT_EQ(::utimes(script.c_str(), old), 0);
    ASSERT_FALSE(platform::DownloadModelScope("m", dir_ / "t", files()).Failed());
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);

    // A different content with mode 0600 must be replaced, and its mode carried over to the new
    // file.
    writeFile(script, "print('edited')\n", 0600);
    ino_t edited = 0;
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    edited = st.st_ino;
    ASSERT_FALSE(platform::DownloadModelScope("m", dir_ / "t", files()).Failed());
    EXPECT_EQ(readAll(script), platform::ModelScopeScript());
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, edited);  // a new file renamed into place, never rewritten while it may run
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Download, UsesTheManagersFixedPaths) {
    // unshare and mounting need root; without it the test skips instead of failing.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    recordingInterpreter();
    // The forked child exits with kSkip when it cannot set up the namespace, so the parent skips
    // rather than fails.
    constexpr int kSkip = 77;
    pid_t pid = ::fork();
    if (pid == 0) {
        // A private recursive / keeps the tmpfs mount from reaching the host, and tmpfs on /opt
        // gives the fixed paths a scratch filesystem that vanishes with the child.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/opt", "tmpfs", 0, nullptr) != 0)
            ::_exit(kSkip);
        std::filesystem::create_directories("/opt/quorvi/vmx/tarnel/configs");
        writeFile("/opt/quorvi/vmx/tarnel/configs/system.yaml",
                  "system:\n    modelScopeAccessTokenEnc: " + sealed("fixed-path-token") + "\n");
        drovik_test::capture_fd out(1), err(2);
        // No files() argument, so the defaults under /opt must be used for both the config and the
        // script.
        errs::Error e = platform::DownloadModelScope("m", dir_ / "t");
        bool written =
            readAll("/opt/quorvi/vmx/tarnel/download_model_scope.py") == platform::ModelScopeScript();
        ::_exit(!e.Failed() && written ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no mount namespace here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The recording lands in dir_, outside /opt, so the parent can still read what the child's
    // interpreter saw.
    EXPECT_THAT(childEnv(), ::testing::Contains("MODELSCOPE_API_TOKEN=fixed-path-token"));
    EXPECT_EQ(lines(readAll(dir_ / "record/args")).at(0), "/opt/quorvi/vmx/tarnel/download_model_scope.py");
}

TEST_F(Download, TheScriptUnderPython3WithAStubClient) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs Debian's python3";
    // zyn-python3 hands its arguments straight to the real interpreter.
    interpreter("#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
    std::string stub = drovik_test::source_dir() + "/tests/manager/fixtures/modelscope_stub";
    // PYTHONPATH puts the stub client ahead of any installed one, and PYTHONDONTWRITEBYTECODE
    // keeps bytecode caches out of the fixtures folder.
    ScopedEnv pythonPath("PYTHONPATH", stub.c_str()), noCache("PYTHONDONTWRITEBYTECODE", "1"),
        log("STUB_MODELSCOPE_LOG", (dir_ / "calls").c_str());
    struct Case {
        const char* name;
        const char* mode;
        const char* token;  // in MODELSCOPE_ACCESS_TOKEN of the manager
        std::vector<nlohmann::json> calls;
        std::string error;
    };
    // Each stub call is reduced to its name and token for comparison; a null token means the call
    // carried none.
    nlohmann::json withToken = {{"call", "snapshot_download"}, {"token", "tk"}},
                   anonymous = {{"call", "snapshot_download"}, {"token", nullptr}},
                   login = {{"call", "login"}, {"token", "tk"}};
    const Case cases[] = {
        {"token argument", "", "tk", {withToken}, ""},
        {"older client: hub login, then without the argument", "old-client", "tk", {login, anonymous}, ""},
        {"older client without a hub", "no-hub", "tk", {}, "Python script failed with error: exit status 1"},
        {"no token", "", nullptr, {anonymous}, ""},
        {"download failure", "fail", nullptr, {anonymous}, "Python script failed with error: exit status 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call log and the output folder are cleared so that each case sees only its own calls
        // and files.
        std::filesystem::remove(dir_ / "calls");
        std::filesystem::remove_all(dir_ / "out");
        // A null token unsets MODELSCOPE_ACCESS_TOKEN, and the "" mode gives the stub's default
        // behaviour.
        ScopedEnv mode("STUB_MODELSCOPE_MODE", c.mode), token("MODELSCOPE_ACCESS_TOKEN", c.token);
        drovik_test::capture_fd out(1), err(2);
        errs::Error e = platform::DownloadModelScope("zelmot/tiny", dir_ / "out", files());
        std::string o = out.text(), r = err.text();
        EXPECT_EQ(e.Message(), c.error) << r;
        std::vector<nlohmann::json> calls;
        for (const auto& l : lines(readAll(dir_ / "calls"))) {
            // Each line of the call log is one JSON object; fields beyond call and token are
            // checked only for snapshot_download.
            auto j = nlohmann::json::parse(l);
            calls.push_back({{"call", j["call"]}, {"token", j["token"]}});
            if (j["call"] == "snapshot_download") {
                EXPECT_EQ(j["model_id"], "zelmot/tiny");
                EXPECT_EQ(j["local_dir"], dir_ / "out");
            }
        }
        EXPECT_EQ(calls, c.calls);
        // Output is checked only when a download call was made, since the no-hub case fails before
        // any download.
        if (!calls.empty() && calls.back()["call"] == "snapshot_download") {
            EXPECT_THAT(o, HasSubstr("Downloading zelmot/tiny"));
            EXPECT_THAT(r, HasSubstr("progress 100%"));
        }
        if (c.error.empty()) {
            // On success model.bin holds the model id, showing that the download reached the
            // target folder.
            EXPECT_EQ(readAll(dir_ / "out/model.bin"), "zelmot/tiny");
        } else {
            EXPECT_THAT(r, HasSubstr("download of zelmot/tiny failed: "));
        }
    }

    // Both options are required.
    drovik_test::child_process py({"/usr/bin/python3", files().script, "--save_dir", dir_ / "out"});
    // Exit code 2 with a message naming --model shows the script's argument parser rejects the
    // call before any download.
    EXPECT_EQ(py.wait_exit(std::chrono::seconds(60)), 2);
    EXPECT_THAT(py.err(), HasSubstr("the following arguments are required: --model"));
}

}  // namespace
}  // namespace modelscope_test
