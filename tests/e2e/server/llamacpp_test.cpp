// llama.cpp mode end to end: `api --backend llamacpp` hands the service to the tessaro stand-in,
// which serves /health and the model list with the alias and ends with exit 0 on SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/api_work_folder.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace llamacpp_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using drovik_test::child_process;

// Runs the built api launcher in llama.cpp mode as a child process on a temporary work folder and
// checks it over HTTP, by its exit code and by its stdout. SetUp writes a placeholder model file,
// a model configuration that names it, api_cfg.json on a free loopback port and a file of extra
// command-line items. Each test spawns api with that folder as its working directory and waits for
// the serving line. It then queries the port, sends SIGTERM, and compares the argument vector that
// logged_args parses from stdout with the one it expects. TearDown deletes the folder, so each
// test starts from fresh files.
const std::string kApi = drovik_test::bin_dir() + "/api";

// A work folder with a llamacpp model configuration and api_cfg.json on a free loopback port.
class LlamacppE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = drovik_test::make_temp_dir("drovik_llamacpp_");
        port_ = drovik_test::free_loopback_port();
        ASSERT_GT(port_, 0);
        model_ = dir_ + "/tiny.gguf";
        // Four bytes, not a real model; MissingModelFileEndsTheRun removes this file so that
        // start-up fails.
        std::ofstream(model_) << "gguf";
        // The tests expect the run to start, so this configuration must be accepted with its //
        // line included.
        std::ofstream(dir_ + "/model_cfg.json") << R"({
    // GGUF model run by the llama.cpp backend
    "backend_type": "llamacpp",
    "model": {"path": ")" + model_ + R"(", "mmproj": "/models/proj.gguf"}
})";
        // model_id "gguf-m" is the name the tests expect both after --alias and as the first id in
        // /v1/models.
        std::ofstream(dir_ + "/api_cfg.json")
            << drovik_test::api_cfg_text({.port = port_,
                                          .work_folder = dir_,
                                          .cfg_path = dir_ + "/model_cfg.json",
                                          .model_id = "gguf-m",
                                          .template_name = ""});
        // The number 7 sits among strings; the expected vector ends with just "-c" and "2048", so
        // only the string items reach the command line.
        std::ofstream(dir_ + "/extra.json") << R"({"extra_llamacpp_cmdlines": ["-c", 7, "2048"]})";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The argument vector the stand-in logged, item by item.
    static std::vector<std::string> logged_args(const std::string& out) {
        std::vector<std::string> args;
        // Each match yields an index and a quoted value; a value that holds a quote or newline
        // does not match at all.
        const std::regex line(R"re(\[TESSARO\] argv\[(\d+)\] = "([^"\n]*)")re");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
             ++it) {
            // Indices must run 0, 1, 2 and so on with no gap or repeat, so a skipped or doubled
            // line fails here instead of shifting every later item.
            EXPECT_EQ(std::stoul((*it)[1].str()), args.size());
            args.push_back((*it)[2].str());
        }
        return args;
    }

    std::string dir_;
    std::string model_;
    int port_ = 0;
};

TEST_F(LlamacppE2E, HandsOverServesAndStopsOnSigterm) {
    drovik_test::spawn_options opts;
    opts.cwd = dir_;
    child_process api({kApi, "--config", dir_ + "/api_cfg.json", "--backend", "llamacpp", "--api_key",
                       "k-secret", "--llamacpp_extra_cmdlines", dir_ + "/extra.json"},
                      opts);
    ASSERT_TRUE(api.started());
    // The child's stdout and stderr are appended so that a start-up failure shows its log.
    ASSERT_TRUE(api.wait_for_stdout("[TESSARO] serving model", 30s)) << api.out() << api.err();

    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    auto r = client.Get("/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    r = client.Get("/v1/models");
    ASSERT_TRUE(r);
    // Without a key the model list is refused, so the key given to api is enforced in this mode
    // too.
    EXPECT_EQ(r->status, 401) << "the server's keys must protect the backend too";
    r = client.Get("/v1/models", {{"Authorization", "Bearer k-secret"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(nlohmann::json::parse(r->body)["data"][0]["id"], "gguf-m");

    api.send_signal(SIGTERM);
    // SIGTERM is a normal stop, so the run must end with exit status 0.
    EXPECT_EQ(api.wait_exit(20s), 0) << api.out() << api.err();

    // With no --device option, the vector holds the group from --device through --cpu-mask; the
    // key shows as "****", and the extra items come last.
    const std::vector<std::string> expected = {"llama-server",
                                               "--host",
                                               "127.0.0.1",
                                               "--port",
                                               std::to_string(port_),
                                               "--model",
                                               model_,
                                               "--alias",
                                               "gguf-m",
                                               "--mmproj",
                                               "/models/proj.gguf",
                                               "--device",
                                               "HTP0",
                                               "-ngl",
                                               "99",
                                               "--swa-full",
                                               "--poll",
                                               "1000",
                                               "--threads",
                                               "6",
                                               "--cpu-strict",
                                               "1",
                                               "--cpu-mask",
                                               "0xfc",
                                               "--api-key",
                                               "****",
                                               "-c",
                                               "2048"};
    EXPECT_EQ(logged_args(api.out()), expected) << api.out();
    EXPECT_EQ(api.out().find("k-secret"), std::string::npos) << "the key must never be logged";
}

TEST_F(LlamacppE2E, NoDeviceGroupOffTheDsp) {
    drovik_test::spawn_options opts;
    opts.cwd = dir_;
    // No --api_key and no --llamacpp_extra_cmdlines are given, so neither can show up in the
    // logged vector.
    child_process api({kApi, "--config", dir_ + "/api_cfg.json", "--backend", "llamacpp", "--device", "cpu"},
                      opts);
    ASSERT_TRUE(api.started());
    ASSERT_TRUE(api.wait_for_stdout("[TESSARO] serving model", 30s)) << api.out() << api.err();
    // The line comes before the backend's threads run: a stop sent then was lost under ThreadSanitizer,
    // so the stop waits for a served request.
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    const auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    api.send_signal(SIGTERM);
    EXPECT_EQ(api.wait_exit(20s), 0);
    // With device cpu, the vector ends after --mmproj: no device group, no key and no extra items.
    const std::vector<std::string> expected = {
        "llama-server", "--host",  "127.0.0.1", "--port",   std::to_string(port_), "--model",
        model_,         "--alias", "gguf-m",    "--mmproj", "/models/proj.gguf"};
    EXPECT_EQ(logged_args(api.out()), expected) << api.out();
}

TEST_F(LlamacppE2E, MissingModelFileEndsTheRun) {
    // Only the model file goes; both configurations still point at its path.
    std::filesystem::remove(model_);
    drovik_test::spawn_options opts;
    opts.cwd = dir_;
    child_process api({kApi, "--config", dir_ + "/api_cfg.json", "--backend", "llamacpp"}, opts);
    ASSERT_TRUE(api.started());
    // The backend refuses to start: that is a failure of the run, not a normal stop.
    EXPECT_NE(api.wait_exit(30s), 0);
    // The error output has to name the missing path, so the cause of the failure is visible.
    EXPECT_NE(api.err().find(model_), std::string::npos) << api.err();
}

}  // namespace

}  // namespace llamacpp_test
