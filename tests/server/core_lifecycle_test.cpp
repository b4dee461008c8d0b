// The inference core inside the built launcher `api`: a stop while requests wait answers every one of
// them and ends the run with 0; a model that cannot be loaded ends start-up before anything listens.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "support/api_work_folder.h"
#include "support/child_process.h"
#include "support/paths.h"

namespace core_lifecycle_test {

namespace {

using namespace std::chrono_literals;
using drovik_test::child_process;

// Path of the launcher binary under test, built next to the test binaries and computed once before
// any test runs.
const std::string kApi = drovik_test::bin_dir() + "/api";

// A work folder with api_cfg.json and one model configuration given as text.
struct work_folder : drovik_test::api_work_folder {
    // The model configuration is written before api_cfg.json, which names it only as model.json;
    // that relative name resolves because each test starts the launcher with this folder as its
    // working directory.
    work_folder(int port, const std::string& model_cfg) {
        write("model.json", model_cfg);
        write("api_cfg.json",
              drovik_test::api_cfg_text(
                  {.port = port, .work_folder = dir(), .cfg_path = "model.json", .template_name = "qwen"}));
    }
};

const char* const kChat = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
const char* const kStreamChat = R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})";

// One streaming request holds the slot and a second, whole request is deferred behind it. SIGINT
// must then answer both with unavailable_error while the process still exits with 0.
TEST(CoreLifecycle, StopWhileRequestsWaitAnswersThemAllAndReturnsZero) {
    const int port = drovik_test::free_loopback_port();
    ASSERT_GT(port, 0);
    // Slow enough that both requests are still waiting when the stop comes.
    work_folder folder(port, R"({"dialog": {}, "standin": {"token_delay_ms": 20, "reply_length": 5000}})");
    drovik_test::spawn_options opts;
    opts.cwd = folder.dir();
    child_process api({kApi, "--config", folder.config()}, opts);
    ASSERT_TRUE(api.started());
    // Connecting only after the listening line avoids racing start-up; on failure the captured
    // output is printed.
    ASSERT_TRUE(api.wait_for_stdout("HTTP server is listening", 30s)) << api.out();

    // Fulfilled exactly once, either at the first streamed data line or after send returns if none
    // came. The signalled flag guards this, because a second set_value would throw.
    std::promise<void> first_piece;
    auto stream = std::async(std::launch::async, [&] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        std::string body;
        bool signalled = false;
        httplib::Request req;
        req.method = "POST";
        req.path = "/v1/chat/completions";
        req.set_header("Content-Type", "application/json");
        req.body = kStreamChat;
        // Data arrives in arbitrary chunks, so the marker is searched in the accumulated body
        // rather than in each chunk; returning true keeps the transfer going.
        req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
            body.append(data, len);
            if (!signalled && body.find("data: {") != std::string::npos) {
                signalled = true;
                first_piece.set_value();
            }
            return true;
        };
        httplib::Response res;
        httplib::Error err = httplib::Error::Success;
        // The transport error is not checked; the test judges only the bytes that arrived.
        client.send(req, res, err);
        if (!signalled) first_piece.set_value();
        return body;
    });
    // Only once a first piece has streamed is the slot known to be busy, so the second request is
    // sent after this point.
    ASSERT_EQ(first_piece.get_future().wait_for(30s), std::future_status::ready);
    // The slot is busy, so this one waits deferred until the stop.
    auto whole = std::async(std::launch::async, [&] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        auto res = client.Post("/v1/chat/completions", kChat, "application/json");
        return res ? std::make_pair(res->status, res->body) : std::make_pair(-1, std::string());
    });
    // The server's own log line proves the second task really was deferred, so the stop reaches it
    // while it waits.
    ASSERT_TRUE(api.wait_for_stdout("defer task", 30s)) << api.out();

    api.send_signal(SIGINT);
    // Exit code 0 is required even though two requests were outstanding when the signal came.
    EXPECT_EQ(api.wait_exit(30s), 0) << api.out();

    ASSERT_EQ(stream.wait_for(30s), std::future_status::ready);
    const std::string streamed = stream.get();
    // The search for the type starts at the error line, so the type must appear inside that error
    // rather than anywhere earlier in the stream.
    const auto error_at = streamed.find("error: {\"error\":{");
    ASSERT_NE(error_at, std::string::npos) << streamed;
    EXPECT_NE(streamed.find("\"type\":\"unavailable_error\"", error_at), std::string::npos) << streamed;
    // The internal status field must not leak into what the client receives.
    EXPECT_EQ(streamed.find("_http_status"), std::string::npos);
    // The stream must still close with the done marker; 14 is the length of "data: [DONE]", 12
    // characters, plus the two newlines.
    EXPECT_EQ(streamed.substr(streamed.size() - 14), "data: [DONE]\n\n");

    ASSERT_EQ(whole.wait_for(30s), std::future_status::ready);
    const auto [status, body] = whole.get();
    // Parsing with exceptions off turns a non-JSON body into a discarded value, so the is_object
    // check fails instead of the test throwing.
    EXPECT_EQ(status, 503);
    const auto reply = nlohmann::json::parse(body, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << body;
    EXPECT_EQ(reply["error"]["type"], "unavailable_error");
}

// An unsupported model_type must make the launcher exit non-zero, log the reason, and never print
// the listening line.
TEST(CoreLifecycle, ModelThatCannotLoadEndsStartUpBeforeListening) {
    const int port = drovik_test::free_loopback_port();
    ASSERT_GT(port, 0);
    work_folder folder(port, R"({"backend_type": "genie", "model_type": "tts"})");
    drovik_test::spawn_options opts;
    opts.cwd = folder.dir();
    child_process api({kApi, "--config", folder.config()}, opts);
    ASSERT_TRUE(api.started());
    // Only a non-zero code is required here, not a particular value.
    EXPECT_NE(api.wait_exit(30s), 0);
    EXPECT_NE(api.out().find("model_type must be 'llm', 'vlm', or 'embedding', got 'tts'"), std::string::npos)
        << api.out();
    EXPECT_EQ(api.out().find("HTTP server is listening"), std::string::npos);
}

}  // namespace

}  // namespace core_lifecycle_test
