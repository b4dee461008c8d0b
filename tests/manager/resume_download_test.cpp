// The resumable downloader against the loopback range-capable file server: resuming across runs, the
// replies that restart or complete from the cache, a range that starts elsewhere, the cache key and
// names, the lock, refused addresses and the move into place.
#include "internal/application/resume_download.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "internal/application/resume_cache.h"
#include "support/forked_call.h"
#include "support/range_file_server.h"
#include "support/scoped_env.h"
#include "support/self_signed_tls.h"
#include "support/temp_dir.h"

namespace resume_download_test {

namespace fs = std::filesystem;
using application::DownloadWithResume;
using application::ResumeDownloadRequest;
using drovik_test::range_file_server;
using drovik_test::readAll;

// `n` bytes that differ from position to position, so a splice at the wrong place shows.
std::string payload(size_t n) {
    // Each byte is (i * 7 + i / 251) % 256. For example, i = 1 gives 7, and i = 251 gives (1757 +
    // 1) % 256 = 222. The i / 251 term shifts the sequence so it does not simply repeat every 256
    // bytes, which would hide a splice that is off by a multiple of 256.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return s;
}

// Returns the Range header of every request the server recorded, in arrival order. A request sent
// without one shows as an empty string, which is how the checks below tell a full restart from a
// resume.
std::vector<std::string> ranges(const range_file_server& files) {
    std::vector<std::string> out;
    for (const auto& r : files.requests()) out.push_back(r.range);
    return out;
}

// Every test gets a fresh temporary folder and downloads into its dest subfolder. HOME points at
// its home subfolder, so nothing the downloader derives from HOME lands outside the temporary
// folder.
class ResumeDownload : public ::testing::Test {
  protected:
    // Fills the fields that CacheKeyAndNames shows feed the cache key (address, file name, extra
    // fields) with fixed values, so two requests built here differ only where the arguments
    // differ.
    ResumeDownloadRequest request(const std::string& url, const std::string& fileName = "model.zip") const {
        ResumeDownloadRequest r;
        r.URL = url;
        r.FileName = fileName;
        r.DestDir = dest();
        r.Source = "trovella";
        r.ResourceType = "zip";
        r.ExtraFields = {{"zelmot_repo_name", "repo"}};
        return r;
    }
    std::string dest() const { return tmp_ / "dest"; }
    // The cache entry folder of `r`.
    std::string entry(const ResumeDownloadRequest& r) const {
        // Computes the folder the downloader itself uses, through the same normalize and build
        // steps. Both results are dereferenced unchecked, so this suits only requests that
        // normalize without error.
        auto d = application::resume::normalizeDownloadRequest(r);
        return *application::resume::buildResumeCacheDir(*d);
    }
    // Reads and parses the entry's metadata.json, so call it only while the entry still holds that
    // file.
    nlohmann::json metadata(const ResumeDownloadRequest& r) const {
        return nlohmann::json::parse(readAll(entry(r) + "/metadata.json"));
    }

    // Declared before home_ so it is built first: members initialize in declaration order, and
    // home_ reads this folder's path.
    drovik_test::TempDir tmp_;
    drovik_test::ScopedEnv home_{"HOME", (tmp_ / "home").c_str()};
};

TEST_F(ResumeDownload, FreshDownloadStreamsWithProgressAndRemovesTheEntry) {
    // The extra 17 bytes make the last read short, so the final progress call checked below must
    // still land on the exact total.
    const std::string content = payload(3 * 1024 * 1024 + 17);  // more than one 1 MiB read
    range_file_server files(content);
    auto req = request(files.url("/file/x.zip?sig=1"));
    std::vector<std::pair<int64_t, double>> progress;
    // Called once per read. The check on total runs inside each call, so a single call reporting
    // another total fails the test.
    req.Progress = [&](int64_t done, int64_t total, double percent) {
        EXPECT_EQ(total, static_cast<int64_t>(content.size()));
        progress.emplace_back(done, percent);
    };
    // The spaces around the token are trimmed before use: the server records the header as Bearer
    // tok.
    req.BearerToken = "  tok  ";

    auto r = DownloadWithResume(req);
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(r->FilePath, dest() + "/model.zip");
    EXPECT_EQ(r->FileSize, static_cast<int64_t>(content.size()));
    EXPECT_EQ(r->Downloaded, r->FileSize);
    EXPECT_EQ(r->ResumedFrom, 0);
    EXPECT_FALSE(r->FromCache);
    EXPECT_TRUE(readAll(r->FilePath) == content);
    // The umask can only be read by setting it, so it is set to 0 and restored at once. With a
    // umask of 022 the expected mode is 0644 & ~022 = 0644; with 077 it is 0600.
    mode_t umask = ::umask(0);
    ::umask(umask);
    struct stat st {};
    ASSERT_EQ(::stat(r->FilePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~umask);
    // A completed download leaves neither its cache entry nor the temporary file beside the
    // destination.
    EXPECT_FALSE(fs::exists(entry(req)));
    EXPECT_FALSE(fs::exists(dest() + "/model.zip.tmp"));

    ASSERT_FALSE(progress.empty());
    int64_t before = 0;
    for (const auto& [done, percent] : progress) {  // one call per read of at most 1 MiB
        // Each call must report more bytes than the last, and at most 1 << 20 = 1048576 more.
        EXPECT_GT(done, before);
        EXPECT_LE(done - before, 1 << 20);
        before = done;
    }
    EXPECT_EQ(progress.back().first, static_cast<int64_t>(content.size()));
    EXPECT_DOUBLE_EQ(progress.back().second, 100);
    // Exactly one request, with no Range header: no part existed, so nothing was resumed.
    ASSERT_EQ(files.requests().size(), 1u);
    EXPECT_EQ(files.requests()[0].range, "");
    EXPECT_EQ(files.requests()[0].authorization, "Bearer tok");
}

TEST_F(ResumeDownload, ACutDownloadResumesInTheNextRunWithTheMissingBytesOnly) {
    const std::string content = payload(1000);
    range_file_server files(content);
    files.fail_next(503, "busy", 2);  // the run's first two attempts; the third is cut
    files.drop_after(400);
    // After the two 503 replies, the third attempt's body is cut at 400 of 1000 bytes, so the run
    // fails and the error reports the interruption.
    auto first = DownloadWithResume(request(files.url("/file/m.zip?sig=a")));
    ASSERT_FALSE(first.Ok());
    EXPECT_EQ(first.Err().Message(), "下载中断，已保留缓存: unexpected EOF");
    auto req = request(files.url("/file/m.zip?sig=b"));  // a fresh address for the same file
    // The query is not part of the cache key (see CacheKeyAndNames), so entry(req) names the
    // folder the first run filled.
    EXPECT_EQ(fs::file_size(entry(req) + "/payload.part"), 400u);
    EXPECT_FALSE(fs::exists(entry(req) + "/download.lock"));
    nlohmann::json meta = metadata(req);
    EXPECT_EQ(meta["downloaded"], 400);
    EXPECT_EQ(meta["total_size"], 1000);
    EXPECT_EQ(meta["etag"], "\"v1\"");
    // The metadata keeps the address of the run that wrote it, query included, not the address
    // about to resume.
    EXPECT_EQ(meta["url"], files.url("/file/m.zip?sig=a"));

    auto second = DownloadWithResume(req);
    ASSERT_TRUE(second.Ok()) << second.Err().Message();
    EXPECT_TRUE(second->FromCache);
    EXPECT_EQ(second->ResumedFrom, 400);
    EXPECT_TRUE(readAll(second->FilePath) == content);
    // The resumed request asks only for the tail, starting at the part's size.
    EXPECT_EQ(ranges(files).back(), "bytes=400-");
    EXPECT_EQ(files.bytes_sent(), 1000);  // 400, then the missing 600
    EXPECT_EQ(files.requests().back().accept_encoding, "");
    EXPECT_FALSE(fs::exists(entry(req)));
}

// Leaves a cut part of 400 of the file's 1000 bytes in the cache of `req`, with its metadata: two
// refused attempts, then one cut.
void cutFirstRun(range_file_server& files, const ResumeDownloadRequest& req) {
    files.fail_next(503, "busy", 2);
    files.drop_after(400);
    // An ASSERT failure here returns only from this helper, so the calling test goes on running.
    ASSERT_FALSE(DownloadWithResume(req).Ok());
}

TEST_F(ResumeDownload, RepliesThatMakeThePartUnusableRestartFromZeroInTheSameRun) {
    using Change = std::function<void(range_file_server&)>;
    // Each case cuts a first run at 400 bytes and then changes the server. It then checks that the
    // second run still yields the right content, is not marked as from cache, and asked exactly
    // the listed ranges.
    struct Case {
        const char* name;
        Change before;                    // how the server answers the first run
        Change change;                    // what differs in the second run
        std::vector<std::string> ranges;  // asked in the second run
    };
    const Change nothing = [](range_file_server&) {};
    // A range request answered with the whole file is used from byte zero in that same reply, so
    // only one request is made. A changed validator, or a range starting elsewhere, is followed by
    // a second request without a Range header.
    const Case cases[] = {
        {"server ignores the range",
         nothing,
         [](range_file_server& f) { f.ignore_range(true); },
         {"bytes=400-"}},
        {"etag changed", nothing, [](range_file_server& f) { f.set_etag("\"v2\""); }, {"bytes=400-", ""}},
        {"last-modified changed without etag",
         [](range_file_server& f) { f.set_etag(""); },
         [](range_file_server& f) { f.set_last_modified("Thu, 27 Aug 2026 10:00:00 GMT"); },
         {"bytes=400-", ""}},
        {"range starts elsewhere than asked",
         nothing,
         [](range_file_server& f) { f.wrong_start(true); },
         {"bytes=400-", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = payload(1000);
        range_file_server files(content);
        // Runs before the cut so the first run's metadata already reflects it; for example, no
        // ETag is recorded, which leaves last-modified as the only validator in that case.
        c.before(files);
        auto req = request(files.url("/file/m.zip"));
        cutFirstRun(files, req);
        // Requests made so far belong to the first run; the slice below keeps only those of the
        // second.
        size_t before = files.requests().size();
        c.change(files);

        auto r = DownloadWithResume(req);
        ASSERT_TRUE(r.Ok()) << r.Err().Message();
        EXPECT_TRUE(readAll(r->FilePath) == content);
        EXPECT_FALSE(r->FromCache);
        auto all = ranges(files);
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.ranges);
    }
}

TEST_F(ResumeDownload, RestartingOnA200KeepsTheEntrysCreationTime) {
    range_file_server files(payload(1000));
    auto req = request(files.url("/file/m.zip"));
    cutFirstRun(files, req);
    std::string created = metadata(req)["created_at"];
    // The next run's range request is answered with the whole body. Two 503 refusals come first,
    // and the third attempt is cut at 100 bytes.
    files.ignore_range(true);
    files.drop_after(100);
    files.fail_next(503, "busy", 2);
    ASSERT_FALSE(DownloadWithResume(req).Ok());
    nlohmann::json meta = metadata(req);
    // The restart rewrote the part, now 100 bytes instead of 400, but kept the entry's first
    // creation time.
    EXPECT_EQ(meta["created_at"], created);
    EXPECT_EQ(meta["downloaded"], 100);
    EXPECT_EQ(fs::file_size(entry(req) + "/payload.part"), 100u);
}

TEST_F(ResumeDownload, UnsatisfiableRangeCompletesFromTheCacheOnlyWhenTheTotalMatches) {
    const std::string content = payload(1000);
    for (bool matching : {true, false}) {
        SCOPED_TRACE(matching);
        range_file_server files(content);
        auto req = request(files.url("/file/m.zip"));
        // A part with no metadata file is written by hand: in the matching case it holds exactly
        // the 1000 bytes, otherwise 1004.
        fs::create_directories(entry(req));
        std::ofstream(entry(req) + "/payload.part") << (matching ? content : content + "tail");

        auto r = DownloadWithResume(req);
        ASSERT_TRUE(r.Ok()) << r.Err().Message();
        EXPECT_TRUE(readAll(r->FilePath) == content);
        EXPECT_EQ(r->FromCache, matching);
        EXPECT_EQ(r->ResumedFrom, matching ? 1000 : 0);
        // Matching: asking for bytes=1000- is unsatisfiable, the server's total equals the part's
        // size, and no body byte is sent. Not matching: bytes=1004- lies past the 1000-byte file,
        // the totals differ, and a full request refetches all 1000 bytes.
        EXPECT_EQ(files.bytes_sent(), matching ? 0 : 1000);
        const std::vector<std::string> asked =
            matching ? std::vector<std::string>{"bytes=1000-"} : std::vector<std::string>{"bytes=1004-", ""};
        EXPECT_EQ(ranges(files), asked);
    }
}

TEST_F(ResumeDownload, UnknownLengthCompletesFreshButNeverWhenResumed) {
    const std::string content = payload(1000);
    range_file_server files(content);
    files.unknown_length(true);
    auto fresh = DownloadWithResume(request(files.url("/file/a.zip"), "a.zip"));
    ASSERT_TRUE(fresh.Ok()) << fresh.Err().Message();
    EXPECT_TRUE(readAll(fresh->FilePath) == content);

    auto req = request(files.url("/file/b.zip"), "b.zip");
    fs::create_directories(entry(req));
    // A 300-byte part for b.zip, with no metadata beside it.
    std::ofstream(entry(req) + "/payload.part") << content.substr(0, 300);
    auto resumed = DownloadWithResume(req);
    ASSERT_FALSE(resumed.Ok());
    EXPECT_EQ(resumed.Err().Message(), "无法确认远端文件总大小，已保留缓存: " + entry(req) + "/payload.part");
    // The first empty range is the fresh download of a.zip. The rest belong to b.zip's run, which
    // fills the part from 300 and then asks again from 1000.
    EXPECT_EQ(ranges(files), (std::vector<std::string>{"", "bytes=300-", "bytes=1000-", "bytes=1000-"}));
    // The part holds every byte now, but with no size to check it against it is kept, not completed.
    EXPECT_EQ(fs::file_size(entry(req) + "/payload.part"), 1000u);
    EXPECT_FALSE(fs::exists(dest() + "/b.zip"));
    // The lock is released on this failure path too.
    EXPECT_FALSE(fs::exists(entry(req) + "/download.lock"));
}

TEST_F(ResumeDownload, ThreeFailuresReturnTheThirdErrorWithTheLockGone) {
    range_file_server files(payload(10));
    // The error body is a space, 600 'e' and an 'x', 602 characters in all. The message carries
    // 511 'e' and neither the leading space nor the trailing x, so the body is trimmed and
    // shortened.
    files.fail_next(500, " " + std::string(600, 'e') + "x", 3);
    auto req = request(files.url("/file/m.zip"));
    auto r = DownloadWithResume(req);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(), "下载失败: HTTP 500 " + std::string(511, 'e'));
    // Three attempts in one run, each answered with the 500.
    EXPECT_EQ(files.requests().size(), 3u);
    // The entry folder stays after a failed run; only its lock is removed.
    EXPECT_TRUE(fs::exists(entry(req)));
    EXPECT_FALSE(fs::exists(entry(req) + "/download.lock"));

    // A cut body: the interruption is what the caller reads.
    files.drop_after(2, 3);
    // The file name other.zip gives a different cache key, so this run does not share the entry
    // filled above.
    auto cut = DownloadWithResume(request(files.url("/file/m.zip"), "other.zip"));
    ASSERT_FALSE(cut.Ok());
    EXPECT_EQ(cut.Err().Message(), "下载中断，已保留缓存: unexpected EOF");
}

TEST_F(ResumeDownload, AHeldLockFailsAtOnceNamingItsPath) {
    range_file_server files(payload(10));
    auto req = request(files.url("/file/m.zip"));
    fs::create_directories(entry(req));
    // An existing lock file stops the run before any request is sent.
    std::ofstream(entry(req) + "/download.lock") << "pid=1\n";
    auto r = DownloadWithResume(req);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(),
              "下载任务正在运行或上次异常退出，锁文件仍存在: " + entry(req) + "/download.lock");
    EXPECT_TRUE(files.requests().empty());
    EXPECT_TRUE(fs::exists(entry(req) + "/download.lock"));  // someone else's: left alone
}

int gSignalAtSyscall = 0;

// From now on in this process, the system call `nr` on the descriptor `fd` raises SIGTERM where it would
// run (seccomp's trap: the call itself never runs). False when the filter cannot be installed.
bool termAtSyscall(int nr, int fd) {
#if defined(__x86_64__)
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    // The trap delivers SIGSYS, and this handler turns it into SIGTERM, so the process receives
    // SIGTERM at the trapped call.
    struct sigaction sa {};
    sa.sa_handler = [](int) { ::raise(SIGTERM); };
    if (::sigaction(SIGSYS, &sa, nullptr) != 0) return false;
    // The low half of the first argument, on a little-endian machine.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(fd), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    // Checks run in order: a call from another architecture, another call number or another first
    // argument is allowed. Each jump skips the following allow only on a match, so only the call
    // nr on fd reaches the trap.
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // PR_SET_NO_NEW_PRIVS must be set before an unprivileged process may install a filter. The
    // filter then stays for the life of the process, which is why it is installed only inside the
    // forked call below.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// One-shot flag: the replacement unlink clears it as it reads it, so only the first removal after
// it is set raises SIGTERM.
std::atomic<bool> gTermAtUnlink{false};

}  // namespace resume_download_test

namespace {
// Looked up once at static initialization. RTLD_NEXT finds the next unlink after this program's
// own, the C library's, which the replacement forwards to.
const auto realUnlink = reinterpret_cast<int (*)(const char*)>(::dlsym(RTLD_NEXT, "unlink"));
}  // namespace

// Stands in for the C library's unlink in this test program, so that a test can signal a process just as
// it removes a file.
extern "C" int unlink(const char* path) {
    // SIGTERM is raised before the real removal runs, so the signal lands just as the file is
    // about to be removed.
    if (resume_download_test::gTermAtUnlink.exchange(false)) ::raise(SIGTERM);
    return realUnlink(path);
}

namespace resume_download_test {

// SIGTERM as the lock is made and at each step of its release: the lock goes with the run.
TEST_F(ResumeDownload, ASignalWhileTheLockIsMadeOrReleasedLeavesNoLock) {
    struct Case {
        const char* name;
        int trapped;  // a system call on the lock's descriptor that raises it; 0: its removal does
    };
    const Case cases[] = {{"writing who holds it", SYS_write}, {"removing it", 0}, {"closing it", SYS_close}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate folder per case stands in for a cache entry; the lock is made inside it.
        drovik_test::TempDir entry;
        const std::string dir = entry.path();
        // Exit code the child uses to report that the filter could not be installed, so the parent
        // skips instead of failing.
        constexpr int kNoFilter = 77;
        // The filter, the handler and the one-shot flag are set inside the forked call. r.code is
        // the child's exit code and r.err its captured error text.
        auto r = drovik_test::forked_call([&] {
            // The lock takes the lowest free descriptor.
            int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::close(next);
            // Case 0 installs no filter. The other cases trap the chosen call only on that
            // descriptor, so the same call on other descriptors runs normally.
            if (c.trapped != 0 && !termAtSyscall(c.trapped, next)) ::_exit(kNoFilter);
            auto lock = application::resume::acquireCacheLock(dir);
            // Set only after acquiring, so an unlink during acquisition is not hit. In the removal
            // case, the next unlink, inside Release, raises the signal.
            gTermAtUnlink = c.trapped == 0;
            if (lock.Ok()) (void)(*lock)->Release();
        });
        if (r.code == kNoFilter) GTEST_SKIP() << "no seccomp filter here";
        // Ending with 128 + SIGTERM (143 on Linux) shows the signal stopped the run at the chosen
        // step; the lock file must still be gone afterwards.
        EXPECT_EQ(r.code, 128 + SIGTERM) << r.err;
        EXPECT_FALSE(fs::exists(dir + "/download.lock"));
    }
}

TEST_F(ResumeDownload, CacheKeyAndNames) {
    auto key = [](ResumeDownloadRequest r) {
        return application::resume::buildResumeCacheKey(*application::resume::normalizeDownloadRequest(r));
    };
    auto base = request("http://h:8/p/m.zip?sig=1");
    std::string k = key(base);
    // The key here is 64 characters long.
    EXPECT_EQ(k.size(), 64u);
    // Surrounding spaces, a different query and a fragment leave the key unchanged.
    EXPECT_EQ(key(request("  http://h:8/p/m.zip?sig=2#f ")), k);
    auto other = base;
    other.ExtraFields["zelmot_repo_name"] = "repo2";
    // The repository name in the extra fields, the file name and the port each change the key.
    // Since the query is ignored, the n.zip case differs by file name alone.
    EXPECT_NE(key(other), k);
    EXPECT_NE(key(request("http://h:8/p/m.zip", "n.zip")), k);
    EXPECT_NE(key(request("http://h:9/p/m.zip?sig=1")), k);

    struct Name {
        const char* url;
        const char* given;
        const char* want;
    };
    // Given names are cut to their last path segment, and a .. inside a name becomes _. A blank
    // name falls back to the address's last non-empty segment, decoded first, or to download.zip
    // when there is none.
    const Name names[] = {
        {"http://h/x.zip", "../../evil.sh", "evil.sh"},
        {"http://h/x.zip", "a..b.zip", "a_b.zip"},
        {"http://h/x.zip", "  ", "x.zip"},
        {"http://h/", "", "download.zip"},
        {"http://h", "", "download.zip"},
        {"http://h/dir/sub//", "", "sub"},
        {"http://h/a%2F..%2F..%2Fetc", "", "etc"},
        {"http://h/x.zip", "..", "_"},
    };
    for (const Name& n : names) {
        auto d = application::resume::normalizeDownloadRequest(request(n.url, n.given));
        ASSERT_TRUE(d.Ok()) << n.url;
        EXPECT_EQ(d->req.FileName, n.want) << n.url << " " << n.given;
    }
    // Each of / backslash : * ? " < > | becomes _ once the outer spaces are trimmed, and a blank
    // segment becomes default.
    EXPECT_EQ(application::resume::sanitizePathSegment(" a/b\\c:d*e?f\"g<h>i|j "), "a_b_c_d_e_f_g_h_i_j");
    EXPECT_EQ(application::resume::sanitizePathSegment(" "), "default");
    // Returns the total after the slash, ignoring surrounding spaces. An asterisk, an empty total
    // or a negative one gives 0.
    EXPECT_EQ(application::resume::parseContentRangeTotal(" bytes */1000 "), 1000);
    EXPECT_EQ(application::resume::parseContentRangeTotal("bytes 0-9/*"), 0);
    EXPECT_EQ(application::resume::parseContentRangeTotal("bytes 0-9/"), 0);
    EXPECT_EQ(application::resume::parseContentRangeTotal("bytes 0-9/-4"), 0);
}

TEST_F(ResumeDownload, ExistingFinalAndLeftoverTemporaryFilesAreReplaced) {
    const std::string content = payload(100);
    range_file_server files(content);
    fs::create_directories(dest());
    // A finished file and a leftover temporary file both exist already; the download must
    // overwrite the first and leave no second.
    std::ofstream(dest() + "/m.zip") << "old";
    std::ofstream(dest() + "/m.zip.tmp") << "leftover";
    auto r = DownloadWithResume(request(files.url("/file/m.zip"), "m.zip"));
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_TRUE(readAll(dest() + "/m.zip") == content);
    EXPECT_FALSE(fs::exists(dest() + "/m.zip.tmp"));
}

TEST_F(ResumeDownload, MovesAcrossFileSystemsByCopying) {
    struct stat a {
    }, b{};
    // Skips unless /dev/shm and the temporary folder have different device numbers, since only
    // then does the final move cross file systems.
    if (::stat("/dev/shm", &b) != 0 || ::stat(tmp_.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
    const std::string content = payload(2 * 1024 * 1024 + 3);
    range_file_server files(content);
    auto req = request(files.url("/file/m.zip"));
    // The process id keeps concurrent test processes apart. The folder lies outside TempDir, so it
    // is removed by hand at the end.
    req.DestDir = "/dev/shm/resume_download_test_" + std::to_string(::getpid());
    auto r = DownloadWithResume(req);
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_TRUE(readAll(r->FilePath) == content);
    EXPECT_FALSE(fs::exists(entry(req)));
    fs::remove_all(req.DestDir);
}

TEST_F(ResumeDownload, CancellationStopsTheCopyAndKeepsTheCache) {
    range_file_server files(payload(3 * 1024 * 1024));
    auto req = request(files.url("/file/m.zip"));
    int64_t seen = 0;
    // seen holds the byte count of the latest progress call.
    req.Progress = [&](int64_t done, int64_t, double) { seen = done; };
    // Returns an empty error until progress has been reported once, then a cancellation, so the
    // copy stops after its first read.
    req.Cancel = [&]() { return seen > 0 ? errs::Error("context canceled") : errs::Error(); };
    auto r = DownloadWithResume(req);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(), "下载中断，已保留缓存: context canceled");
    EXPECT_EQ(fs::file_size(entry(req) + "/payload.part"), static_cast<uintmax_t>(seen));  // the first read
    // The metadata's downloaded count agrees with the part's size.
    EXPECT_EQ(metadata(req)["downloaded"], seen);
}

TEST_F(ResumeDownload, RefusedAddressesAndHomes) {
    range_file_server files(payload(10));
    drovik_test::TempDir certs;
    // The certificate is self-signed, and the expected failure below is a request error rather
    // than a reply.
    auto tls = drovik_test::self_signed_server(certs);
    ASSERT_TRUE(tls);
    tls->Get("/file",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    drovik_test::LoopbackHttp secure(std::move(tls));
    // The range server's /redirect now points at a file address; the count of requests below shows
    // it is never followed.
    files.set_redirect("file:///etc/passwd");

    struct Case {
        std::string url;
        std::string error;  // the start of the error text
    };
    // The first four addresses are refused before any request is sent; the last two fail while
    // requesting.
    const Case cases[] = {
        {"  ", "下载地址不能为空"},
        {"example.com/x.zip", "下载地址无效: parse \"example.com/x.zip\": "},
        {"file:///etc/passwd", "下载地址必须包含 scheme 和 host: file:///etc/passwd"},
        {"ftp://127.0.0.1/x.zip", "下载地址仅支持 http 或 https: ftp://127.0.0.1/x.zip"},
        {files.url("/redirect"), "下载请求失败，已保留缓存: Get \"" + files.url("/redirect") + "\": "},
        {secure.url("https") + "/file",
         "下载请求失败，已保留缓存: Get \"" + secure.url("https") + "/file\": "},
    };
    for (const Case& c : cases) {
        auto r = DownloadWithResume(request(c.url));
        ASSERT_FALSE(r.Ok()) << c.url;
        EXPECT_TRUE(r.Err().Message().starts_with(c.error)) << r.Err().Message();
    }
    EXPECT_FALSE(fs::exists(dest() + "/model.zip"));
    EXPECT_EQ(files.requests().size(), 3u);  // the redirect, three times, never followed

    // nullptr unsets HOME. An unset HOME and an empty one give the same not-defined message; only
    // the spaces-only value gives the other message.
    for (const char* home : {static_cast<const char*>(nullptr), "", "  "}) {
        drovik_test::ScopedEnv h("HOME", home);
        auto r = DownloadWithResume(request(files.url("/file/m.zip")));
        ASSERT_FALSE(r.Ok());
        EXPECT_EQ(r.Err().Message(),
                  home && *home ? "用户 Home 目录为空" : "获取用户 Home 目录失败: $HOME is not defined");
    }
    // None of the HOME cases sends a request.
    EXPECT_EQ(files.requests().size(), 3u);
}

}  // namespace resume_download_test
