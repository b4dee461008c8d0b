// Hostile and careless clients against the built launcher `api`: a deeply nested body, simultaneous
// requests against the pending-request limit and against a busy vision model, 16-bit images, prompts
// that try to forge log lines, and the CPU the server spends while it streams.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_body.h"
#include "support/api_server.h"
#include "support/api_work_folder.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/vision_fixture.h"

namespace hostile_core_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// A text model of the stand-in engine with the given "standin" block.
json text_model(const json& standin) {
    return {{"backend_type", "genie"},
            {"model_type", "llm"},
            {"model", {{"path", {"m.bin"}}}},
            {"standin", standin}};
}

// A Qwen2.5-VL fixture model (56 x 56 input, 4 image rows of 8 floats) whose replies run `tokens` tokens.
json vision_model(const vision_test::vision_files& files, int tokens, double token_delay_ms) {
    return {{"backend_type", "genie"},
            {"model_type", "vlm"},
            {"model", {{"path", {"m.bin"}}}},
            {"vlm_model", files.vlm_model("qwen2.5", 8)},
            {"standin",
             {{"context_size", 4096},
              {"embedding_size", 8},
              {"reply_length", tokens},
              {"token_delay_ms", token_delay_ms}}}};
}

// The built `api` serving one model as "m1" on a free loopback port, from its own folder.
class api_run {
  public:
    // `model` builds the model configuration; it may write its files into the folder.
    template <typename F>
    explicit api_run(F model)
        : port_(drovik_test::free_loopback_port()), api_(port_, files_.dir(), write(model)) {}

    ::testing::AssertionResult ready() { return api_.ready(); }
    std::unique_ptr<httplib::Client> client() const { return api_.client(); }
    httplib::Result post(const std::string& path, const std::string& body) const {
        return client()->Post(path, body, "application/json");
    }
    pid_t pid() const { return api_.pid(); }
    // The server's own log file.
    std::string log() const {
        std::ifstream in(files_.path("logs/oai_api_svr.log"), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

  private:
    // Writes the model and server configurations; returns the server's.
    template <typename F>
    std::string write(F model) {
        std::filesystem::create_directories(files_.path("logs"));
        const std::string cfg = files_.write("model_cfg.json", model(files_).dump());
        return files_.write(
            "api_cfg.json",
            drovik_test::api_cfg_text({.port = port_, .work_folder = files_.dir(), .cfg_path = cfg}));
    }

    vision_test::vision_files files_;
    int port_ = 0;
    drovik_test::api_server api_;
};

std::string chat_body(const json& content, bool stream = false) {
    return json{{"model", "m1"}, {"messages", {{{"role", "user"}, {"content", content}}}}, {"stream", stream}}
        .dump();
}

std::string message_of(const std::string& body) {
    const json reply = json::parse(body, nullptr, false);
    if (!reply.contains("error")) return body;
    return reply["error"]["message"].get<std::string>();
}

// One request of send_together.
struct together_request {
    int status = 0;       // 0 until the status line arrived
    std::string body;     // what the server sent
    std::string chat_id;  // the completion id, once a stream's first chunk arrived
    bool stopped = false;
};

// Sends `n` streamed chat requests at the same moment. An admitted stream runs until it is stopped, so
// every request gets its answer while the admitted ones still run; only then are they stopped, one at a
// time as each reaches the slot. Returns every request's status and body.
std::vector<together_request> send_together(const api_run& api, const std::string& body, int n) {
    std::vector<together_request> requests(static_cast<size_t>(n));
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<int> at_start{0};
    std::vector<std::thread> threads;
    for (auto& r : requests) {
        threads.emplace_back([&, r_ptr = &r] {
            auto client = api.client();
            httplib::Request req;
            req.method = "POST";
            req.path = "/v1/chat/completions";
            req.body = body;
            req.headers.emplace("Content-Type", "application/json");
            req.response_handler = [&](const httplib::Response& res) {
                std::lock_guard<std::mutex> lock(mutex);
                r_ptr->status = res.status;
                changed.notify_all();
                return true;
            };
            req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
                std::lock_guard<std::mutex> lock(mutex);
                r_ptr->body.append(data, len);
                const size_t at = r_ptr->body.find("\"id\":\"chatcmpl-");
                if (r_ptr->chat_id.empty() && at != std::string::npos) {
                    r_ptr->chat_id = r_ptr->body.substr(at + 6, 41);
                    changed.notify_all();
                }
                return true;
            };
            ++at_start;
            while (at_start < n) std::this_thread::yield();
            const httplib::Result res = client->send(req);
            std::lock_guard<std::mutex> lock(mutex);
            if (!res && r_ptr->status == 0) r_ptr->status = -1;
            changed.notify_all();
        });
    }

    std::unique_lock<std::mutex> lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const auto all_answered = [&] {
        for (const auto& r : requests)
            if (r.status == 0) return false;
        return true;
    };
    changed.wait_until(lock, deadline, all_answered);
    // Stop each admitted stream as it reaches the slot; the next one is served only after that.
    for (;;) {
        together_request* next = nullptr;
        bool pending = false;
        for (auto& r : requests) {
            if (r.status != 200 || r.stopped) continue;
            pending = true;
            if (!r.chat_id.empty()) next = &r;
        }
        if (!pending) break;
        if (next == nullptr) {
            if (!changed.wait_until(lock, deadline, [&] {
                    for (const auto& r : requests)
                        if (r.status == 200 && !r.stopped && !r.chat_id.empty()) return true;
                    return false;
                }))
                break;
            continue;
        }
        next->stopped = true;
        const std::string stop = json{{"chat_id", next->chat_id}}.dump();
        lock.unlock();
        api.post("/v1/chat/completed", stop);
        lock.lock();
    }
    lock.unlock();
    for (auto& t : threads) t.join();
    return requests;
}

// One such request alone first: the HTTP library, built without the thread sanitizer, then sets up its
// statics on one thread, and a sanitizer build does not mistake that for a race between requests.
void warm_up(const api_run& api, const std::string& body) {
    const std::vector<together_request> one = send_together(api, body, 1);
    ASSERT_EQ(one.at(0).status, 200) << one.at(0).body;
}

int count_status(const std::vector<together_request>& requests, int status) {
    int n = 0;
    for (const auto& r : requests) n += r.status == status ? 1 : 0;
    return n;
}

// User text nested `depth` levels deep inside an unknown member, in a chat body that is otherwise fine.
std::string nested_chat_body(size_t depth) {
    std::string body = R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"x":)";
    body += std::string(depth, '[') + std::string(depth, ']') + "}";
    return body;
}

TEST(HostileCoreE2E, DeeplyNestedBodyIsRefusedAndTheServerGoesOn) {
    api_run api([](const auto&) { return text_model({{"reply_length", 3}}); });
    ASSERT_TRUE(api.ready());

    const httplib::Result deep = api.post("/v1/chat/completions", nested_chat_body(50000));
    ASSERT_TRUE(deep) << "the server died";
    EXPECT_EQ(deep->status, 400);
    EXPECT_EQ(message_of(deep->body), "no valid json data found.");
    const httplib::Result stop = api.post(
        "/v1/chat/completed", R"({"chat_id":)" + std::string(50000, '[') + std::string(50000, ']') + "}");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 400);

    // The body object and 255 arrays make the deepest body accepted.
    const httplib::Result at_bound = api.post("/v1/chat/completions", nested_chat_body(255));
    ASSERT_TRUE(at_bound);
    EXPECT_EQ(at_bound->status, 200) << at_bound->body;
    const httplib::Result past = api.post("/v1/chat/completions", nested_chat_body(256));
    ASSERT_TRUE(past);
    EXPECT_EQ(past->status, 400);
}

// `head`, then `n` copies of `piece` separated by commas, then "]}".
std::string values_body(const std::string& head, const std::string& piece, size_t n) {
    std::string body = head;
    body.reserve(head.size() + n * (piece.size() + 1) + 2);
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) body += ',';
        body += piece;
    }
    return body + "]}";
}

std::string type_of(const std::string& body) {
    const json reply = json::parse(body, nullptr, false);
    return reply.contains("error") ? reply["error"].value("type", "") : "";
}

// The number of values in one body is bounded (each costs far more memory than its text): a body of
// exactly the bound passes, one value more is refused whatever its kind, on every route that reads JSON.
TEST(HostileCoreE2E, BodyOfTooManyValuesIsRefused) {
    api_run api([](const auto&) { return text_model({{"reply_length", 3}}); });
    ASSERT_TRUE(api.ready());
    const size_t bound = zelmot::drovik::MAX_REQUEST_JSON_VALUES;
    // Seven values of its own: the object, "m1", the messages, the message, "user", "hi" and the array.
    const std::string chat = R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"x":[)";
    const size_t chat_own = 7;

    const httplib::Result at_bound =
        api.post("/v1/chat/completions", values_body(chat, "1", bound - chat_own));
    ASSERT_TRUE(at_bound);
    EXPECT_EQ(at_bound->status, 200) << at_bound->body.substr(0, 300);

    struct Case {
        std::string name;
        std::string path;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"numbers", "/v1/chat/completions", values_body(chat, "1", bound - chat_own + 1)},
        {"empty objects", "/v1/chat/completions", values_body(chat, "{}", bound - chat_own + 1)},
        {"empty strings", "/v1/chat/completions", values_body(chat, R"("")", bound - chat_own + 1)},
        {"far past the bound", "/v1/chat/completions", values_body(chat, "[]", 4 * bound)},
        // The object, the id and the array.
        {"stop route", "/v1/chat/completed", values_body(R"({"chat_id":"x","x":[)", "null", bound - 2)},
    };
    const std::string message = "json data has more than " + std::to_string(bound) + " values.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const httplib::Result r = api.post(c.path, c.body);
        ASSERT_TRUE(r) << "the server died";
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(message_of(r->body), message);
        EXPECT_EQ(type_of(r->body), "invalid_request_error");
    }
    const httplib::Result after = api.post("/v1/chat/completions", chat_body("hi"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// A large body's parse leaves tens of MiB free in glibc's arenas; the server hands them back to the
// system by itself, with no further request to trigger it.
TEST(HostileCoreE2E, MemoryOfALargeBodyGoesBackWithoutAnotherRequest) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory themselves";
#endif
    api_run api([](const auto&) { return text_model({{"reply_length", 3}}); });
    ASSERT_TRUE(api.ready());
    ASSERT_EQ(api.post("/v1/chat/completions", chat_body("hi"))->status, 200);
    const long before = drovik_test::status_kib(api.pid(), "VmRSS");
    // A tree of small blocks: about 1.5 MB of text, tens of MiB once parsed.
    const std::string chat = R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"x":[)";
    const httplib::Result large = api.post(
        "/v1/chat/completions", values_body(chat, "{}", zelmot::drovik::MAX_REQUEST_JSON_VALUES - 7));
    ASSERT_TRUE(large);
    ASSERT_EQ(large->status, 200);
    const long held = drovik_test::status_kib(api.pid(), "VmRSS");
    ASSERT_GT(held - before, 8 * 1024)
        << "the body no longer leaves memory in the arenas: the test shows nothing";

    long now = held;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((now = drovik_test::status_kib(api.pid(), "VmRSS")) > before + (held - before) / 4 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(now, before + (held - before) / 4) << "before " << before << " KiB, held " << held << " KiB";
}

// Three requests at once against the pending-request limit of 2: never more than two are admitted.
// Admission used to be a check and a registration in two steps, so all three could pass.
TEST(HostileCoreE2E, SimultaneousRequestsNeverPassThePendingLimit) {
    api_run api([](const auto&) { return text_model({{"reply_length", 100000}, {"token_delay_ms", 5}}); });
    ASSERT_TRUE(api.ready());
    const std::string body = chat_body("hi", true);
    warm_up(api, body);
    for (int round = 0; round < 25; ++round) {
        const std::vector<together_request> requests = send_together(api, body, 3);
        ASSERT_EQ(count_status(requests, 200), 2) << "round " << round;
        ASSERT_EQ(count_status(requests, 429), 1) << "round " << round;
        for (const auto& r : requests) {
            if (r.status == 429) {
                EXPECT_EQ(message_of(r.body),
                          "Too many pending requests (current: 2, max: 2). Please try again later.");
            } else {
                EXPECT_NE(r.body.find("data: [DONE]"), std::string::npos);
            }
        }
    }
}

std::string red_png_url() {
    return vision_test::png_url(vision_test::png(2, 2, vision_test::solid(2, 2, 255, 0, 0)));
}

json image_content(const std::string& url) {
    return json::array(
        {{{"type", "text"}, {"text", "look"}}, {{"type", "image_url"}, {"image_url", {{"url", url}}}}});
}

// Image requests at once against a vision model: exactly one is served, the others are told it is busy
// (its one-request check used to come long before the request was registered).
TEST(HostileCoreE2E, SimultaneousImageRequestsGetOneVisionSlot) {
    api_run api([](const auto& files) { return vision_model(files, 100000, 5); });
    ASSERT_TRUE(api.ready());
    const std::string body = chat_body(image_content(red_png_url()), true);
    warm_up(api, body);
    for (int round = 0; round < 5; ++round) {
        const std::vector<together_request> requests = send_together(api, body, 3);
        ASSERT_EQ(count_status(requests, 200), 1) << "round " << round;
        for (const auto& r : requests) {
            if (r.status == 200) continue;
            EXPECT_EQ(r.status, 429);
            EXPECT_EQ(message_of(r.body),
                      "VLM model only supports a single concurrent request. Please wait for the current VLM "
                      "request to complete.");
        }
    }
}

// A 16-bit image takes twice the bytes per pixel to decode: an 8K one is refused from its header (a
// 258 KB file of that kind used to take half a gigabyte), a small one is served.
TEST(HostileCoreE2E, SixteenBitImagesCountTheirBytes) {
    api_run api([](const auto& files) { return vision_model(files, 3, 0); });
    ASSERT_TRUE(api.ready());
    const httplib::Result big =
        api.post("/v1/chat/completions",
                 chat_body(image_content(vision_test::png_url(vision_test::png_header(7680, 4320, 16, 6)))));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 400);
    EXPECT_EQ(message_of(big->body),
              "image resolution 7680x4320 at 8 bytes per pixel (265420800 bytes) exceeds 8K UHD limit "
              "(132710400 bytes)");

    const httplib::Result small =
        api.post("/v1/chat/completions",
                 chat_body(image_content(vision_test::png_url(vision_test::png16(16, 16, 3, 0x8000)))));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200) << small->body;
}

// Prompts and replies are logged at INFO as before, but a line break in them cannot start a line that
// reads as the server's own, no terminal escape reaches the file, and a long text is cut.
TEST(HostileCoreE2E, ClientTextCannotForgeLogLines) {
    api_run api([](const auto&) { return text_model({{"reply_mode", "echo"}}); });
    ASSERT_TRUE(api.ready());
    const std::string forged = "2031-01-01 00:00:00.000 I 1 svr_queue.cpp:1 [SVR] forged";
    const httplib::Result r = api.post("/v1/chat/completions", chat_body("hi\n" + forged + "\x1b[2J\r"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string long_prompt = std::string(20000, 'a') + "\n" + forged;
    const httplib::Result l = api.post("/v1/chat/completions", chat_body(long_prompt));
    ASSERT_TRUE(l);
    ASSERT_EQ(l->status, 200) << l->body;

    const std::string log = api.log();
    EXPECT_EQ(log.find("\n" + forged), std::string::npos) << "a prompt started a log line";
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    const std::string escaped = "hi\\n" + forged + "\\u001b[2J\\r";
    // Once as the prompt, once in the reply that echoes it.
    const size_t in_prompt = log.find("promot = ");
    ASSERT_NE(in_prompt, std::string::npos) << log;
    EXPECT_NE(log.find(escaped, in_prompt), std::string::npos) << log;
    EXPECT_NE(log.find("result = You said: " + escaped), std::string::npos) << log;

    // The long prompt's line shows its head and how much was left out, not 20 KB.
    std::istringstream lines(log);
    bool cut_seen = false;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LT(line.size(), 10000u) << line.substr(0, 200);
        if (line.find("promot = ") != std::string::npos && line.find(" more bytes)") != std::string::npos)
            cut_seen = true;
    }
    EXPECT_TRUE(cut_seen) << log.substr(0, 2000);
}

// CPU ticks (user and system) the process has used, from /proc.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3..13
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

// While a stream waits on the engine's tokens the server sleeps: it used to spend a whole core on it.
// The bound is loose on purpose; the benchmark measures the real figure.
TEST(HostileCoreE2E, StreamingLeavesTheCpuIdleBetweenTokens) {
    api_run api([](const auto&) { return text_model({{"reply_length", 50}, {"token_delay_ms", 20}}); });
    ASSERT_TRUE(api.ready());
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    const long before = cpu_ticks(api.pid());
    const auto start = std::chrono::steady_clock::now();
    const httplib::Result r = api.post("/v1/chat/completions", chat_body("hi", true));
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu_s = double(cpu_ticks(api.pid()) - before) / double(ticks_per_second);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    ASSERT_GE(wall_s, 0.9);  // 50 tokens of 20 ms each
    EXPECT_LT(cpu_s, 0.5 * wall_s) << "CPU " << cpu_s << " s in " << wall_s << " s";
}

}  // namespace
}  // namespace hostile_core_test
