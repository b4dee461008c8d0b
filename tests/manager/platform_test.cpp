// Host helpers: device type and SoC from fixture files, MD5 and AES-CFB vectors, the confirmation prompt,
// file patterns, JSON files, child programs, the process lookup and the package address lookup.
#include "internal/platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/config/config.h"
#include "internal/platform/spawn.h"
#include "pkg/logger/logger.h"
#include "support/capture_fd.h"
#include "support/forked_call.h"
#include "support/loopback_http.h"
#include "support/rarevi_fixture.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace platform_test {

namespace fs = std::filesystem;
using drovik_test::LoopbackHttp;
using drovik_test::readAll;
using drovik_test::TempDir;

namespace {

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Reads two hex digits per byte and ignores an odd trailing digit, so "2b7e" gives two bytes, 0x2b
// and 0x7e.
std::string unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

using drovik_test::encipherRarevi;

std::string record(const std::string& cpu, const std::string& plat, const std::string& flavor) {
    return drovik_test::socRecord(cpu, plat, flavor);
}

// The rarevi file holds an enciphered record and ptf.json a plain one. The type is "linux" only
// when the flavor is exactly "enterprise"; otherwise the SoC digits come from ptf.json's cpu
// field.
TEST(Device, TypeAndSocFromTheDescriptionFiles) {
    struct Case {
        const char* name;
        std::string rarevi;  // "-" for no file
        std::string ptf;     // "-" for no file, "<dir>" for an unreadable one
        std::string type;
        std::string soc;  // or the error
        bool ok;
    };
    // Digits are joined from each run in the name, so "SM8550v2" gives "85502"; a corrupt or
    // missing rarevi leaves the type empty but still falls back to ptf.json.
    const Case cases[] = {
        {"enterprise rarevi", encipherRarevi(record("QCS6490", "SM8550", "enterprise")), "-", "linux", "8550",
         true},
        {"other flavor reads ptf.json", encipherRarevi(record("x", "SM8550", "consumer")),
         record("QCS6490", "", ""), "android", "6490", true},
        {"no rarevi", "-", record("SM8550v2", "", ""), "", "85502", true},
        {"flavor is matched exactly", encipherRarevi(record("x", "SM8550", "Enterprise")),
         record("QCS8250", "", ""), "android", "8250", true},
        {"corrupt rarevi", "bm90IGNpcGhlcg==", record("QCS6490", "", ""), "", "6490", true},
        {"nothing at all", "-", "-", "", "Soc not exists.", false},
        {"ptf.json not JSON", "-", "{cpuHardware", "", "Failed to unmarshal json.", false},
        {"ptf.json unreadable", "-", "<dir>", "", "Failed to read SocPath.", false},
    };
    for (const auto& c : cases) {
        TempDir t;
        // None of the three paths exist until the case writes them; machine is never written here.
        platform::DeviceFiles files{t / "rarevi", t / "ptf.json", t / "machine"};
        if (c.rarevi != "-") writeText(files.rarevi, c.rarevi);
        if (c.ptf == "<dir>") {
            // A folder where the file should be makes reading fail, which is reported differently
            // from a missing file.
            fs::create_directory(files.ptfJson);
        } else if (c.ptf != "-") {
            writeText(files.ptfJson, c.ptf);
        }
        EXPECT_EQ(platform::getQuorviTypeByFile(files), c.type) << c.name;
        // getSocType prints the parsed record in the enterprise case, so stdout is captured and
        // compared.
        drovik_test::capture_fd out(1);
        auto soc = platform::getSocType("", files);
        std::string printed = out.text();
        ASSERT_EQ(soc.Ok(), c.ok) << c.name;
        EXPECT_EQ(c.ok ? *soc : soc.Err().Message(), c.soc) << c.name;
        if (c.type == "linux") {
            EXPECT_EQ(printed, "socfg:  {QCS6490 SM8550 enterprise}\n");
        }
        // A configured SoC is taken as it is.
        EXPECT_EQ(platform::getSocType("8775", files).Value(), "8775") << c.name;
    }
}

TEST(Device, ConfiguredTypeWinsAndMachineIsTrimmed) {
    config::Conf conf;
    // The configured type is returned unchanged, with no case folding.
    conf.system.quorviType = "Linux";  // not "linux": callers take the Android road
    config::Conf* saved = config::GlobalConf;
    config::GlobalConf = &conf;
    EXPECT_EQ(platform::GetQuorviType(), "Linux");
    // EXPECT keeps going on failure, so the saved configuration is always put back before the rest
    // of the test runs.
    config::GlobalConf = saved;

    TempDir t;
    writeText(t / "machine", "  SM8550\n");
    // Leading spaces and the trailing newline are trimmed; a missing file gives an empty string,
    // not an error.
    EXPECT_EQ(platform::GetSocMachine({.machine = t / "machine"}), "SM8550");
    EXPECT_EQ(platform::GetSocMachine({.machine = t / "missing"}), "");

    using V = std::vector<std::string>;
    // Each run of digits becomes its own element in order, so "SM8550v2-r10" gives three parts and
    // a name without digits gives none.
    EXPECT_EQ(platform::getNumbersUsingRegex("SM8550v2-r10"), (V{"8550", "2", "10"}));
    EXPECT_EQ(platform::getNumbersUsingRegex("none"), V{});
}

TEST(Crypto, DigestAndAesCfbVectors) {
    EXPECT_EQ(platform::Sha256Str("abc").Value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(platform::Md5Str("").Value(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(platform::Md5Str("abc").Value(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(platform::Md5Str("The quick brown fox jumps over the lazy dog").Value(),
              "9e107d9d372bb6826bd81d3542a419d6");

    // CFB128-AES128 from NIST SP 800-38A, F.3.13, with its IV in front.
    const std::string key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    const std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
    // DecryptAES expects the 16-byte IV in front of the ciphertext, so the standard vector is
    // passed as IV plus one block.
    EXPECT_EQ(platform::DecryptAES(iv + unhex("3b3fd92eb72dad20333449f8e83cfb4a"), key).Value(),
              unhex("6bc1bee22e409f96e93d7e117393172a"));

    auto sealed = platform::EncryptAES("token file contents", "qw7ert5yui3opz1x");
    ASSERT_TRUE(sealed.Ok());
    // The output is the 16-byte IV plus one byte per plaintext byte, 16 + 19, because CFB adds no
    // padding.
    EXPECT_EQ(sealed->size(), 16 + 19u);
    // A fresh random IV on each call makes two encryptions of the same text differ.
    EXPECT_NE(*sealed, platform::EncryptAES("token file contents", "qw7ert5yui3opz1x").Value());  // fresh IV
    EXPECT_EQ(platform::DecryptAES(*sealed, "qw7ert5yui3opz1x").Value(), "token file contents");
    // A wrong key gives different bytes, not an error, since CFB has no integrity check.
    EXPECT_NE(platform::DecryptAES(*sealed, "another key 16by").Value(), "token file contents");

    // Input shorter than one IV is an error; exactly 16 bytes is an IV with an empty ciphertext
    // and gives "".
    EXPECT_EQ(platform::DecryptAES(std::string(15, 'x'), key).Err().Message(), "密文太短");
    EXPECT_EQ(platform::DecryptAES(std::string(16, 'x'), key).Value(), "");
    EXPECT_EQ(platform::EncryptAES("x", "bad").Err().Message(), "crypto/aes: invalid key size 3");
}

TEST(Prompt, ConfirmDeletionAnswers) {
    struct Case {
        const char* input;
        bool want;
        bool reminder;
    };
    // "y" or "yes" in any case, trimmed, is true; "n" or "no" is false at once. Anything else,
    // including an empty line or end of input, is false after one reminder line.
    const Case cases[] = {{"Y\n", true, false},  {" yes \n", true, false}, {"YES", true, false},
                          {"n\n", false, false}, {"No\n", false, false},   {"yep\n", false, true},
                          {"\n", false, true},   {"", false, true}};
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out;
        EXPECT_EQ(platform::ConfirmDeletion(in, out), c.want) << c.input;
        std::string want = "Are you sure you want to perform the operation?(yes/no): ";
        if (c.reminder) want += "Please type yes or no and then press enter:\n";
        EXPECT_EQ(out.str(), want) << c.input;
    }
}

TEST(Files, PatternsAndJsonFiles) {
    TempDir t;
    writeText(t / "model.zynem", "x");
    // t / "" ends in a slash, and the pattern is matched against the names listed in that folder.
    EXPECT_TRUE(platform::CheckFilePattern(t / "", "*.zynem").Value());
    EXPECT_FALSE(platform::CheckFilePattern(t / "", "*.bin").Value());
    // A folder that does not exist gives false, not an error.
    EXPECT_FALSE(platform::CheckFilePattern(t / "absent", "*.zynem").Value());
    // Each malformed pattern is reported with the pattern in the message rather than treated as no
    // match.
    for (const char* bad : {"[", "model[].x", "a\\", "[a-]"}) {
        auto r = platform::CheckFilePattern(t / "", bad);
        EXPECT_EQ(r.Err().Message(),
                  std::string("failed to files with pattern ") + bad + ": syntax error in pattern");
    }

    // The folder is listed, not pasted into the pattern: its own "[", "*" and "?" match only themselves.
    fs::create_directory(t / "m[1]*?");
    writeText(t / "m[1]*?/b.zynem", "x");
    writeText(t / "m[1]*?/.a.zynem", "x");
    // m1x is what "m[1]*?" matches when read as a pattern, so finding c.gguf there would mean the
    // folder name was used as one.
    fs::create_directory(t / "m1x");  // what the folder name would match as a pattern
    writeText(t / "m1x/c.gguf", "x");
    EXPECT_TRUE(platform::CheckFilePattern(t / "m[1]*?", "*.zynem").Value());
    EXPECT_FALSE(platform::CheckFilePattern(t / "m[1]*?", "*.gguf").Value());
    // Names come back sorted and without the folder, and "*" matches a leading dot, so ".a.zynem"
    // is listed.
    EXPECT_EQ(platform::ListFilePattern(t / "m[1]*?", "*.zynem").Value(),
              (std::vector<std::string>{".a.zynem", "b.zynem"}));

    // umask can only be read by setting it, so it is set to 0 and put straight back.
    mode_t mask = ::umask(0);
    ::umask(mask);
    nlohmann::ordered_json v = {{"prompt", "<|im_start|>a&b"}, {"n", 1}};
    ASSERT_FALSE(platform::WriteToJsonFile(t / "api_cfg.json", v).Failed());
    // WriteToJsonFile keeps insertion order, indents by two spaces, ends with a newline, leaves
    // "<", ">" and "&" as they are and creates the file 0644 less the umask.
    EXPECT_EQ(readAll(t / "api_cfg.json"), "{\n  \"prompt\": \"<|im_start|>a&b\",\n  \"n\": 1\n}\n");
    ASSERT_FALSE(platform::CreateFileWithData(t / "model.json", v).Failed());
    EXPECT_EQ(readAll(t / "model.json"),
              "{\n  \"prompt\": \"\\u003c|im_start|\\u003ea\\u0026b\",\n  \"n\": 1\n}\n");
    struct stat st {};
    ::stat((t / "api_cfg.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
    ::stat((t / "model.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    // A missing parent folder is not created, so the write fails.
    EXPECT_TRUE(platform::WriteToJsonFile(t / "no/dir/x.json", v).Failed());
}

TEST(Processes, ExecScriptCapturesAndMasksTheKey) {
    drovik_test::test_log testLog;
    EXPECT_FALSE(platform::ExecScript("/bin/sh", {"-c", "echo fine; exit 0"}).Failed());
    // A non-zero exit is reported as "exit status N" and the stderr text goes to the log rather
    // than the error.
    EXPECT_EQ(platform::ExecScript("/bin/sh", {"-c", "echo oops >&2; exit 3"}).Message(), "exit status 3");
    EXPECT_EQ(platform::ExecScript("no-such-program-for-tests", {}).Message(),
              "exec: \"no-such-program-for-tests\": executable file not found in $PATH");
    // The value after a separate --api_key and the value in the --api_key= form are both masked in
    // the logged argument list.
    EXPECT_FALSE(platform::ExecScript("true", {"start", "--api_key", "sk-live-secret",
                                               "--api_key=sk-joined-secret", "--port", "8888"})
                     .Failed());

    std::string log = readAll(testLog.path());
    EXPECT_EQ(log.find("sk-live-secret"), std::string::npos);
    EXPECT_EQ(log.find("sk-joined-secret"), std::string::npos);
    // Arguments are logged as one bracketed, space-joined string.
    EXPECT_NE(log.find(R"("args":"[start --api_key ****** --api_key=****** --port 8888]")"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(R"("stderr":"oops\n")"), std::string::npos) << log;
}

TEST(Processes, ExecScriptReturnsWhenTheProgramEndsEvenIfItsDaemonKeepsTheOutput) {
    TempDir t;
    std::string pidFile = t / "daemon.pid";
    // The background sleep inherits the captured output; the script itself ends at once.
    errs::Error err =
        platform::ExecScript("/bin/sh", {"-c", "sleep 120 & echo $! > " + pidFile + "; echo up"});
    EXPECT_FALSE(err.Failed()) << err.Message();
    // The daemon's pid is read from the file the shell wrote, so the sleep is killed rather than
    // left running.
    pid_t daemon = static_cast<pid_t>(std::stol(readAll(pidFile)));
    ::kill(daemon, SIGKILL);
}

// The tied child's shell lists its own descriptors: its three streams, nothing else. Its output ends
// with its own copies of them, though it runs on.
TEST(Processes, ATiedChildStartsWithItsThreeStreamsOnly) {
    // The work runs in a forked process so that marking descriptors close-on-exec and the
    // 60-second limit do not touch the test runner.
    auto r = drovik_test::forked_call(
        [] {
            // Whatever this process holds is closed at exec, so that a descriptor the child shows is its own.
            for (const auto& e : fs::directory_iterator("/proc/self/fd"))
                if (int fd = std::stoi(e.path().filename()); fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            // One pipe serves as both stdout and stderr of the child.
            auto out = platform::detail::MakePipe();
            ASSERT_TRUE(out.Ok());
            platform::detail::TiedChild child;
            // The shell lists its own descriptors, then closes stdout and stderr before exec'ing
            // sleep, so the pipe reaches end of file while the child still runs.
            auto pid = child.Start("/bin/sh", {"-c", "ls /proc/$$/fd; exec >&- 2>&- sleep 600"}, environ,
                                   out->write, out->write);
            ::close(out->write);
            ASSERT_TRUE(pid.Ok()) << pid.Err().Message();
            std::string listed;
            char buf[256];
            for (ssize_t n; (n = ::read(out->read, buf, sizeof buf)) > 0;)
                listed.append(buf, static_cast<size_t>(n));
            // Exactly 0, 1 and 2 means Start passed no other descriptor to the child.
            EXPECT_EQ(listed, "0\n1\n2\n");
            ::kill(*pid, SIGKILL);
            // The child is killed first, so Wait returns at once and reaps it.
            EXPECT_TRUE(child.Wait().Ok());
        },
        std::chrono::seconds(60));
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(Processes, GetProcessStatusTakesTheNameAsData) {
    TempDir t;
    std::string marker = t / "injected";
    // The name carries a command separator, a comment and a command substitution; an empty result
    // and no marker file show it is matched as plain text.
    auto none =
        platform::GetProcessStatus("no-such-process-x1y2; touch " + marker + " #$(touch " + marker + ")");
    ASSERT_TRUE(none.Ok()) << none.Err().Message();
    EXPECT_EQ(*none, "");
    EXPECT_FALSE(fs::exists(marker));

    // A process we start ourselves, found by its unusual argument.
    pid_t pid = 0;
    char arg[] = "86399.4321";
    char prog[] = "sleep";
    char* argv[] = {prog, arg, nullptr};
    ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    auto found = platform::GetProcessStatus("86399.4321");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(found.Ok()) << found.Err().Message();
    EXPECT_NE(found->find("sleep 86399.4321"), std::string::npos) << *found;
    // The result must not include a line for a grep run as part of the lookup.
    EXPECT_EQ(found->find("grep"), std::string::npos) << *found;
}

TEST(Processes, CheckSudo) {
    if (::getuid() != 0) {
        EXPECT_FALSE(platform::CheckSudo());
        return;
    }
    EXPECT_TRUE(platform::CheckSudo());
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child drops to a non-root uid; exit 2 marks a failed setuid and 1 a wrong answer,
        // and either fails the check below.
        if (::setuid(65534) != 0) ::_exit(2);
        ::_exit(platform::CheckSudo() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Packages, GetPkgUrlReadsTheContentServersList) {
    auto srv = std::make_unique<httplib::Server>();
    // Each route answers HTTP 200 with a JSON body; the code field in that body is what the client
    // checks, not the HTTP status.
    auto route = [&srv](const std::string& prefix, int code, const std::string& data) {
        srv->Get(prefix + "/api/v1/file/pkg/list", [code, data](const httplib::Request&,
                                                                httplib::Response& res) {
            res.set_content(R"({"code":)" + std::to_string(code) + R"(,"message":"m","data":)" + data + "}",
                            "application/json");
        });
    };
    route(
        "/list", 200,
        R"([{"name":"rag","url":"http://x/rag.deb"},{"name":"open","url":"http://x/api.deb"},{"name":"ui","url":""}])");
    // The error text carries the data field, not "m" from the message field.
    route("/fail", 500, R"("maintenance")");
    route("/null", 200, "null");
    route("/object", 200, R"({"name":"open"})");
    // The fake server takes ownership of the routes, and fake.url() is its loopback address.
    LoopbackHttp fake(std::move(srv));

    struct Case {
        std::string prefix, name, want;
        bool ok;
    };
    const Case cases[] = {
        {"/list/", "open", "http://x/api.deb", true},  // one trailing "/" of the address is dropped
        {"/list", "rag", "http://x/rag.deb", true},
        {"/list", "ui", "pkg ui has no url", false},
        {"/list", "other", "failed to get pkg url", false},
        {"/fail", "open", "API server returned error status 500: maintenance", false},
        {"/null", "open", "get pkg url failed, response.Data is empty", false},
        {"/object", "open", "unexpected pkg list data type: map[string]interface {}", false},
    };
    for (const auto& c : cases) {
        auto got = platform::GetPkgUrl(fake.url() + c.prefix, c.name);
        ASSERT_EQ(got.Ok(), c.ok) << c.prefix << " " << c.name;
        EXPECT_EQ(c.ok ? *got : got.Err().Message(), c.want);
    }
    EXPECT_TRUE(
        platform::GetPkgUrl("http://127.0.0.1:1", "open").Err().Message().starts_with("request failed: "));
}

}  // namespace

}  // namespace platform_test
