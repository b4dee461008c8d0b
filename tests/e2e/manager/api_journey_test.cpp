// The device owner's road, end to end: the server package built by scripts/package.sh is served by a
// loopback content server, installed by the built tarnel through the package tool stand-in, started,
// asked for a chat completion over HTTP, restarted and stopped, with the real waits; and a model pulled
// from the content server (its files through the carried ModelScope script and a stub client), started,
// chatted with through the official openai client, stopped and removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/child_process.h"
#include "support/fake_package_server.h"
#include "support/lock_wait.h"
#include "support/paths.h"
#include "support/stub_modelscope.h"
#include "support/tarnel_sandbox.h"
#include "support/temp_dir.h"

namespace api_journey_test {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Install directory inside the sandbox; box_.host_path maps it to the matching place on the host.
const std::string kPkgDir = "/opt/quorvi/app/zyn-openai-api/";
// tarnel's log file, as named in the system.yaml that SetUp writes; each journey ends by scanning
// it for the key.
const std::string kLog = "/opt/quorvi/vmx/tarnel/logs/tarnel.log";
// API key given on the command line; the journeys check that it appears neither in tarnel's output
// nor in its log.
const std::string kKey = "s3cret";
// kUrl is the model's address on the content server. kId is its last path part, used as the model
// id and directory name.
const std::string kUrl = "zelmot/Qwen2.5-0.5B-Instruct-8550", kId = "Qwen2.5-0.5B-Instruct-8550";

// Runs scripts/package.sh against this build; the package file is its last line of output.
std::string buildPackage(const std::string& outDir) {
    // DROVIK_BUILD_DIR is set to the parent of bin_dir() for the script.
    drovik_test::spawn_options opts;
    opts.env = {{"DROVIK_BUILD_DIR", fs::path(drovik_test::bin_dir()).parent_path().string()}};
    drovik_test::child_process p({"/bin/bash", drovik_test::source_dir() + "/scripts/package.sh", outDir},
                                 opts);
    // EXPECT rather than ASSERT, so a failed build still returns output; SetUp then stops on the
    // missing package path.
    EXPECT_EQ(p.wait_exit(std::chrono::minutes(10)), 0) << p.err();
    std::string out = p.out();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.substr(out.find_last_of('\n') + 1);
}

// POSTs one chat completion with curl; the reply body.
std::string chat(int port, const std::string& key) {
    const std::string body =
        R"({"model": "standin-echo-llm", "messages": [{"role": "user", "content": "edge devices"}]})";
    // --noproxy "*" keeps any proxy setting away from the loopback request, and -m 60 ends curl
    // before the 90-second wait expires.
    drovik_test::child_process curl({"/usr/bin/curl", "-s", "--noproxy", "*", "-m", "60", "-H",
                                     "Content-Type: application/json", "-H", "Authorization: Bearer " + key,
                                     "-d", body,
                                     "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions"});
    EXPECT_EQ(curl.wait_exit(std::chrono::seconds(90)), 0) << curl.err();
    return curl.out();
}

// The first "node" on PATH; empty when there is none.
std::string nodeProgram() {
    std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
    // Splits PATH on ':'. Letting b reach path.size() means the final entry is tried too, and an
    // empty entry, as in "a::b", is tried as "/node".
    for (size_t b = 0, e; b <= path.size(); b = e + 1) {
        e = std::min(path.find(':', b), path.size());
        std::string candidate = path.substr(b, e - b) + "/node";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// One chat completion naming `model` through the official openai client; the reply object.
nlohmann::json chatThroughClient(int port, const std::string& key, const std::string& model) {
    drovik_test::spawn_options opts;
    opts.cwd = drovik_test::source_dir() + "/tests/e2e/openai";
    opts.env = {{"OPENAI_API_KEY", key}};
    drovik_test::child_process node(
        {nodeProgram(), "chat_once.js", "http://127.0.0.1:" + std::to_string(port) + "/v1", model,
         "edge devices"},
        opts);
    EXPECT_EQ(node.wait_exit(std::chrono::seconds(90)), 0) << node.err();
    // With exceptions off, unparsable output yields a discarded value, so the caller's field
    // checks fail instead of the test throwing.
    return nlohmann::json::parse(node.out(), nullptr, false);
}

class ApiJourney : public ::testing::Test {
  protected:
    // Each test gets a freshly built package served by the content server, a copy of zyn-pkg in
    // the sandbox, and a system.yaml that points tarnel at the content server and the log path.
    void SetUp() override {
        if (!tarnel_test::sandbox::usable()) GTEST_SKIP() << "needs root and unshare";
        ASSERT_TRUE(box_.keep_namespace());
        port_ = drovik_test::free_loopback_port();
        ASSERT_GT(port_, 0);
        std::string pkg = buildPackage(out_.path());
        ASSERT_TRUE(fs::exists(pkg)) << pkg;
        cms_.add("open", pkg);
        auto tool = box_.host_path("/usr/local/bin/zyn-pkg");
        fs::copy_file(drovik_test::bin_dir() + "/zyn-pkg", tool);
        // Of the ports written here, only linuxServerPort carries this test's free port.
        box_.write_config("log:\n    filePath: " + kLog + "\napi:\n    host: 127.0.0.1\n    port: \"1\"\n" +
                          "    linuxServerPort: \"" + std::to_string(port_) + "\"\nragCms:\n    address: " +
                          cms_.url() + "\nsystem:\n    quorviType: linux\n    socType: \"8550\"\n");
    }

    // The installed api_cfg.json made to serve on this test's port with no default model named, so the
    // start must hand the model it chose to the server.
    void pointInstalledConfigAtTestPort() {
        auto path = box_.host_path(kPkgDir + "api_cfg.json");
        auto cfg = nlohmann::ordered_json::parse(drovik_test::readAll(path));
        cfg["http_cfg"] = nlohmann::ordered_json::parse(R"([{"ip": "0.0.0.0"}])");
        cfg["http_cfg"].push_back({{"port", port_}});
        cfg["default_model_id"] = "";
        std::ofstream(path) << cfg.dump(2) << "\n";
    }

    // Runs tarnel with `input` on its standard input; model downloads go through the stub client.
    tarnel_test::run_result run(const std::vector<std::string>& args, const std::string& input = "") {
        // The pipe supplies `input` on stdin, for example the "yes" that rm asks for.
        tarnel_test::input_pipe in(input);
        tarnel_test::run_options opts;
        opts.env = tarnel_test::stub_modelscope_env();
        opts.stdin_fd = in.fd();
        opts.deadline = std::chrono::seconds(240);
        auto r = box_.run(args, opts);
        // Stdout and stderr of every run are gathered for the final key check; output from start()
        // is not added.
        seen_ += r.out + r.err;
        return r;
    }

    // Starts tarnel with `args` and leaves it running.
    std::unique_ptr<drovik_test::child_process> start(const std::vector<std::string>& args) {
        tarnel_test::run_options opts;
        opts.env = tarnel_test::stub_modelscope_env();
        return box_.start(args, opts);
    }

    // The pid logs/api.pid names when it names a running launcher; "" otherwise.
    std::string recordedLauncher() {
        // Succeeds only when logs/api.pid is non-empty and that process's first argument, read
        // from its NUL-separated cmdline, is exactly ./api; the printed pid keeps its newline.
        auto r =
            box_.shell("cd " + kPkgDir +
                       " && pid=$(cat logs/api.pid) && [ -n \"$pid\" ] && "
                       "[ \"$(tr '\\0' ' ' </proc/$pid/cmdline | cut -d' ' -f1)\" = ./api ] && echo $pid");
        return r.code == 0 ? r.out : "";
    }

    // The content server offers one model, its record and the templates.
    void offerModel() {
        using drovik_test::fake_package_server;
        // The model list holds one entry at kUrl, which install prints in its remote table.
        cms_.reply(fake_package_server::kModelList,
                   fake_package_server::ok(R"([{"name": "Qwen2.5 0.5B", "url": ")" + kUrl +
                                           R"(", "model_type": 1, "is_encrypted": false,
                                           "create_time": "2025-06-01 08:00:00"}])"));
        const std::string dialog =
            R"({"dialog": {"tokenizer": {"path": "tokenizer.json"}, "engine": {"model": {"binary": )"
            R"({"ctx-bins": ["model.bin"]}}}}})";
        cms_.reply(fake_package_server::kModelInfo,
                   fake_package_server::ok(nlohmann::json{
                       {"name", "Qwen2.5 0.5B"}, {"is_encrypted", false}, {"pyrrow_config", dialog}}
                                               .dump()));
        const std::string chat =
            R"({"system": "<|im_start|>system\n{}<|im_end|>\n", "user": "<|im_start|>user\n{}<|im_end|>\n",
                "assistant": "<|im_start|>assistant\n{}<|im_end|>\n", "beg": "<|im_start|>assistant\n"})";
        // The second template key carries the same text encoded as a JSON string, so the server
        // offers the template both as an object and as a string.
        cms_.reply(fake_package_server::kTemplates,
                   fake_package_server::ok(
                       "[{\"qwen\": " + chat + ", \"qwen2.5\": " + nlohmann::json(chat).dump() +
                       R"(}, {"bge": {"classification_token": "[CLS]", "separator_token": "[SEP]"}}])"));
    }

    drovik_test::TempDir out_;
    drovik_test::fake_package_server cms_;
    tarnel_test::sandbox box_;
    int port_ = 0;
    std::string seen_;  // every output of the journey, to look for the key
};

// Covers status before install, a refused non-root install, install, reinstall over an edited
// configuration, then start, chat, double start, restart, chat, stop, and the key checks.
TEST_F(ApiJourney, InstallStartChatRestartStop) {
    auto r = run({"status", "api"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Api server is not installed, please install it first.\n");

    // Run as nobody, install must fail with exit 1 and suggest the same command under sudo.
    r = box_.run({"install", "api"}, /*as_nobody=*/true);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "✗ Error: permission denied\n└─ Caused by: operation requires superuser privileges\n\n"
              "! Suggestions:\n  1. Try running:\n  sudo " +
                  drovik_test::bin_dir() + "/tarnel install api\n");

    r = run({"install", "api"});
    EXPECT_THAT(r.out, StartsWith("url: " + cms_.url() + "/files/zyn-openai-api.tar.gz?sig=1\n"));
    EXPECT_THAT(r.out, HasSubstr("zyn-pkg: installed zyn-openai-api in /opt/quorvi/app/zyn-openai-api\n"
                                 "Api server install successfully.\nremote model list:\n"));
    EXPECT_EQ(r.code, 0) << r.err;
    // Nothing has been offered yet, so the remote table is printed with no rows.
    EXPECT_THAT(r.out,
                EndsWith("remote model list:\nCurrent Soc :  8550\nName    Type    Encrypted    Url    "
                         "CreateTime\n\nPull model and run :\ntarnel pull <model>\ntarnel start api \n"));
    std::smatch saved;
    // The printed save path locates the download; its folder must be gone once install finishes.
    ASSERT_TRUE(std::regex_search(r.out, saved, std::regex("save path: (/[^\n]*/zyn-openai-api.tar.gz)\n")));
    EXPECT_FALSE(fs::exists(fs::path(saved[1].str()).parent_path())) << "the download folder stays behind";
    for (const char* part : {"api", "lib/libdrovik.so", "lib/libpyrrow.so", "zyn-openai-api.sh",
                             "api_cfg.json", "res/models/standin-echo-llm/model_cfg.json"})
        EXPECT_TRUE(fs::exists(box_.host_path(kPkgDir + part))) << part;

    // An install over the first keeps the owner's configuration and models.
    pointInstalledConfigAtTestPort();
    // Snapshot taken after the port edit; a second install must leave the file byte for byte the
    // same and keep the extra model folder.
    const std::string cfg = drovik_test::readAll(box_.host_path(kPkgDir + "api_cfg.json"));
    fs::create_directories(box_.host_path(kPkgDir + "res/models/pulled"));
    run({"install", "api"});
    EXPECT_EQ(drovik_test::readAll(box_.host_path(kPkgDir + "api_cfg.json")), cfg);
    EXPECT_TRUE(fs::exists(box_.host_path(kPkgDir + "res/models/pulled")));

    EXPECT_EQ(run({"status", "api"}).out, "Api server status: Stopped\n");

    // Start picks the echo model and prints its arguments with the key masked.
    r = run({"start", "api", "--api_key", kKey});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("Use model: standin-echo-llm\nProcessor: dsp\n"
                                  "args : [--default_model_id standin-echo-llm --device dsp --qnn_ver 240 "
                                  "--api_key ******]\n"));
    EXPECT_THAT(r.out, EndsWith("Api server start successfully.\n"));
    EXPECT_EQ(run({"status", "api"}).out, "Api server status: Running\n");
    // The echo model replies "You said: " plus the user's text, which shows the server answered on
    // this port.
    EXPECT_THAT(chat(port_, kKey), HasSubstr(R"("content":"You said: edge devices")"));

    r = run({"start", "api"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("✗ Error: api service is already running\n"));

    // Restart prints the stop message and then a full start.
    r = run({"restart", "api", "--api_key", kKey});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("Api server stop successfully.\nUse model: standin-echo-llm\n"));
    EXPECT_THAT(r.out, EndsWith("Api server start successfully.\n"));
    EXPECT_THAT(chat(port_, kKey), HasSubstr("You said: edge devices"));

    r = run({"stop", "api"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, EndsWith("Api server stop successfully.\n"));
    EXPECT_EQ(run({"status", "api"}).out, "Api server status: Stopped\n");

    // The key must appear nowhere, neither in any collected output nor in the log.
    EXPECT_THAT(seen_, Not(HasSubstr(kKey)));
    EXPECT_THAT(drovik_test::readAll(box_.host_path(kLog)), Not(HasSubstr(kKey)));
}

TEST_F(ApiJourney, TwoStartsAtOnceLeaveOneServerThatStops) {
    auto r = run({"install", "api"});
    ASSERT_EQ(r.code, 0) << r.err;
    pointInstalledConfigAtTestPort();
    // The package's start waits at a gate, so the second start comes while the first is between its
    // check for a running server and its server.
    const std::string script = kPkgDir + "zyn-openai-api.sh", gate = "/opt/gate";
    // The real script moves to package.sh and a wrapper takes its name. On "start" the wrapper
    // drops at.<pid> in the gate, waits for gate/open, and then execs the real script.
    fs::rename(box_.host_path(script), box_.host_path(kPkgDir + "package.sh"));
    box_.write_file(script,
                    "#!/bin/sh\nif [ \"$1\" = start ]; then\n    : >" + gate +
                        "/at.$$\n"
                        "    while [ ! -e " +
                        gate +
                        "/open ]; do sleep 0.05; done\nfi\n"
                        "exec \"$(dirname \"$0\")/package.sh\" \"$@\"\n",
                    0755);
    fs::create_directories(box_.host_path(gate));
    // Counts the at.* files, which is the number of starts that have reached the gate.
    auto atGate = [&] {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(box_.host_path(gate)))
            n += e.path().filename().string().rfind("at.", 0) == 0;
        return n;
    };
    // Polls every 20 ms for up to 3000 tries, then checks once more, and returns that final
    // result.
    auto until = [](const std::function<bool()>& seen) {
        for (int i = 0; i < 3000 && !seen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return seen();
    };

    auto first = start({"start", "api"});
    // The second start begins only after the first is held at the gate (or has exited), so the two
    // overlap.
    ASSERT_TRUE(until([&] { return atGate() == 1 || !first->running(); })) << first->out() << first->err();
    auto second = start({"start", "api"});
    // The second has run its course, waits its turn, or reached the gate too.
    ASSERT_TRUE(until(
        [&] { return !second->running() || drovik_test::waits_for_lock(second->pid()) || atGate() == 2; }));
    // Opening the gate lets every held start go on.
    box_.write_file(gate + "/open", "");
    EXPECT_EQ(first->wait_exit(std::chrono::seconds(240)), 0) << first->err();
    EXPECT_THAT(first->out(), EndsWith("Api server start successfully.\n"));
    // Exactly one start wins; the other exits 1 with "already running".
    EXPECT_EQ(second->wait_exit(std::chrono::seconds(240)), 1) << second->out();
    EXPECT_THAT(second->err(), StartsWith("✗ Error: api service is already running\n"));
    EXPECT_NE(recordedLauncher(), "") << "logs/api.pid names no running server";

    r = run({"stop", "api"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(run({"status", "api"}).out, "Api server status: Stopped\n");

    // The package's own start never replaces the record of a server that runs with one that cannot bind.
    r = run({"start", "api"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string running = recordedLauncher();
    ASSERT_NE(running, "");
    // The package script run directly while a server is up must fail and leave the pid record
    // naming the same server.
    auto again = box_.shell(script + " start");
    EXPECT_NE(again.code, 0);
    EXPECT_THAT(again.err, HasSubstr("already running"));
    EXPECT_EQ(recordedLauncher(), running);
    r = run({"stop", "api"});
    EXPECT_EQ(r.code, 0) << r.err;
    // No process whose arguments start with ./api may remain after stop.
    EXPECT_EQ(box_.shell("ps -e -o args | grep '^\\./api'").out, "");
}

TEST_F(ApiJourney, InstallPullStartChatStopRemove) {
    if (!tarnel_test::stub_modelscope_usable()) GTEST_SKIP() << "needs Debian's python3";
    ASSERT_FALSE(nodeProgram().empty()) << "node is missing: run scripts/bootstrap.sh";
    tarnel_test::install_stub_modelscope(box_);
    // The model is offered before install, so install's remote table lists it.
    offerModel();

    auto r = run({"install", "api"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(
        r.out,
        HasSubstr("remote model list:\nCurrent Soc :  8550\n"
                  "Name            Type    Encrypted    Url                                  CreateTime\n"
                  "Qwen2.5 0.5B    llm     false        " +
                  kUrl + "    2025-06-01 08:00:00\n"));
    pointInstalledConfigAtTestPort();

    r = run({"pull", "api", kUrl});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Model " + kUrl + " downloaded successfully!\n"));
    EXPECT_THAT(r.out, EndsWith("\n Pull API " + kUrl + " successfully!\n"));
    // Pull puts the new model first in model_cfg_list, ahead of the echo model, with its config
    // under ./models/<id>/.
    auto cfg = nlohmann::json::parse(drovik_test::readAll(box_.host_path(kPkgDir + "api_cfg.json")));
    ASSERT_EQ(cfg["model_cfg_list"].size(), 2u);
    EXPECT_EQ(cfg["model_cfg_list"][0]["model_id"], kId);
    EXPECT_EQ(cfg["model_cfg_list"][0]["cfg_path"], "./models/" + kId + "/" + kId + ".json");
    EXPECT_EQ(cfg["model_cfg_list"][0]["prompt_template_type"], "qwen2.5");
    EXPECT_EQ(cfg["model_cfg_list"][1]["model_id"], "standin-echo-llm");
    EXPECT_EQ(run({"list", "api"}).out, kId + "\nstandin-echo-llm\n");

    r = run({"start", "api", "--model", kId, "--api_key", kKey});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("Use model: " + kId + "\n"));
    auto reply = chatThroughClient(port_, kKey, kId);
    // The openai client gets back the model id it asked for.
    EXPECT_EQ(reply["model"], kId) << reply.dump();
    // The pulled configuration carries no stand-in settings: the engine answers with its own default.
    EXPECT_EQ(reply["choices"][0]["message"]["content"], "Hello from the stand-in engine.") << reply.dump();

    r = run({"stop", "api"});
    EXPECT_EQ(r.code, 0) << r.err;
    // rm asks for confirmation; "yes\n" on stdin answers it.
    r = run({"rm", "api", kId}, "yes\n");
    EXPECT_EQ(r.code, 0) << r.err;
    // Only the removed model's directory goes; the echo model's files stay.
    EXPECT_FALSE(fs::exists(box_.host_path(kPkgDir + "res/models/" + kId)));
    EXPECT_TRUE(fs::exists(box_.host_path(kPkgDir + "res/models/standin-echo-llm/model_cfg.json")));
    EXPECT_EQ(run({"list", "api"}).out, "standin-echo-llm\n");

    EXPECT_THAT(seen_, Not(HasSubstr(kKey)));
    EXPECT_THAT(drovik_test::readAll(box_.host_path(kLog)), Not(HasSubstr(kKey)));
}

}  // namespace api_journey_test
