// Tests of system.yaml loading (case-blind names, weak typing, errors) and saving (layout, kept keys, atomic
// write).
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/forked_call.h"

namespace config_test {

namespace fs = std::filesystem;

namespace {

// Fixture that gives each test its own empty folder under the system temp directory, with a
// system.yaml path inside it; tests write, load and save through that one path.
class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder name joins the process id and the test name, so separate tests and parallel
        // runs never share files; remove_all first clears anything an earlier crashed run left
        // behind.
        dir_ = fs::temp_directory_path() / ("config_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "system.yaml").string();
    }
    // Removing the whole folder also deletes any extra or temporary file a save left behind.
    void TearDown() override { fs::remove_all(dir_); }

    // Replaces the file with exactly `text`; the temporary stream is flushed and closed at the end
    // of the statement, so the next load sees the new bytes.
    void write(const std::string& text) { std::ofstream(path_) << text; }
    // Returns the whole file byte for byte, so tests can compare a saved layout exactly.
    std::string read() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
    std::string path_;
};

// Runs `body` in a forked child and returns its exit status.
int inChild(const std::function<int()>& body) {
    // The child passes body's return value to std::exit, so that value becomes the exit code read
    // back from forked_call; only 0 to 255 survive that trip.
    return drovik_test::forked_call([&] { std::exit(body()); }).code;
}

// A config in camelCase with quoted numeric strings; tests use it both as input and as the
// expected unchanged bytes after a failed save.
const char* kCamel = R"(log:
    filePath: /var/log/tarnel/manager.log
    name: tarnel
    maxSize: 10
    maxAge: 7
    maxBackups: 3
api:
    host: 127.0.0.1
    port: 8888
    linuxServerPort: "8910"
ragCms:
    address: https://cms.example.com/
aiot:
    address: https://aiot.example.com
rag:
    host: 127.0.0.1
    port: 7860
system:
    quorviType: linux
    socType: "8550"
    aiotSocType: QCS8550
    modelScopeAccessTokenEnc: abc==
auth:
    address: https://auth.example.com
)";

std::string transformNames(std::string text, int (*f)(int)) {
    // Change only the names (text before ':' on each line).
    std::stringstream in(text), out;
    std::string line;
    while (std::getline(in, line)) {
        // When a line has no colon, the loop condition fails at once and the line is copied
        // unchanged; text after the colon keeps its case, so "maxSize: 10" becomes "maxsize: 10"
        // under tolower.
        auto colon = line.find(':');
        for (size_t i = 0; i < colon && colon != std::string::npos; ++i)
            line[i] = static_cast<char>(f(line[i]));
        out << line << "\n";
    }
    return out.str();
}

// Loads the same text with names as written, all lower case and all upper case; every variant must
// fill the same fields, so name matching ignores case for both sections and keys.
TEST_F(ConfigFile, SectionNamesInAnyCaseLoadTheSameRecord) {
    for (const std::string& text :
         {std::string(kCamel), transformNames(kCamel, ::tolower), transformNames(kCamel, ::toupper)}) {
        write(text);
        auto loaded = config::LoadFile(path_);
        ASSERT_TRUE(loaded.Ok()) << loaded.Err().Message();
        const config::Conf& c = loaded->conf;
        EXPECT_EQ(c.log.filePath, "/var/log/tarnel/manager.log");
        EXPECT_EQ(c.log.maxSize, 10);
        EXPECT_EQ(c.log.maxAge, 7);
        EXPECT_EQ(c.log.maxBackups, 3);
        EXPECT_EQ(c.api.port, "8888");
        EXPECT_EQ(c.api.linuxServerPort, "8910");
        EXPECT_EQ(c.ragCms.address, "https://cms.example.com/");
        EXPECT_EQ(c.rag.port, "7860");
        EXPECT_EQ(c.system.socType, "8550");
        EXPECT_EQ(c.system.aiotSocType, "QCS8550");
        EXPECT_EQ(c.system.modelScopeAccessTokenEnc, "abc==");
        EXPECT_EQ(c.auth.address, "https://auth.example.com");
    }
}

// String fields accept numbers and booleans as text, and integer fields accept quoted numbers, hex
// and floats. Traced through the cases: true becomes "1", 2.9 truncates to 2, bare 0x10 parses as
// 16 while quoted '0x10' stays text, and null, an empty string or a missing key all give empty or
// zero.
TEST_F(ConfigFile, WeakTyping) {
    struct Case {
        const char* yaml;
        std::string port;
        int64_t maxSize;
    };
    const Case cases[] = {
        {"api: {port: 8888}\nlog: {maxSize: 5}", "8888", 5},
        {"api: {port: \"8888\"}\nlog: {maxSize: \"5\"}", "8888", 5},
        {"api: {port: '0x10'}\nlog: {maxSize: 0x10}", "0x10", 16},
        {"api: {port: true}\nlog: {maxSize: 2.9}", "1", 2},
        {"api: {port: ~}\nlog: {maxSize: \"\"}", "", 0},
        {"api: {}\nlog: {}", "", 0},
    };
    for (const Case& c : cases) {
        write(c.yaml);
        auto loaded = config::LoadFile(path_);
        ASSERT_TRUE(loaded.Ok()) << c.yaml << ": " << loaded.Err().Message();
        EXPECT_EQ(loaded->conf.api.port, c.port) << c.yaml;
        EXPECT_EQ(loaded->conf.log.maxSize, c.maxSize) << c.yaml;
    }
}

// A section absent from the file leaves its fields at empty string and zero, and this is not an
// error.
TEST_F(ConfigFile, MissingSectionsLeaveEmptyValues) {
    write("api:\n    host: h\n");
    auto loaded = config::LoadFile(path_);
    ASSERT_TRUE(loaded.Ok());
    EXPECT_EQ(loaded->conf.log.filePath, "");
    EXPECT_EQ(loaded->conf.log.maxSize, 0);
    EXPECT_EQ(loaded->conf.api.host, "h");
}

TEST_F(ConfigFile, Errors) {
    struct Case {
        const char* yaml;  // null: no file at all
        std::string prefix;
        std::string contains;
    };
    // Read errors cover a missing file, a folder at the path, and YAML that fails to parse or
    // whose top is not a map; unmarshal errors cover a value of the wrong kind for its field.
    const Case cases[] = {
        {nullptr, "read config file ", "no such file or directory"},
        {"", "read config file ", "is a directory"},  // the path names a folder
        {"api: [unclosed\n", "read config file ", "While parsing config: yaml: line"},
        {"- just\n- a list\n", "read config file ", "While parsing config"},
        {"log: {maxSize: big}\n", "unmarshal config file ", "cannot parse 'log.maxSize' as int"},
        {"log: plain\n", "unmarshal config file ", "'log' expected a map, got 'string'"},
        {"api: {port: [1, 2]}\n", "unmarshal config file ", "'api.port' expected type 'string'"},
    };
    for (const Case& c : cases) {
        fs::remove(path_);
        // An empty string means "make a folder at the path"; null leaves nothing there after the
        // remove above.
        if (c.yaml && !*c.yaml)
            fs::create_directory(path_);
        else if (c.yaml)
            write(c.yaml);
        auto loaded = config::LoadFile(path_);
        ASSERT_FALSE(loaded.Ok()) << (c.yaml ? c.yaml : "(missing)");
        // rfind from position 0 can only match at the start, so this checks that the message
        // begins with the prefix, the path and ": ".
        EXPECT_EQ(loaded.Err().Message().rfind(c.prefix + path_ + ": ", 0), 0u) << loaded.Err().Message();
        EXPECT_NE(loaded.Err().Message().find(c.contains), std::string::npos) << loaded.Err().Message();
    }
}

TEST_F(ConfigFile, AliasExpansionIsBounded) {
    // About 300 bytes that expand to 9^9 nodes: refused at once instead of keeping every command spinning.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
    // Each later anchor, b through i, lists the previous alias nine times, so the expanded node
    // count grows ninefold per level.
    for (char c = 'b'; c <= 'i'; ++c) {
        std::string prev = "*" + std::string(1, static_cast<char>(c - 1));
        bomb += std::string(1, c) + ": &" + std::string(1, c) + " [" + prev;
        for (int i = 0; i < 8; ++i) bomb += "," + prev;
        bomb += "]\n";
    }
    write(bomb);
    auto loaded = config::LoadFile(path_);
    ASSERT_FALSE(loaded.Ok());
    EXPECT_EQ(loaded.Err().Message(),
              "unmarshal config file " + path_ + ": yaml: document contains excessive aliasing");

    // Modest alias use still loads.
    write("rag: &svc\n    host: 10.0.0.1\n    port: 7860\napi: *svc\n");
    // An anchor on a whole section reused as another section fills both records from the same
    // values.
    loaded = config::LoadFile(path_);
    ASSERT_TRUE(loaded.Ok()) << loaded.Err().Message();
    EXPECT_EQ(loaded->conf.api.host, "10.0.0.1");
    EXPECT_EQ(loaded->conf.rag.port, "7860");
}

TEST_F(ConfigFile, UnreadableFileIsAReadError) {
    // Skipped as root because permission bits do not stop root from opening the file.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    write(kCamel);
    // The file stays present but has no permission bits, so the load fails on opening rather than
    // finding no file.
    fs::permissions(path_, fs::perms::none);
    auto loaded = config::LoadFile(path_);
    ASSERT_FALSE(loaded.Ok());
    EXPECT_NE(loaded.Err().Message().find("permission denied"), std::string::npos) << loaded.Err().Message();
}

// Saving writes top-level sections sorted by lower-cased name, keeps unknown top-level sections
// with their nested names lowered, quotes strings that would otherwise read as numbers, and writes
// each known section's keys under their camelCase names.
TEST_F(ConfigFile, SaveWritesSortedLowerCaseSectionsAndKeepsUnknownTopLevelKeys) {
    write(std::string(kCamel) +
          "Extra:\n    Nested: \"42\"\n    plain: 7\n    List: [a, \"1\", 2, {K: v}]\n" +
          "ragCms_unused: x\n");
    // An unknown key inside a known section is dropped on save.
    std::string text = read();
    // 8 is the length of "ragCms:\n", so the unknown key is inserted right after that section's
    // header.
    text.replace(text.find("ragCms:\n"), 8, "ragCms:\n    legacy: old\n");
    write(text);

    auto loaded = config::LoadFile(path_);
    ASSERT_TRUE(loaded.Ok()) << loaded.Err().Message();
    // Edits to the record must appear in the saved text; a field set to empty is written as ""
    // rather than dropped.
    loaded->conf.system.quorviType = "android";
    loaded->conf.system.socType = "";
    // SaveFile takes the reader from the load, which carries the kept unknown keys, together with
    // the edited record.
    ASSERT_FALSE(config::SaveFile(loaded->reader, loaded->conf).Failed());

    EXPECT_EQ(read(), R"(aiot:
    address: https://aiot.example.com
api:
    host: 127.0.0.1
    port: "8888"
    linuxServerPort: "8910"
auth:
    address: https://auth.example.com
extra:
    list:
        - a
        - "1"
        - 2
        - k: v
    nested: "42"
    plain: 7
log:
    filePath: /var/log/tarnel/manager.log
    name: tarnel
    maxSize: 10
    maxAge: 7
    maxBackups: 3
rag:
    host: 127.0.0.1
    port: "7860"
ragcms:
    address: https://cms.example.com/
ragcms_unused: x
system:
    quorviType: android
    socType: ""
    aiotSocType: QCS8550
    modelScopeAccessTokenEnc: abc==
)");

    // The saved file reads back as the same record, and saving again changes nothing.
    auto again = config::LoadFile(path_);
    ASSERT_TRUE(again.Ok()) << again.Err().Message();
    EXPECT_EQ(again->conf.ragCms.address, "https://cms.example.com/");
    EXPECT_EQ(again->conf.system.quorviType, "android");
    EXPECT_EQ(again->conf.api.port, "8888");
    // Saving the freshly loaded result again must give the same bytes, so the saved layout is
    // stable.
    std::string first = read();
    ASSERT_FALSE(config::SaveFile(again->reader, again->conf).Failed());
    EXPECT_EQ(read(), first);
}

// Where names differ only in case, the later one wins at every level: top-level Dup and dup, keys
// B and b, keys K and k inside a list item, and whole sections SYSTEM and system. Known sections
// absent from the input are still written in full with empty values, and kept keys come out
// sorted.
TEST_F(ConfigFile, KeysThatMeetInLowerCaseKeepTheLastValue) {
    write(
        "Dup: 1\nextra:\n    Zed: 1\n    B: first\n    a: 2\n    b: second\n    list: [{K: 1, k: 2}]\n"
        "dup: 2\nSYSTEM:\n    socType: \"8550\"\nsystem:\n    socType: \"8650\"\n");
    auto loaded = config::LoadFile(path_);
    ASSERT_TRUE(loaded.Ok()) << loaded.Err().Message();
    EXPECT_EQ(loaded->conf.system.socType, "8650");
    ASSERT_FALSE(config::SaveFile(loaded->reader, loaded->conf).Failed());
    EXPECT_EQ(read(), R"(aiot:
    address: ""
api:
    host: ""
    port: ""
    linuxServerPort: ""
auth:
    address: ""
dup: 2
extra:
    a: 2
    b: second
    list:
        - k: 2
    zed: 1
log:
    filePath: ""
    name: ""
    maxSize: 0
    maxAge: 0
    maxBackups: 0
rag:
    host: ""
    port: ""
ragcms:
    address: ""
system:
    quorviType: ""
    socType: "8650"
    aiotSocType: ""
    modelScopeAccessTokenEnc: ""
)");
}

// Twenty thousand keys given in reverse order must come back lowered and sorted; each name is 'k'
// plus a six-digit number, so text order equals numeric order, e.g. k100000 before k100001.
TEST_F(ConfigFile, ManyKeptKeysAreWrittenBackInOrder) {
    // A kept section of many keys, given in reverse order and in upper case.
    std::string text = "api:\n    host: h\nbig:\n";
    std::string want;
    const int n = 20000;
    for (int i = n - 1; i >= 0; --i)
        text += "    K" + std::to_string(100000 + i) + ": " + std::to_string(i) + "\n";
    for (int i = 0; i < n; ++i)
        want += "    k" + std::to_string(100000 + i) + ": " + std::to_string(i) + "\n";
    write(text);
    auto loaded = config::LoadFile(path_);
    ASSERT_TRUE(loaded.Ok()) << loaded.Err().Message();
    EXPECT_EQ(loaded->conf.api.host, "h");
    ASSERT_FALSE(config::SaveFile(loaded->reader, loaded->conf).Failed());
    std::string saved = read();
    // With only api and big in the input, log is the next section after big in sorted order, so
    // the slice between the two headers is exactly the kept keys; begin + 5 skips "big:\n".
    auto begin = saved.find("big:\n"), end = saved.find("log:\n");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(saved.substr(begin + 5, end - begin - 5) == want) << "the kept keys changed";
}

// The save must write a new file and rename it over the old one: the inode changes, the mode bits
// carry over, and no temporary file stays in the folder.
TEST_F(ConfigFile, SaveReplacesTheFileAtomicallyAndKeepsItsMode) {
    write(kCamel);
    ::chmod(path_.c_str(), 0600);
    struct stat before {};
    ::stat(path_.c_str(), &before);

    auto loaded = config::LoadFile(path_);
    ASSERT_TRUE(loaded.Ok());
    loaded->conf.system.socType = "8650";
    ASSERT_FALSE(config::SaveFile(loaded->reader, loaded->conf).Failed());

    struct stat after {};
    ::stat(path_.c_str(), &after);
    // 07777 masks off the file type bits, leaving the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_NE(after.st_ino, before.st_ino) << "written in place instead of renamed over";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
        << "temporary file left";
    auto again = config::LoadFile(path_);
    ASSERT_TRUE(again.Ok());
    EXPECT_EQ(again->conf.system.socType, "8650");
}

// Loads `path`, changes the SoC and saves: 0 on success, 1 when the save failed, 2 when the load did.
int changeSoc(const std::string& path) {
    auto loaded = config::LoadFile(path);
    if (!loaded.Ok()) return 2;
    loaded->conf.system.socType = "9075";
    return config::SaveFile(loaded->reader, loaded->conf).Failed() ? 1 : 0;
}

// When a rename cannot replace the file, the save must still succeed by writing the contents in
// place; two setups are tried, a bind mount over the path and a folder the process cannot create
// files in.
TEST_F(ConfigFile, SaveWritesInPlaceWhereTheFolderRefusesARename) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and another user";
    constexpr int kSkip = 77;
    // A file bind-mounted over system.yaml cannot be renamed over.
    std::string outside = (dir_ / "outside.yaml").string();
    std::ofstream(outside) << kCamel;
    write("placeholder\n");
    // The child makes its mount tree private in a new namespace, so the bind mount does not reach
    // the host and ends with the child; any setup failure returns kSkip.
    int status = inChild([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(outside.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return kSkip;
        return changeSoc(path_);
    });
    if (status == kSkip) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(status, 0);
    std::ifstream in(outside);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The new value must land in the bind-mounted source file, which shows the write went through
    // the mount instead of replacing the path.
    EXPECT_NE(text.find("socType: \"9075\""), std::string::npos) << text;

    // A folder the user cannot write, holding a file the user may write.
    write(kCamel);
    // The folder was made by root, so 0755 lets other users read it but not create files; chown
    // hands the file to the uid the child switches to, so that child can still write it.
    fs::permissions(dir_, fs::perms(0755));
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    status = inChild([&] {
        // The group is dropped before the user because after leaving root the process could no
        // longer change its group.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return kSkip;
        return changeSoc(path_);
    });
    EXPECT_EQ(status, 0);
    EXPECT_NE(read().find("socType: \"9075\""), std::string::npos) << read();
    // Two entries are expected: system.yaml and outside.yaml from the first half.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2)
        << "temporary file left";
}

// A save that fails part-way must leave the original bytes untouched and remove its temporary
// file.
TEST_F(ConfigFile, FailedSaveLeavesTheOldFileWhole) {
    write(kCamel);
    auto loaded = config::LoadFile(path_);
    ASSERT_TRUE(loaded.Ok());
    loaded->conf.system.socType = "8650";

    // A file-size limit makes the write fail part-way, for root too.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // With SIGXFSZ ignored, a write past the size limit returns an error instead of killing the
    // process.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // A 64-byte limit is smaller than the config, so writing the new contents crosses it.
    small.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &small);
    errs::Error err = config::SaveFile(loaded->reader, loaded->conf);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The limit and the handler are put back before any check, so a failing expectation cannot
    // leave them in force for later tests.
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(err.Failed());
    EXPECT_EQ(read(), kCamel);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
        << "temporary file left";
}

}  // namespace

}  // namespace config_test
