// Tests of the llama.cpp hand-over (argument vector, refused configurations, extra arguments) and of
// the tessaro stand-in it hands the service to.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/common_params.h"
#include "common/svr_config.h"
#include "support/capture_fd.h"
#include "support/child_process.h"
#include "svr/llamacpp_handover.h"
#include "tessaro.h"

namespace zelmot::drovik::handover_test {
namespace {

namespace fs = std::filesystem;
using args_t = std::vector<std::string>;

// The fixed argument group expected after the model arguments when the device is "dsp" and the
// backend is "llamacpp", as shown by the device test below.
const args_t kDspGroup = {"--device",  "HTP0", "-ngl",         "99", "--swa-full", "--poll", "1000",
                          "--threads", "6",    "--cpu-strict", "1",  "--cpu-mask", "0xfc"};

class HandoverTest : public ::testing::Test {
  protected:
    // A per-process directory name keeps test runs in parallel processes from sharing files.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("handover_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        params_.http_ip = "10.0.0.5";
        params_.http_port = 8123;
        params_.cmdline_params.backend = "llamacpp";
    }
    void TearDown() override {
        // The model configuration registry is process-wide, so entries added by one test are
        // cleared before the next.
        get_model_cfg_registry().clear();
        fs::remove_all(dir_);
    }

    std::string write_file(const std::string& name, const std::string& text) {
        const fs::path path = dir_ / name;
        // The temporary ofstream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(path) << text;
        return path.string();
    }

    // Registers model `id` with a configuration file holding `cfg_text`.
    void add_model(const std::string& id, const std::string& cfg_text) {
        const std::string path = write_file(id + ".json", cfg_text);
        get_model_cfg_registry()[id] = ModelCfg{id, "0", "owner", path, "tpl"};
    }

    // Runs the builder with the console captured; returns its result.
    int build(const std::string& id, args_t& args, std::string& log) {
        drovik_test::capture_fd out(1);
        const int rc = build_llamacpp_args(params_, id, args);
        log = out.text();
        return rc;
    }

    fs::path dir_;
    common_params params_;
};

TEST_F(HandoverTest, FullVectorInOrder) {
    add_model("m1", R"({
        // a comment is allowed
        "backend_type": "llamacpp",
        "model": {"path": "/models/m1.gguf", "mmproj": "/models/proj.gguf", "other": 1} /* and this */
    })");
    // Each configured key becomes its own "--api-key" pair, after the device group.
    params_.api_key = {"secret-1", "secret-2"};
    params_.cmdline_params.dbg_opt =
        write_file("dbg.json", R"({"extra_llamacpp_cmdlines": ["-c", 2048, "2048", "--verbose"]})");
    params_.cmdline_params.llamacpp_extra_cmdlines = R"({"extra_llamacpp_cmdlines": ["--ctx-size", "512"]})";
    args_t args;
    std::string log;
    ASSERT_EQ(build("m1", args, log), 0) << log;
    // The order is host, port, model path, alias (the model id), and mmproj when it is a string.
    // The unknown "other" member adds nothing. With no device set, the DSP group is still
    // expected.
    args_t expected = {"llama-server", "--host",   "10.0.0.5",         "--port",
                       "8123",         "--model",  "/models/m1.gguf",  "--alias",
                       "m1",           "--mmproj", "/models/proj.gguf"};
    expected.insert(expected.end(), kDspGroup.begin(), kDspGroup.end());
    expected.insert(expected.end(), {"--api-key", "secret-1", "--api-key", "secret-2", "-c", "2048",
                                     "--verbose", "--ctx-size", "512"});
    EXPECT_EQ(args, expected);
    EXPECT_EQ(log.find("secret-1"), std::string::npos) << "keys must not reach the log";
}

TEST_F(HandoverTest, DeviceGroupOnlyForDspOnTheLlamacppBackend) {
    add_model("m1", R"({"backend_type": "llamacpp", "model": {"path": "/m.gguf", "mmproj": 5}})");
    params_.http_ip.clear();
    struct row {
        const char* device;
        const char* backend;
        bool group;
    };
    for (const row r : {row{"dsp", "llamacpp", true}, row{"cpu", "llamacpp", false},
                        row{"gpu", "llamacpp", false}, row{"dsp", "genie", false}}) {
        SCOPED_TRACE(std::string(r.device) + "/" + r.backend);
        params_.cmdline_params.device = r.device;
        // Only the params backend changes here; the configuration file still says "llamacpp", so
        // the build succeeds in every row.
        params_.cmdline_params.backend = r.backend;
        args_t args;
        std::string log;
        ASSERT_EQ(build("m1", args, log), 0);
        // An empty host still yields "--host" and an empty text; a numeric mmproj is ignored.
        args_t expected = {"llama-server", "--host",  "",        "--port", "8123",
                           "--model",      "/m.gguf", "--alias", "m1"};
        if (r.group) expected.insert(expected.end(), kDspGroup.begin(), kDspGroup.end());
        EXPECT_EQ(args, expected);
    }
}

TEST_F(HandoverTest, UnusableConfigurationsAreRefused) {
    struct row {
        const char* cfg;  // nullptr: no file at the configured path
        const char* line;
    };
    const std::vector<row> rows = {
        {R"({"backend_type": "genie", "model": {"path": "/m"}})",
         "must contain key 'backend_type',  must be json-string, must be \"llamacpp\""},
        {R"({"model": {"path": "/m"}})", "must contain key 'backend_type'"},
        {R"([1, 2])", "must contain key 'backend_type'"},
        {R"({"backend_type": "llamacpp", "model": "/m"})", "must contain key 'model',  must be json-object"},
        {R"({"backend_type": "llamacpp", "model": {"path": ["/a", "/b"]}})",
         "must contain key 'model.path',  must be json-string"},
        {R"({"backend_type": "llamacpp", "model": {}})",
         "must contain key 'model.path',  must be json-string"},
        {R"({"backend_type": "llamacpp", )", "Parse error info: [json.exception.parse_error"},
        {"", "is empty"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cfg);
        // Re-registering "bad" overwrites both the file and the registry entry on each row.
        add_model("bad", r.cfg);
        args_t args;
        std::string log;
        EXPECT_EQ(build("bad", args, log), -1);
        EXPECT_NE(log.find(r.line), std::string::npos) << log;
    }
    // Truncated JSON also logs a separate line naming the configuration file.
    add_model("bad", R"({"backend_type": )");
    args_t args;
    std::string log;
    EXPECT_EQ(build("bad", args, log), -1);
    EXPECT_NE(log.find("Invalid config content for cfg-file = "), std::string::npos) << log;
    // An id missing from the registry is refused with -1.
    EXPECT_EQ(build("unknown-model", args, log), -1);
}

TEST_F(HandoverTest, ExtraArgumentsFromTextOrFile) {
    const std::string file =
        write_file("extra.json", R"({"extra_llamacpp_cmdlines": ["-a", {"x": 1}, "-b"]})");
    struct row {
        std::string option;
        args_t expected;
    };
    const std::vector<row> rows = {
        {file, {"-a", "-b"}},    {R"({"extra_llamacpp_cmdlines": ["-x"] /* comment */})", {"-x"}},
        {"not json at all", {}}, {R"({"extra_llamacpp_cmdlines": "-x"})", {}},
        {R"(["-x"])", {}},       {(dir_ / "missing.json").string(), {}},
    };
    for (const auto& r : rows) EXPECT_EQ(read_extra_llamacpp_args(r.option), r.expected) << r.option;
}

TEST_F(HandoverTest, ExtraTextThatIsNoJsonLogsOnlyItsInfoLine) {
    add_model("m1", R"({"backend_type": "llamacpp", "model": {"path": "/m.gguf"}})");
    params_.cmdline_params.device = "cpu";
    params_.cmdline_params.llamacpp_extra_cmdlines = "--not-json";
    args_t args;
    std::string log;
    ASSERT_EQ(build("m1", args, log), 0);
    EXPECT_NE(log.find("llamacpp-mode parsing llamacpp_extra_cmdlines(--not-json)"), std::string::npos)
        << log;
    // Text that is not JSON produces only the info line and no error-level line, and the build
    // still succeeds.
    EXPECT_EQ(log.find(" E "), std::string::npos) << log;
    // With device "cpu", no keys and no usable extras, the vector ends at the alias.
    EXPECT_EQ(args.back(), "m1");
}

TEST_F(HandoverTest, BackendRefusalIsAFailureOfTheRun) {
    add_model("m1", R"({"backend_type": "llamacpp", "model": {"path": "/no/such/model.gguf"}})");
    // The loaded model id is process-wide, so it is set for this run and cleared afterwards.
    get_loaded_model_id() = "m1";
    drovik_test::capture_fd err(2);
    EXPECT_EQ(llamacpp_compat_main(params_), -1);
    EXPECT_NE(err.text().find("/no/such/model.gguf"), std::string::npos);
    get_loaded_model_id().clear();
}

// The stand-in backend, run in process on a free loopback port and stopped by SIGTERM.
class TessaroTest : public HandoverTest {};

TEST_F(TessaroTest, RefusesAMissingModelFile) {
    const std::string path = (dir_ / "none.gguf").string();
    std::vector<std::string> texts = {"llama-server", "--model", path, "--port", "1"};
    std::vector<char*> argv;
    // argv points into the strings' own buffers, so texts must outlive the call.
    for (auto& t : texts) argv.push_back(t.data());
    std::atomic<int> status{1};
    drovik_test::capture_fd err(2);
    EXPECT_NE(zelmot::vendarapi::llama_server_api_main(static_cast<int>(argv.size()), argv.data(), status),
              0);
    EXPECT_NE(err.text().find(path), std::string::npos);
    // A refused start leaves status at its starting value of 1.
    EXPECT_EQ(status.load(), 1);
}

TEST_F(TessaroTest, ServesHealthAndModelsWithKeysUntilSigterm) {
    const std::string model = write_file("m.gguf", "weights");
    const int port = drovik_test::free_loopback_port();
    ASSERT_GT(port, 0);
    std::vector<std::string> texts = {"llama-server",       "--host",    "127.0.0.1", "--port",
                                      std::to_string(port), "--model",   model,       "--alias",
                                      "my-alias",           "--unknown", "--api-key", "topsecret"};
    std::vector<char*> argv;
    for (auto& t : texts) argv.push_back(t.data());
    std::atomic<int> status{1};
    int rc = -1;
    drovik_test::capture_fd out(1);
    std::thread backend([&] {
        rc = zelmot::vendarapi::llama_server_api_main(static_cast<int>(argv.size()), argv.data(), status);
    });
    // The loop waits up to about ten seconds for status 2, which the test treats as serving.
    // Requests sent before then could find no listener.
    for (int i = 0; i < 10000 && status.load() != 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(status.load(), 2);

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    auto r = client.Get("/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    r = client.Get("/v1/models");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    r = client.Get("/v1/models", {{"Authorization", "Bearer topsecret"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(nlohmann::json::parse(r->body)["data"][0]["id"], "my-alias");

    // SIGTERM is sent to the whole test process. The test relies on the backend's own handler,
    // active while it serves, to end llama_server_api_main instead of killing the process.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    backend.join();
    const std::string log = out.text();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(status.load(), 0);
    // argv[10] is "--api-key", so argv[11], the key, is logged masked. The unknown "--unknown"
    // option does not stop startup.
    EXPECT_NE(log.find("argv[10] = \"--api-key\""), std::string::npos) << log;
    EXPECT_NE(log.find("argv[11] = \"****\""), std::string::npos) << log;
    EXPECT_EQ(log.find("topsecret"), std::string::npos) << log;
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);  // the previous handler is back
}

}  // namespace
}  // namespace zelmot::drovik::handover_test
