// Unzip (paths kept inside, no links, permission bits only), the JSON text writer and file modes.
#include "pkg/file_util/file_util.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/convert/convert.h"
#include "support/forked_call.h"
#include "support/make_zip.h"
#include "support/temp_dir.h"

namespace file_util_test {

namespace fs = std::filesystem;
using drovik_test::readAll;
using drovik_test::TempDir;

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

mode_t currentUmask() {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

using Entry = drovik_test::ZipEntry;
using drovik_test::makeZip;

TEST(Unzip, ExtractsFilesAndFoldersWithPermissionBitsOnly) {
    TempDir t;
    std::vector<Entry> entries = {
        {"kb/", "", S_IFDIR | 0750},
        {"kb/index.bin", "index", S_IFREG | 0644},
        {"kb/deep/nested/doc.txt", "doc", S_IFREG | 0600},
        {"tool", "#!/bin/sh\n", S_IFREG | 06755},  // setuid and setgid must not survive
        {"private/", "", S_IFDIR | 01777},         // nor the sticky bit
        {"/abs/inside.txt", "abs", S_IFREG | 0644},
    };
    makeZip(t / "a.zip", entries);
    errs::Error err = file_util::Unzip(t / "a.zip", t / "out/target");
    ASSERT_FALSE(err.Failed()) << err.Message();

    mode_t mask = currentUmask();
    EXPECT_EQ(readAll(t / "out/target/kb/index.bin"), "index");
    EXPECT_EQ(readAll(t / "out/target/kb/deep/nested/doc.txt"), "doc");
    EXPECT_EQ(readAll(t / "out/target/abs/inside.txt"), "abs");
    EXPECT_EQ(modeOf(t / "out/target/kb"), 0750 & ~mask);
    EXPECT_EQ(modeOf(t / "out/target/kb/deep"), 0755 & ~mask);
    EXPECT_EQ(modeOf(t / "out/target/kb/deep/nested/doc.txt"), 0600 & ~mask);
    EXPECT_EQ(modeOf(t / "out/target/tool"), 0755 & ~mask);
    EXPECT_EQ(modeOf(t / "out/target/private"), 0777 & ~mask);
}

TEST(Unzip, BoundedAndNeverLeavesACutFile) {
    TempDir t;
    // Zeros inflate far beyond what the archive holds.
    makeZip(t / "a.zip", {{"small.txt", "12345", S_IFREG | 0644},
                          {"big.bin", std::string(200000, '\0'), S_IFREG | 0644},
                          {"after.txt", "2", S_IFREG | 0644}});
    errs::Error err = file_util::Unzip(t / "a.zip", t / "target", {.maxBytes = 100000, .maxEntries = 10});
    EXPECT_EQ(err.Message(), "zip exceeds the extraction size limit at big.bin");
    EXPECT_EQ(readAll(t / "target/small.txt"), "12345");
    EXPECT_FALSE(fs::exists(t / "target/big.bin"));
    EXPECT_FALSE(fs::exists(t / "target/after.txt"));

    err = file_util::Unzip(t / "a.zip", t / "other", {.maxBytes = 1 << 20, .maxEntries = 2});
    EXPECT_EQ(err.Message(), "zip exceeds the extraction entry limit: 3 entries");
    EXPECT_TRUE(fs::is_empty(t / "other"));
    EXPECT_FALSE(file_util::Unzip(t / "a.zip", t / "whole").Failed());
    EXPECT_EQ(fs::file_size(t / "whole/big.bin"), 200000u);
}

TEST(Unzip, RefusesPathsThatLeaveTheFolder) {
    for (const char* bad : {"../x", "kb/../../x", "../target-sibling/x"}) {
        TempDir t;
        makeZip(t / "a.zip", {{"first.txt", "1", S_IFREG | 0644},
                              {bad, "evil", S_IFREG | 0644},
                              {"after.txt", "2", S_IFREG | 0644}});
        errs::Error err = file_util::Unzip(t / "a.zip", t / "target");
        EXPECT_EQ(err.Message(), std::string("illegal file path in zip: ") + bad);
        EXPECT_EQ(readAll(t / "target/first.txt"), "1");  // entries before the bad one stay
        EXPECT_FALSE(fs::exists(t / "target/after.txt"));
        EXPECT_FALSE(fs::exists(t / "x"));
        EXPECT_FALSE(fs::exists(t / "target-sibling"));
    }
}

TEST(Unzip, NeverCreatesOrFollowsSymbolicLinks) {
    TempDir t;
    std::ofstream(t / "outside") << "untouched";
    makeZip(t / "a.zip", {{"link", t / "outside", S_IFLNK | 0777}, {"then.txt", "ok", S_IFREG | 0644}});
    ASSERT_FALSE(file_util::Unzip(t / "a.zip", t / "target").Failed());
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "target/link")));
    EXPECT_EQ(readAll(t / "target/then.txt"), "ok");

    // A link already in the folder does not redirect an entry's write.
    TempDir u;
    std::ofstream(u / "outside") << "untouched";
    fs::create_directories(u / "target");
    fs::create_symlink(u / "outside", u / "target/name.txt");
    makeZip(u / "b.zip", {{"name.txt", "overwritten", S_IFREG | 0644}});
    EXPECT_TRUE(file_util::Unzip(u / "b.zip", u / "target").Failed());
    EXPECT_EQ(readAll(u / "outside"), "untouched");

    // Nor does a link to a folder, anywhere in an entry's path: sub -> ../elsewhere.
    for (const char* entry : {"sub/x", "sub/deeper/x", "sub/made/"}) {
        SCOPED_TRACE(entry);
        TempDir v;
        fs::create_directories(v / "elsewhere");
        fs::create_directories(v / "target");
        fs::create_symlink("../elsewhere", v / "target/sub");
        bool dir = std::string(entry).back() == '/';
        makeZip(v / "c.zip",
                {{entry, "escaped", static_cast<mode_t>(dir ? S_IFDIR | 0755 : S_IFREG | 0644)}});
        errs::Error err = file_util::Unzip(v / "c.zip", v / "target");
        EXPECT_EQ(err.Message(), "open " + v.path() + "/target/sub: not a directory");
        EXPECT_TRUE(fs::is_empty(v / "elsewhere"));
    }
}

TEST(Unzip, BadArchives) {
    TempDir t;
    EXPECT_EQ(file_util::Unzip(t / "missing.zip", t / "out").Message(),
              "open " + (t / "missing.zip") + ": no such file or directory");
    std::ofstream(t / "junk.zip") << "not a zip at all";
    EXPECT_TRUE(file_util::Unzip(t / "junk.zip", t / "out").Failed());
}

TEST(EncodeJson, EscapingAndLayout) {
    nlohmann::ordered_json v = {{"tpl", "<s>&</s>"},
                                {"zh", "中文"},
                                {"bad", std::string("a\xff")},
                                {"n", {1, 2}},
                                {"empty", nlohmann::ordered_json::object()}};
    EXPECT_EQ(file_util::EncodeJson(v, {.indent = 2, .escapeHtml = false}),
              "{\n  \"tpl\": \"<s>&</s>\",\n  \"zh\": \"中文\",\n  \"bad\": \"a\xEF\xBF\xBD\",\n"
              "  \"n\": [\n    1,\n    2\n  ],\n  \"empty\": {}\n}\n");
    EXPECT_EQ(file_util::EncodeJson({{"tpl", "<s>&</s>"}}, {.indent = 2, .escapeHtml = true}),
              "{\n  \"tpl\": \"\\u003cs\\u003e\\u0026\\u003c/s\\u003e\"\n}\n");
    EXPECT_EQ(file_util::EncodeJson({{"a", 1}}, {.indent = 4, .escapeHtml = false, .trailingNewline = false}),
              "{\n    \"a\": 1\n}");
}

TEST(WriteFile, NewFilesGetTheModeExistingOnesKeepTheirs) {
    TempDir t;
    mode_t mask = currentUmask();
    ASSERT_FALSE(file_util::WriteFile(t / "new.json", "first version, longer", 0644).Failed());
    EXPECT_EQ(modeOf(t / "new.json"), 0644 & ~mask);
    ASSERT_EQ(::chmod((t / "new.json").c_str(), 0600), 0);
    ASSERT_FALSE(file_util::WriteFile(t / "new.json", "second", 0644).Failed());
    EXPECT_EQ(readAll(t / "new.json"), "second");
    EXPECT_EQ(modeOf(t / "new.json"), 0600u);
    EXPECT_EQ(file_util::WriteFile(t / "no/such/dir/f", "x", 0644).Message(),
              "open " + (t / "no/such/dir/f") + ": no such file or directory");
}

// A link, resolved or dangling, relative or through another link, keeps standing; its target is written.
TEST(ReplaceFile, LinksStayAndTheirTargetsAreWritten) {
    TempDir t;
    fs::create_directories(t / "a/sub");
    fs::create_directories(t / "b");
    struct Case {
        const char* link;
        const char* to;      // what the link says
        const char* target;  // the file that must then hold the text, under t
    };
    const Case cases[] = {
        {"a/rel", "sub/x.json", "a/sub/x.json"},  // relative to the link's folder, not the cwd
        {"a/up", "../b/y.json", "b/y.json"},      // dangling, up and across
        {"a/chain", "rel", "a/sub/x.json"},       // a link to a link
        {"a/abs", nullptr, "b/z.json"},           // absolute (made below)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        std::string to = c.to ? std::string(c.to) : (t / "b/z.json");
        fs::create_symlink(to, t / c.link);
        ASSERT_FALSE(file_util::ReplaceFile(t / c.link, c.link, 0644).Failed());
        EXPECT_TRUE(fs::is_symlink(t / c.link));
        EXPECT_EQ(fs::read_symlink(t / c.link), to);
        EXPECT_EQ(readAll(t / c.target), c.link);
        EXPECT_EQ(fs::path(file_util::ResolveLink(t / c.link)).lexically_normal(),
                  fs::path(t / c.target).lexically_normal());
    }
    // A loop is refused, and a link to a missing folder fails without touching the link.
    fs::create_symlink("loop2", t / "a/loop1");
    fs::create_symlink("loop1", t / "a/loop2");
    EXPECT_TRUE(file_util::ReplaceFile(t / "a/loop1", "x", 0644).Failed());
    EXPECT_TRUE(fs::is_symlink(t / "a/loop1"));
    fs::create_symlink("../none/w.json", t / "a/nowhere");
    EXPECT_TRUE(file_util::ReplaceFile(t / "a/nowhere", "x", 0644).Failed());
    EXPECT_TRUE(fs::is_symlink(t / "a/nowhere"));
}

TEST(ReplaceFile, ForcingModeNarrowsAnExistingFile) {
    TempDir t;
    ASSERT_FALSE(file_util::ReplaceFile(t / "secret", "a", 0644).Failed());
    EXPECT_EQ(modeOf(t / "secret"), 0644u);
    ASSERT_FALSE(file_util::ReplaceFileForcingMode(t / "secret", "b", 0600).Failed());
    EXPECT_EQ(modeOf(t / "secret"), 0600u);
    EXPECT_EQ(readAll(t / "secret"), "b");
}

// Type, mode and device numbers of `path`, links not followed.
std::string kindOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    return std::to_string(st.st_mode) + " " + std::to_string(st.st_rdev);
}

// Makes a socket file at `path`.
void makeSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

// Whatever stands where a file is expected but is no regular file is refused, by every writer and the
// reader, and stays as it was; nothing waits on a FIFO. Device nodes are stand-ins on a private tmpfs.
TEST(ReplaceFile, OnlyRegularFilesAreReplacedOrRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and device nodes";
    constexpr int kSkip = 77;
    TempDir t;
    auto r = drovik_test::forked_call(
        [&] {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", t.path().c_str(), "tmpfs", 0, "mode=0755") != 0)
                std::exit(kSkip);
            // The null device's numbers: an open would succeed, so only the checks keep it whole.
            ASSERT_EQ(::mknod((t / "chr").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
            ASSERT_EQ(::chmod((t / "chr").c_str(), 0666), 0);
            ASSERT_EQ(::mknod((t / "blk").c_str(), S_IFBLK | 0644, makedev(7, 250)), 0);
            ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
            makeSocket(t / "sock");
            fs::create_directory(t / "dir");
            std::ofstream(t / "dir/keep") << "kept";
            const struct {
                const char* name;
                std::string shown;  // the path the message names
                std::string reason;
            } cases[] = {
                {"chr", t / "chr", "not a regular file (character device)"},
                {"blk", t / "blk", "not a regular file (block device)"},
                {"fifo", t / "fifo", "not a regular file (FIFO)"},
                {"sock", t / "sock", "not a regular file (socket)"},
                {"dir", t / "dir", "is a directory"},
                {"to-chr", t / "chr", "not a regular file (character device)"},
                {"to-fifo", t / "fifo", "not a regular file (FIFO)"},
                {"to-dir", t / "dir", "is a directory"},
            };
            for (const char* to : {"chr", "fifo", "dir"})
                fs::create_symlink(to, t / (std::string("to-") + to));
            for (const auto& c : cases) {
                SCOPED_TRACE(c.name);
                const std::string path = t / c.name, before = kindOf(path), target = kindOf(c.shown);
                for (bool inPlace : {false, true}) {
                    EXPECT_EQ(file_util::ReplaceFile(path, "new", 0644, inPlace).Message(),
                              "replace " + c.shown + ": " + c.reason);
                    EXPECT_EQ(file_util::ReplaceFileForcingMode(path, "new", 0600, inPlace).Message(),
                              "replace " + c.shown + ": " + c.reason);
                }
                auto read = file_util::ReadFile(path);
                ASSERT_FALSE(read.Ok());
                EXPECT_EQ(read.Err().Message(), "read " + path + ": " + c.reason);
                EXPECT_EQ(kindOf(path), before);
                EXPECT_EQ(kindOf(c.shown), target);
            }
            EXPECT_EQ(readAll(t / "dir/keep"), "kept");
            // The truncating writer fails on a FIFO nobody reads instead of waiting for a reader.
            EXPECT_EQ(file_util::WriteFile(t / "fifo", "new", 0644).Message(),
                      "open " + (t / "fifo") + ": no such device or address");
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(t.path())) names.push_back(e.path().filename());
            EXPECT_EQ(names.size(), 8u) << "a temporary file was left";
        },
        std::chrono::seconds(60));
    if (r.code == kSkip) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(r.code, 0) << r.err;
}

// Fills the file system of `dir` until it takes no more bytes.
void fillUp(const std::string& dir) {
    std::ofstream filler(dir + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
}

TEST(ReplaceFile, AFullDiskLeavesTheOldFileWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and another user";
    constexpr int kSkip = 77;
    TempDir t;
    const std::string old(3000, 'o'), longer(9000, 'n');
    auto r = drovik_test::forked_call([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", t.path().c_str(), "tmpfs", 0, "size=64k") != 0)
            std::exit(kSkip);
        // A file renamed over, and one the user may write in a folder it may not (rewritten in place).
        std::ofstream(t / "plain.json") << old;
        ASSERT_EQ(::mkdir((t / "locked").c_str(), 0755), 0);
        std::ofstream(t / "locked/own.json") << old;
        ASSERT_EQ(::chmod((t / "locked/own.json").c_str(), 0644), 0);
        ASSERT_EQ(::chown((t / "locked/own.json").c_str(), 65534, 65534), 0);
        fillUp(t.path());
        auto err = file_util::ReplaceFile(t / "plain.json", longer, 0644, /*inPlaceFallback=*/true);
        EXPECT_NE(err.Message().find("no space left on device"), std::string::npos) << err.Message();
        EXPECT_EQ(readAll(t / "plain.json"), old);
        EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 3)
            << "temporary file left";
        ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
        ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
        err = file_util::ReplaceFile(t / "locked/own.json", longer, 0644, /*inPlaceFallback=*/true);
        EXPECT_NE(err.Message().find("no space left on device"), std::string::npos) << err.Message();
        EXPECT_EQ(readAll(t / "locked/own.json"), old);
        // A secret's forced mode goes only with its new text.
        err =
            file_util::ReplaceFileForcingMode(t / "locked/own.json", longer, 0600, /*inPlaceFallback=*/true);
        EXPECT_NE(err.Message().find("no space left on device"), std::string::npos) << err.Message();
        EXPECT_EQ(readAll(t / "locked/own.json"), old);
        EXPECT_EQ(modeOf(t / "locked/own.json"), 0644u);
    });
    if (r.code == kSkip) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(r.code, 0) << r.err;
}

// The temporary files of `name` in `dir` (named ".<name>.XXXXXX").
std::vector<std::string> temporaries(const std::string& dir, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.starts_with("." + name + ".")) out.push_back(n);
    }
    return out;
}

// A handled signal while the new text is written removes the temporary file: no later run would know it
// for its own. The writer is stopped while its temporary file is there, then signalled.
TEST(ReplaceFile, ASignalWhileTheNewTextIsWrittenLeavesTheOldFileAndNoTemporary) {
    TempDir t;
    const std::string path = t / "model.json";
    const std::string old = "{\"old\": true}";
    const std::string text(64 << 20, 'n');
    bool caught = false;
    for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
        std::ofstream(path, std::ios::trunc) << old;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)file_util::ReplaceFile(path, text, 0644);
            ::_exit(0);
        }
        int status = 0;
        for (;;) {
            if (!temporaries(t.path(), "model.json").empty()) {
                ::kill(child, SIGSTOP);
                ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
                if (WIFSTOPPED(status) && !temporaries(t.path(), "model.json").empty()) caught = true;
                ::kill(child, caught ? SIGTERM : SIGKILL);
                ::kill(child, SIGCONT);
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                break;
            }
            if (::waitpid(child, &status, WNOHANG) == child) break;  // written before it was seen
        }
        if (!caught) continue;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_EQ(readAll(path), old);
        EXPECT_EQ(temporaries(t.path(), "model.json"), std::vector<std::string>{});
    }
    if (!caught) GTEST_SKIP() << "the writer was never seen with its temporary file";
}

TEST(FileUtil, ExistsCleanPathAndAbs) {
    TempDir t;
    std::ofstream(t / "f") << "x";
    EXPECT_TRUE(file_util::Exists(t / "f"));
    EXPECT_FALSE(file_util::Exists(t / "nope"));
    fs::create_symlink(t / "nope", t / "dangling");
    EXPECT_FALSE(file_util::Exists(t / "dangling"));

    struct Case {
        const char* in;
        const char* want;
    };
    for (const auto& c :
         {Case{"", "."}, Case{"a/b/../c/", "a/c"}, Case{"/../x", "/x"}, Case{"../../a", "../../a"},
          Case{"//a//./b", "/a/b"}, Case{"a/..", "."}, Case{"/", "/"}})
        EXPECT_EQ(file_util::CleanPath(c.in), c.want) << c.in;

    std::string cwd = fs::current_path().string();
    EXPECT_EQ(file_util::Abs("/x/../y/").Value(), "/y");
    EXPECT_EQ(file_util::Abs("").Value(), cwd);
    EXPECT_EQ(file_util::Abs("a/./b/..").Value(), cwd + "/a");
}

// A temporary name is as long as the folder takes at most, never cut inside a UTF-8 character; a missing
// folder is asked through its nearest parent.
TEST(FileUtil, TemporaryNamesFitTheFolder) {
    TempDir t;
    EXPECT_EQ(file_util::NameMax(t / "missing/deeper"), file_util::NameMax(t.path()));
    std::string wide;
    for (int i = 0; i < 85; ++i) wide += "名";
    struct Case {
        std::string name;
        size_t nameMax;
        std::string want;
    };
    const Case cases[] = {
        {"api_cfg.json", 255, ".api_cfg.json.XXXXXX"},
        {std::string(248, 'q'), 255, "." + std::string(247, 'q') + ".XXXXXX"},
        {wide, 255, "." + wide.substr(0, 246) + ".XXXXXX"},  // 82 characters, not 82 and two bytes
        {"abc", 8, "..XXXXXX"},
    };
    for (const Case& c : cases) {
        const std::string got = file_util::TempName(".", c.name, ".XXXXXX", c.nameMax);
        EXPECT_EQ(got, c.want) << c.name.size();
        EXPECT_LE(got.size(), c.nameMax);
    }
    // Written through such a name, the longest name the folder takes is replaced.
    const std::string longest = t / std::string(file_util::NameMax(t.path()), 'r');
    ASSERT_FALSE(file_util::ReplaceFile(longest, "first", 0644).Failed());
    ASSERT_FALSE(file_util::ReplaceFile(longest, "second", 0644).Failed());
    EXPECT_EQ(readAll(longest), "second");
}

}  // namespace

// `n` members "k0": 1, "k1": 1, ... as object text without its braces.
std::string members(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return out;
}

TEST(JsonText, DepthAndMemberBoundsBeforeParsing) {
    const std::string at100 = std::string(100, '[') + std::string(100, ']');
    const std::string manyCommas = std::string(20000, ',');
    const char* tooMany = "JSON object with more than 10000 members";
    const std::pair<std::string, const char*> cases[] = {
        {at100, ""},
        {"[" + at100 + "]", "JSON nested deeper than 100 levels"},
        {"{\"s\":\"" + std::string(300, '[') + "\\\"\"}", ""},  // brackets and an escaped quote inside a text
        {"{\"a\":" + std::string(101, '{') + "}", "JSON nested deeper than 100 levels"},
        {"{" + members(10000) + "}", ""},
        {"{" + members(10001) + "}", tooMany},
        {"[{" + members(6000) + "},{" + members(6000) + "}]", ""},  // counted per object
        {"{\"a\":[" + manyCommas + "]}", ""},                       // an array's elements cost no lookup
        // The commas inside the inner object and array are theirs, not the outer object's.
        {"{\"a\":{\"b\":1,\"c\":2},\"d\":[1,2,3]," + members(9998) + "}", ""},
        {"{\"a\":{\"b\":1,\"c\":2},\"d\":[1,2,3]," + members(9999) + "}", tooMany},
        {"{\"s\":\"" + manyCommas + "\"}", ""},  // commas inside a text
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(convert::CheckJsonBounds(text).Message(), want) << text.substr(0, 20);
    }
    EXPECT_TRUE(convert::ParseJson(at100).Ok());
    EXPECT_EQ(convert::ParseJson("[1,]").Err().Message().rfind("[json.exception.parse_error", 0), 0u);
}

// `n` copies of `item` joined by commas.
std::string listOf(const std::string& item, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i > 0 ? "," : "") + item;
    return out;
}

TEST(JsonText, ValueBoundCountsEveryValueButNoKey) {
    ASSERT_EQ(convert::kMaxJsonValues, 300000u);  // the figures below sit at that bound
    const char* tooMany = "JSON document with more than 300000 values";
    const std::pair<std::string, const char*> cases[] = {
        {"[" + listOf("{}", 299999) + "]", ""},  // the outer array is a value too
        {"[" + listOf("{}", 300000) + "]", tooMany},
        {"[" + listOf("\"\"", 300000) + "]", tooMany},
        {"[" + listOf(" true ,\nnull,-1.5e3,\"x\"", 75000) + "]", tooMany},
        // Values inside inner arrays and objects count: 2 + 3 per item, and the last zeros.
        {"{\"a\":[" + listOf("[0,{}]", 99999) + ",0]}", ""},
        {"{\"a\":[" + listOf("[0,{}]", 99999) + ",0,0]}", tooMany},
        // Keys are no values: 1 + 3 per item.
        {"[" + listOf("{\"k\":0, \"j\":{}}", 99999) + "]", ""},
        {"[" + listOf("{\"k\":0, \"j\":{}}", 100000) + "]", tooMany},
        {"[\"" + std::string(400000, ',') + "\"," + listOf("[]", 1000) + "]", ""},  // commas inside a text
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(convert::CheckJsonBounds(text).Message(), want) << text.substr(0, 20);
    }
    EXPECT_EQ(convert::ParseJson("[" + listOf("0", 300000) + "]").Err().Message(), tooMany);
    EXPECT_EQ(convert::ParseJson("[" + listOf("{\"k\":\"v\"}", 149999) + "]")->size(), 149999u);
}

// Documents parsed with one budget share the bound: each takes the values it holds, and one that holds
// more than are left is refused whole and takes none.
TEST(JsonText, DocumentsOfOneBudgetShareTheValueBound) {
    convert::JsonBudget budget;
    const std::string third = "[" + listOf("1", 99999) + "]";  // 100,000 values
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(convert::ParseJson(third, budget).Ok()) << i;
    EXPECT_EQ(budget.values, 0u);
    EXPECT_EQ(convert::ParseJson("1", budget).Err().Message(), "JSON document with more than 300000 values");
    budget.values = 3;  // the array and its two numbers
    EXPECT_TRUE(convert::ParseJson("[1,2]", budget).Ok());
    EXPECT_EQ(budget.values, 0u);
    budget.values = 5;
    EXPECT_FALSE(convert::ParseJson("[1,]", budget).Ok());  // a parse error takes nothing either
    EXPECT_EQ(budget.values, 5u);
    EXPECT_EQ(convert::CountJsonValues(nlohmann::ordered_json::parse(R"({"a":[1,{"b":null}],"c":""})")), 6u);
}

// The length EncodedJsonSize finds is the length of the text EncodeJson makes, in every style.
TEST(EncodeJson, SizeFoundWithoutTheText) {
    const nlohmann::ordered_json values[] = {
        nullptr,
        nlohmann::ordered_json::parse(R"({"a": [1, 2.5, {"b": "<&>"}], "c": {}, "d": [], "e": "\u00e9\n"})"),
        nlohmann::ordered_json(std::string("bad \xff utf-8 <")),
        nlohmann::ordered_json::parse(std::string(40, '[') + std::string(40, ']')),
    };
    for (const auto& v : values)
        for (int indent : {0, 2, 4})
            for (bool html : {false, true})
                for (bool newline : {false, true}) {
                    const file_util::JsonStyle style{indent, html, newline};
                    EXPECT_EQ(file_util::EncodedJsonSize(v, style), file_util::EncodeJson(v, style).size())
                        << v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << " "
                        << indent << html << newline;
                }
}

}  // namespace file_util_test
