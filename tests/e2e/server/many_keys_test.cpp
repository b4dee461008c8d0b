// Bodies of many object members against the built launcher `api`: each used to cost time that grew with
// the square of its members, so three 1.3 MB bodies held every request worker for half a minute (many
// minutes in the sanitizer builds). The read time-outs below only catch that growth, with room for a
// loaded two-core machine; bench/endpoints measures the real figures.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/api_server.h"
#include "support/api_work_folder.h"
#include "support/child_process.h"
#include "support/paths.h"

namespace many_keys_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

const std::string kEchoModel = drovik_test::source_dir() + "/examples/models/standin-echo-llm/model_cfg.json";
// A read time-out far past a linear parse even under a sanitizer and load, far short of a square one.
constexpr time_t kReadTimeoutS = 120;
const std::string kEmbeddingModel =
    drovik_test::source_dir() + "/examples/models/standin-embedding/model_cfg.json";

// The built `api` serving one example model as "m1" on a free loopback port.
class api_run {
  public:
    explicit api_run(const std::string& model_cfg)
        : port_(drovik_test::free_loopback_port()), api_(port_, folder_.dir(), write_cfg(model_cfg)) {}

    ::testing::AssertionResult ready() { return api_.ready(); }
    // A client whose read time-out is the bound a body of many members must be answered within.
    std::unique_ptr<httplib::Client> client(time_t read_timeout_s) const {
        auto c = api_.client();
        c->set_read_timeout(read_timeout_s, 0);
        return c;
    }

  private:
    // The embedding model needs a template with its two tokens; the chat model takes the default one.
    std::string write_cfg(const std::string& model_cfg) const {
        json cfg = json::parse(
            drovik_test::api_cfg_text({.port = port_, .work_folder = folder_.dir(), .cfg_path = model_cfg}));
        if (model_cfg == kEmbeddingModel) {
            cfg["prompt_template_list"] = json::array(
                {{{"qwen2.5", {{"classification_token", "[CLS]"}, {"separator_token", "[SEP]"}}}}});
        }
        return folder_.write("api_cfg.json", cfg.dump());
    }

    drovik_test::api_work_folder folder_;
    int port_ = 0;
    drovik_test::api_server api_;
};

// `n` members "k000000": 1, "k000001": 1, ... as object text without its braces, 11 bytes each.
std::string many_members(size_t n) {
    std::string text;
    text.reserve(n * 12);
    char key[32];
    for (size_t i = 0; i < n; ++i) {
        snprintf(key, sizeof(key), "\"k%06zu\":1", i);
        if (i > 0) text += ',';
        text += key;
    }
    return text;
}

const std::string kMessages = R"("messages":[{"role":"user","content":"hi"}])";

// A chat body whose 120,000 extra members sit at the top level (about 1.3 MB).
std::string top_level_body() { return R"({"model":"m1",)" + kMessages + "," + many_members(120000) + "}"; }

TEST(ManyKeysE2E, BodiesOfManyKeysAreAnsweredWhileHealthStaysAnswered) {
    api_run api(kEchoModel);
    ASSERT_TRUE(api.ready());
    const std::string body = top_level_body();
    ASSERT_GT(body.size(), 1300000u);

    // One request first: the HTTP library, built without the thread sanitizer, then sets up its statics
    // on this thread, and a sanitizer build does not mistake that for a race between the senders.
    ASSERT_TRUE(api.client(10)->Get("/health"));

    // One for each request worker.
    std::vector<std::optional<httplib::Result>> replies(3);
    std::vector<std::thread> senders;
    for (auto& reply : replies) {
        senders.emplace_back([&, out = &reply] {
            out->emplace(api.client(kReadTimeoutS)->Post("/v1/chat/completions", body, "application/json"));
        });
    }
    std::this_thread::sleep_for(300ms);
    const httplib::Result health = api.client(kReadTimeoutS)->Get("/health");
    for (auto& s : senders) s.join();

    EXPECT_TRUE(health) << "/health waited for the bodies: " << httplib::to_string(health.error());
    if (health) {
        EXPECT_EQ(health->status, 200);
    }
    // Each is answered; one that finds two others pending is refused by the pending-request limit of 2.
    int served = 0;
    for (const auto& one : replies) {
        const httplib::Result& reply = *one;
        ASSERT_TRUE(reply) << httplib::to_string(reply.error());
        if (reply->status == 429) continue;
        ASSERT_EQ(reply->status, 200) << reply->body.substr(0, 500);
        const json answer = json::parse(reply->body);
        EXPECT_EQ(answer["choices"][0]["message"]["content"], "You said: hi");
        ++served;
    }
    EXPECT_GE(served, 2);
}

// Where the many members sit: a nested object, a message, an embeddings request.
struct placement {
    const char* name;
    std::string model_cfg;
    std::string path;
    std::string body;
    std::string expect;  // a text the reply holds
};

TEST(ManyKeysE2E, ManyMembersAnywhereInTheBodyAreAnswered) {
    const std::string members = many_members(120000);
    const std::vector<placement> cases = {
        {"nested object", kEchoModel, "/v1/chat/completions",
         R"({"model":"m1",)" + kMessages + R"(,"metadata":{)" + members + "}}", "You said: hi"},
        {"message", kEchoModel, "/v1/chat/completions",
         R"({"model":"m1","messages":[{"role":"user","content":"hi",)" + members + "}]}", "You said: hi"},
        {"embeddings", kEmbeddingModel, "/v1/embeddings",
         R"({"model":"m1","input":"hi","encoding_format":"float",)" + members + "}", R"("object":"list")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api_run api(c.model_cfg);
        ASSERT_TRUE(api.ready());
        const httplib::Result reply = api.client(kReadTimeoutS)->Post(c.path, c.body, "application/json");
        ASSERT_TRUE(reply) << httplib::to_string(reply.error());
        EXPECT_EQ(reply->status, 200) << reply->body.substr(0, 500);
        EXPECT_NE(reply->body.find(c.expect), std::string::npos) << reply->body.substr(0, 500);
    }
}

}  // namespace
}  // namespace many_keys_test
