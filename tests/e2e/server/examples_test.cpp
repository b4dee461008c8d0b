// The bundled examples as the README serves them: each example configuration under the built launcher
// `api`, started from a copy of examples/ as scripts/run.sh starts it, answers the README's request for it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/api_server.h"
#include "support/api_work_folder.h"
#include "support/child_process.h"
#include "support/paths.h"

namespace examples_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

json read_json(const fs::path& path) {
    std::ifstream in(path);
    return json::parse(in, nullptr, true, true);
}

// examples/ copied into a temporary folder (without its logs), one of its configurations served there on
// a free loopback port as scripts/run.sh serves it; everything else in the configuration is as bundled.
class example_server {
  public:
    explicit example_server(const std::string& config)
        : port_(drovik_test::free_loopback_port()), api_(port_, copy_examples(config), "./" + config) {}

    ::testing::AssertionResult ready() { return api_.ready(); }
    httplib::Result post(const std::string& route, const std::string& body) const {
        return api_.client()->Post(route, body, "application/json");
    }

  private:
    // Copies examples/ into the work folder with config served on port_; returns the folder.
    std::string copy_examples(const std::string& config) const {
        const fs::path examples = fs::path(drovik_test::source_dir()) / "examples";
        for (const fs::directory_entry& entry : fs::directory_iterator(examples)) {
            if (entry.path().filename() == "logs") continue;
            fs::copy(entry.path(), fs::path(work_.dir()) / entry.path().filename(),
                     fs::copy_options::recursive);
        }
        json cfg = read_json(examples / config);
        cfg["http_cfg"] = json::array({{{"ip", "127.0.0.1"}}, {{"port", port_}}});
        work_.write(config, cfg.dump(4));
        return work_.dir();
    }

    drovik_test::api_work_folder work_;
    int port_ = 0;
    drovik_test::api_server api_;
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
