// The bundled examples as the README serves them: each example configuration under the built launcher
// `api`, started from a copy of examples/ as scripts/run.sh starts it, answers the README's request for it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/api_work_folder.h"
#include "support/child_process.h"
#include "support/paths.h"

namespace examples_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using drovik_test::child_process;

json read_json(const fs::path& path) {
    std::ifstream in(path);
    return json::parse(in, nullptr, true, true);
}

// examples/ copied into a temporary folder (without its logs), one of its configurations served there on
// a free loopback port; everything else in the configuration is as bundled.
class example_server {
  public:
    explicit example_server(const std::string& config) {
        const fs::path examples = fs::path(drovik_test::source_dir()) / "examples";
        for (const fs::directory_entry& entry : fs::directory_iterator(examples)) {
            if (entry.path().filename() == "logs") continue;
            fs::copy(entry.path(), fs::path(work_.dir()) / entry.path().filename(),
                     fs::copy_options::recursive);
        }
        port_ = drovik_test::free_loopback_port();
        json cfg = read_json(examples / config);
        cfg["http_cfg"] = json::array({{{"ip", "127.0.0.1"}}, {{"port", port_}}});
        work_.write(config, cfg.dump(4));
        drovik_test::spawn_options opts;
        opts.cwd = work_.dir();
        api_ = std::make_unique<child_process>(
            std::vector<std::string>{drovik_test::bin_dir() + "/api", "--config", "./" + config}, opts);
    }
    ~example_server() {
        if (api_->started()) {
            api_->send_signal(SIGTERM);
            EXPECT_EQ(api_->wait_exit(20s), 0) << api_->out() << api_->err();
        }
    }

    // True once the server listens; its output so far otherwise.
    ::testing::AssertionResult ready() {
        if (port_ > 0 && api_->started() && api_->wait_for_stdout("HTTP server is listening", 30s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << api_->out() << api_->err();
    }

    httplib::Result post(const std::string& route, const std::string& body) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(30, 0);
        client.set_connection_timeout(5, 0);
        return client.Post(route, body, "application/json");
    }

  private:
    drovik_test::api_work_folder work_;
    int port_ = 0;
    std::unique_ptr<child_process> api_;
};

std::string request_file(const std::string& name) {
    std::ifstream in(fs::path(drovik_test::source_dir()) / "examples" / "requests" / name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string reply_content(const json& reply) {
    return reply.at("choices").at(0).at("message").at("content").get<std::string>();
}

void expect_echo(const json& reply) {
    EXPECT_EQ(reply_content(reply), "You said: Tell me about edge devices.");
}

void expect_unit_vector(const json& reply) {
    EXPECT_EQ(reply.at("model"), "standin-embedding");
    const json& vector = reply.at("data").at(0).at("embedding");
    ASSERT_EQ(vector.size(), 384u);
    double norm = 0;
    for (const json& v : vector) norm += v.get<double>() * v.get<double>();
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-4);
}

// The engine reports what it was given: the image's 4 encoded rows and the prompt's last characters.
void expect_image_report(const json& reply) {
    const std::string content = reply_content(reply);
    EXPECT_NE(content.find(" image_rows=4 "), std::string::npos) << content;
    EXPECT_NE(content.find("<|vision_start|><|vision_end|>What is in this image?<|im_end|>"),
              std::string::npos)
        << content;
}

TEST(ExamplesE2E, EachExampleModelAnswersTheReadmeRequest) {
    const struct {
        std::string config;
        std::string route;
        std::string body;
        void (*check)(const json&);
    } cases[] = {
        {"api_cfg.json", "/v1/chat/completions",
         R"({"model": "standin-echo-llm", "messages": [{"role": "user", "content": "Tell me about edge devices."}]})",
         expect_echo},
        {"embedding_cfg.json", "/v1/embeddings", request_file("embedding.json"), expect_unit_vector},
        {"vision_cfg.json", "/v1/chat/completions", request_file("vision_chat.json"), expect_image_report},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        example_server server(c.config);
        ASSERT_TRUE(server.ready());
        const httplib::Result r = server.post(c.route, c.body);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        c.check(json::parse(r->body));
    }
}

}  // namespace
}  // namespace examples_test
