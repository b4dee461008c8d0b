// The built `api` under a flood of refused requests: its log folder stays bounded, the console copy
// redirected by "--enable_stdio2file" included, and the newest lines are still written.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/api_work_folder.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace log_bound_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kApi = drovik_test::bin_dir() + "/api";
const std::string kModelCfg = drovik_test::source_dir() + "/examples/models/standin-echo-llm/model_cfg.json";
constexpr uintmax_t kMiB = 1u << 20;

// Sizes of every file in `dir`, by name.
std::map<std::string, uintmax_t> file_sizes(const std::string& dir) {
    std::map<std::string, uintmax_t> sizes;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file()) sizes[entry.path().filename().string()] = entry.file_size();
    return sizes;
}

std::string describe(const std::map<std::string, uintmax_t>& sizes) {
    std::string text;
    for (const auto& [name, size] : sizes) text += name + " " + std::to_string(size) + "\n";
    return text;
}

// A chat request for a model that does not exist: refused, and its long name quoted in the error line.
std::string refused_chat(const std::string& model) {
    return R"({"model": ")" + model + R"(", "messages": [{"role": "user", "content": "hi"}]})";
}

// Posts `count` refused chats from `threads` clients; returns how many got an answer.
int flood(int port, int threads, int count, const std::string& model) {
    std::atomic<int> answered{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(30, 0);
            client.set_connection_timeout(5, 0);
            const std::string body = refused_chat(model + std::to_string(t));
            for (int i = t; i < count; i += threads)
                if (client.Post("/v1/chat/completions", body, "application/json")) ++answered;
        });
    for (std::thread& th : pool) th.join();
    return answered.load();
}

}  // namespace

// About 110 MiB of error lines (half in the formal log, half in its console copy) would fill the
// folder past 100 MiB without rotation; with it every file stays within its size and two older files
// are kept per log. The flood's last request is still written, and the server stops cleanly.
TEST(LogBoundE2E, RefusedRequestFloodKeepsTheLogFolderBounded) {
    drovik_test::api_work_folder folder;
    const int port = drovik_test::free_loopback_port();
    ASSERT_GT(port, 0);
    folder.write(
        "api_cfg.json",
        drovik_test::api_cfg_text(
            {.port = port, .work_folder = folder.dir(), .cfg_path = kModelCfg, .log_folder = "./logs/"}));
    const std::string logs = folder.dir() + "/logs";
    fs::create_directory(logs);
    drovik_test::spawn_options opts;
    opts.cwd = folder.dir();
    drovik_test::child_process api({kApi, "--config", folder.config(), "--enable_stdio2file"}, opts);
    ASSERT_TRUE(api.started());
    bool ready = false;
    for (int i = 0; i < 300 && !ready; ++i) {
        ready =
            drovik_test::readAll(logs + "/stdout.log").find("HTTP server is listening") != std::string::npos;
        if (!ready) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(ready) << drovik_test::readAll(logs + "/stdout.log") << api.err();

    // One request alone first: the HTTP library sets up state of its own on its first request, which
    // ThreadSanitizer reports as a race when four first requests arrive at once.
    ASSERT_EQ(flood(port, 1, 1, "first"), 1);
    const std::string model(4000, 'm');
    constexpr int kRequests = 14000;
    EXPECT_EQ(flood(port, 4, kRequests, model), kRequests);
    // The marker request is the last line logged.
    EXPECT_EQ(flood(port, 1, 1, "last-request-marker"), 1);

    const auto sizes = file_sizes(logs);
    uintmax_t total = 0;
    for (const auto& [name, size] : sizes) total += size;
    EXPECT_LE(total, 100 * kMiB) << describe(sizes);
    for (const std::string base : {"oai_api_svr.log", "stdout.log"}) {
        for (const std::string suffix : {"", ".1", ".2"}) {
            ASSERT_EQ(sizes.count(base + suffix), 1u) << base + suffix << " missing\n" << describe(sizes);
            // The console copy is checked after each line: it may hold one line (64 KiB at most) more.
            EXPECT_LE(sizes.at(base + suffix), 8 * kMiB + (base == "stdout.log" ? 64 << 10 : 0))
                << base + suffix;
        }
        EXPECT_EQ(sizes.count(base + ".3"), 0u) << describe(sizes);
    }
    // murkel rotates before a line, the console file after one: the marker may have just moved to ".1".
    EXPECT_NE(drovik_test::readAll(logs + "/oai_api_svr.log").find("last-request-marker0"),
              std::string::npos);
    const std::string console =
        drovik_test::readAll(logs + "/stdout.log.1") + drovik_test::readAll(logs + "/stdout.log");
    EXPECT_NE(console.find("last-request-marker0"), std::string::npos);

    api.send_signal(SIGTERM);
    EXPECT_EQ(api.wait_exit(30s), 0) << drovik_test::readAll(logs + "/stderr.log");
}

}  // namespace log_bound_test
