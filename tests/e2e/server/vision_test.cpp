// Image chat against the built launcher `api` serving a vision-language fixture model over the stand-ins:
// an answered PNG request, the conversation cache across turns, the image refusals and the busy refusal.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_server.h"
#include "support/api_work_folder.h"
#include "support/child_process.h"
#include "support/flat_jpeg.h"
#include "support/paths.h"
#include "support/vision_fixture.h"
#include "svr/svr_main.h"
#include "svr/svr_status.h"

namespace vision_test {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using vision_test::base64;

// Writes api_cfg.json (and the model configuration) for one Qwen2.5-VL fixture model (56 x 56 input, 4 image
// rows of 8 floats) whose engine replies with a report of what it was given; returns the api_cfg.json path.
std::string write_vlm_config(const vision_test::vision_files& files, int port, const json& extra_standin,
                             const json& vlm_model) {
    // The end token 151646 has no text: a report quoting the cache is never cut short by it, and the
    // engine counts its cached row among the rows without text (with the image rows).
    json standin = {{"context_size", 4096},
                    {"embedding_size", 8},
                    {"reply_mode", "report"},
                    {"report_tail", 100000},
                    {"end_token_ids", {151646}}};
    standin.update(extra_standin);
    const json model = {{"backend_type", "genie"},
                        {"model_type", "vlm"},
                        {"model", {{"path", {"m.bin"}}}},
                        {"vlm_model", vlm_model},
                        {"standin", standin}};
    const std::string model_cfg = files.write("model_cfg.json", model.dump());
    return files.write(
        "api_cfg.json",
        drovik_test::api_cfg_text(
            {.port = port, .work_folder = files.dir(), .cfg_path = model_cfg, .model_id = "vl"}));
}

// The built `api` serving the fixture model on a free loopback port.
class vlm_server {
  public:
    explicit vlm_server(const json& extra_standin = json::object())
        : port_(drovik_test::free_loopback_port()),
          api_(port_, files_.dir(),
               write_vlm_config(files_, port_, extra_standin, files_.vlm_model("qwen2.5", 8))) {}

    // True once the server listens; the output so far otherwise.
    ::testing::AssertionResult ready() { return api_.ready(); }

    std::unique_ptr<httplib::Client> client() const { return api_.client(); }
    pid_t pid() const { return api_.pid(); }

    httplib::Result chat(const json& messages, bool stream = false) const {
        const json body = {{"model", "vl"}, {"messages", messages}, {"stream", stream}};
        return client()->Post("/v1/chat/completions", body.dump(), "application/json");
    }

  private:
    vision_test::vision_files files_;
    int port_ = 0;
    drovik_test::api_server api_;
};

json user_with_image(const std::string& text, const std::string& url) {
    return {{"role", "user"},
            {"content",
             {{{"type", "text"}, {"text", text}}, {{"type", "image_url"}, {"image_url", {{"url", url}}}}}}};
}

std::string red_png_url() {
    return vision_test::png_url(vision_test::png(2, 2, vision_test::solid(2, 2, 255, 0, 0)));
}

// The engine's report: items prefilled, image rows among them, and the text recovered from the token rows.
struct report {
    long context = -1;
    long image_rows = -1;
    std::string tail;
};

report parse_report(const std::string& content) {
    report r;
    long context = 0, image_rows = 0;
    int used = 0;
    if (std::sscanf(content.c_str(), "context=%ld image_rows=%ld tail=%n", &context, &image_rows, &used) ==
            2 &&
        used > 0) {
        r.context = context;
        r.image_rows = image_rows;
        r.tail = content.substr(static_cast<size_t>(used));
    }
    return r;
}

// Tokens of a text for the stand-in tokenizer: one per character, special texts one each (ASCII here).
long count_tokens(const std::string& text) {
    static const std::vector<std::string> specials = {"<|im_start|>",   "<|im_end|>",    "<|vision_start|>",
                                                      "<|vision_end|>", "<|image_pad|>", "<|endoftext|>"};
    long n = 0;
    for (size_t i = 0; i < text.size(); ++n) {
        size_t step = 1;
        for (const std::string& s : specials) {
            if (text.compare(i, s.size(), s) == 0) step = s.size();
        }
        i += step;
    }
    return n;
}

std::string content_of(const httplib::Result& r) {
    return json::parse(r->body)["choices"][0]["message"]["content"].get<std::string>();
}

TEST(VisionE2E, ImageChatAndTheConversationCache) {
    vlm_server server;
    ASSERT_TRUE(server.ready());

    // Turn one: a PNG data URL; the four image rows sit right after the vision start.
    const json turn1 = json::array({user_with_image("What is this?", red_png_url())});
    const httplib::Result r1 = server.chat(turn1);
    ASSERT_TRUE(r1);
    ASSERT_EQ(r1->status, 200) << r1->body;
    const std::string reply1 = content_of(r1);
    const report first = parse_report(reply1);
    ASSERT_GE(first.context, 0) << reply1;
    EXPECT_EQ(first.image_rows, 4);
    const std::string prompt1 =
        "<|im_start|>user\n<|vision_start|><|vision_end|>What is this?<|im_end|>\n<|im_start|>assistant\n";
    EXPECT_EQ(first.tail, prompt1);
    EXPECT_EQ(first.context, count_tokens(prompt1) + 4);

    // Turn two continues the conversation: the cache holds turn one's prompt, its reply, the end token
    // and a newline before the new prompt, and only the new user message is rendered.
    const json turn2 = json::array({user_with_image("What is this?", red_png_url()),
                                    {{"role", "assistant"}, {"content", reply1}},
                                    {{"role", "user"}, {"content", "And now?"}}});
    const httplib::Result r2 = server.chat(turn2);
    ASSERT_TRUE(r2);
    ASSERT_EQ(r2->status, 200) << r2->body;
    const report second = parse_report(content_of(r2));
    const std::string prompt2 =
        "<|im_start|>user\n<|vision_start|><|vision_end|>And now?<|im_end|>\n<|im_start|>assistant\n";
    EXPECT_EQ(second.tail, prompt1 + reply1 + "\n" + prompt2);
    EXPECT_EQ(second.context, first.context + count_tokens(reply1) + 2 + count_tokens(prompt2) + 4);
    EXPECT_EQ(second.image_rows, 4 + 1 + 4);  // turn one's image, its end token, turn two's image

    // A request with one user message starts a new conversation: the cache is emptied.
    const httplib::Result r3 = server.chat(json::array({{{"role", "user"}, {"content", "Hi"}}}));
    ASSERT_TRUE(r3);
    ASSERT_EQ(r3->status, 200) << r3->body;
    const report third = parse_report(content_of(r3));
    EXPECT_EQ(third.tail, "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(third.image_rows, 0);
}

TEST(VisionE2E, ImageInputRefusals) {
    vlm_server server;
    ASSERT_TRUE(server.ready());
    const std::string red = base64(vision_test::png(2, 2, vision_test::solid(2, 2, 255, 0, 0)));
    auto header_png = [](uint32_t w, uint32_t h) {
        auto be = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
        return std::string("\x89PNG\r\n\x1a\n", 8) + be(13) + "IHDR" + be(w) + be(h) +
               std::string("\x08\x02\x00\x00\x00", 5) + be(0);
    };
    const struct {
        std::string url;
        std::string message;
    } cases[] = {
        {"https://example.com/cat.png", "Invalid url value"},
        {"https://example.com/a,b.png", "Invalid url format: https://example.com/a"},
        {"data:image/png;charset=utf8," + red, "url must be base64 encoded"},
        {"data:image/webp;base64," + red, "image_url only support mime: image/jpeg;image/png"},
        {"data:image/png;base64," + base64("no image"),
         "invalid image_url data, failed to decode image bytes"},
        {"data:image/png;base64," + base64(header_png(7681, 10)),
         "image too large: 7681x10, maximum dimension is 7680"},
        {"data:image/png;base64," + base64(header_png(7680, 4321)),
         "image resolution 7680x4321 (33185280 pixels) exceeds 8K UHD limit (33177600 pixels)"},
    };
    for (const auto& c : cases) {
        const httplib::Result r = server.chat(json::array({user_with_image("look", c.url)}));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << c.message;
        EXPECT_EQ(r->body, json({{"error",
                                  {{"message", c.message},
                                   {"type", "invalid_request_error"},
                                   {"code", nullptr},
                                   {"param", nullptr}}}})
                               .dump())
            << r->body;
    }
    // The server still answers afterwards.
    const httplib::Result ok = server.chat(json::array({user_with_image("look", red_png_url())}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << ok->body;
}

TEST(VisionE2E, BusyVisionModelRefusesAnotherRequest) {
    vlm_server server({{"reply_mode", "fixed"}, {"reply_length", 30}, {"token_delay_ms", 40}});
    ASSERT_TRUE(server.ready());

    // A streamed request keeps the slot busy; once its first chunk arrives a second request is refused.
    std::promise<void> first_chunk;
    auto streaming = std::async(std::launch::async, [&] {
        auto c = server.client();
        const json body = {{"model", "vl"},
                           {"messages", json::array({user_with_image("hi", red_png_url())})},
                           {"stream", true}};
        bool signalled = false;
        httplib::Request req;
        req.method = "POST";
        req.path = "/v1/chat/completions";
        req.body = body.dump();
        req.headers.emplace("Content-Type", "application/json");
        req.content_receiver = [&](const char*, size_t, uint64_t, uint64_t) {
            if (!signalled) first_chunk.set_value();
            signalled = true;
            return true;
        };
        const httplib::Result r = c->send(req);
        if (!signalled) first_chunk.set_value();
        return r ? r->status : -1;
    });
    ASSERT_EQ(first_chunk.get_future().wait_for(30s), std::future_status::ready);

    const httplib::Result busy = server.chat(json::array({{{"role", "user"}, {"content", "me too"}}}));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 429);
    EXPECT_EQ(
        json::parse(busy->body)["error"]["message"],
        "VLM model only supports a single concurrent request. Please wait for the current VLM request to "
        "complete.");
    EXPECT_EQ(json::parse(busy->body)["error"]["type"], "too_many_requests");
    EXPECT_EQ(streaming.get(), 200);
}

// Files of other formats that the server must never hand to a decoder, each a few bytes that claim a large
// or broken image.
std::string pgm16_header() { return "P5\n7680 4320\n65535\n"; }

// A Softimage PIC header for a 2 x 2 image and one channel packet of an unknown compression type.
std::string pic_with_bad_packet() {
    std::string pic("\x53\x80\xF6\x34", 4);
    pic += std::string(84, '\0') + "PICT";
    pic += std::string("\x00\x02\x00\x02", 4) + std::string(8, '\0');  // width, height, ratio, fields, pad
    pic += std::string("\x00\x08\x07\x80", 4);                         // last packet: 8 bits, type 7
    return pic + '\0';
}

// A GIF whose canvas is 7680 x 4320 and whose one frame is a single pixel.
std::string gif_8k_canvas() {
    return std::string("GIF89a\x00\x1e\xe0\x10\x00\x00\x00", 13) +
           std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10) +
           std::string("\x02\x02\x4c\x01\x00\x3b", 6);
}

std::string hdr_8k() {
    return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 4320 +X 7680\n" + std::string(16, '\x01');
}

// A valid JPEG with one more Huffman table, unused by its scan, that declares 257 codes.
std::string jpeg_with_oversized_huffman_table() {
    std::string jpeg = vision_test::jpeg(8, 8, vision_test::solid(8, 8, 0, 0, 250));
    std::string dht = "\xFF\xC4";
    dht += {char(0x01), char(0x14), char(0x13)};  // length 276, AC table 3
    dht += std::string(14, '\0') + "\x02\xFF";    // 2 codes of 15 bits, 255 of 16 bits
    dht += std::string(257, '\x01');
    return jpeg.insert(jpeg.find("\xFF\xDA"), dht);
}

// Only PNG and JPEG bytes reach a decoder: other formats, whatever the data URL names, are refused as
// undecodable without crashing the server (a 16-bit PGM header, a PIC with a bad packet) or costing it the
// memory of the canvas they claim (an 8K GIF, an 8K HDR); a JPEG whose Huffman table is too large is
// refused. A JPEG named image/png is still decoded.
TEST(VisionE2E, OnlyPngAndJpegBytesReachADecoder) {
    vlm_server server;
    ASSERT_TRUE(server.ready());
    const httplib::Result warm = server.chat(json::array({user_with_image("look", red_png_url())}));
    ASSERT_TRUE(warm);
    ASSERT_EQ(warm->status, 200) << warm->body;
    const long peak_before = drovik_test::status_kib(server.pid(), "VmHWM");
    ASSERT_GT(peak_before, 0);

    auto expect_undecodable = [&](const char* name, const std::string& bytes) {
        for (const char* type : {"image/png", "image/jpeg"}) {
            const std::string url = std::string("data:") + type + ";base64," + base64(bytes);
            const httplib::Result r = server.chat(json::array({user_with_image("look", url)}));
            ASSERT_TRUE(r) << name << " as " << type << ": no answer";
            EXPECT_EQ(r->status, 400) << name;
            EXPECT_EQ(json::parse(r->body)["error"]["message"],
                      "invalid image_url data, failed to decode image bytes")
                << name;
        }
    };
    expect_undecodable("8K GIF", gif_8k_canvas());
    expect_undecodable("8K HDR", hdr_8k());
    // Neither decoded its canvas: the GIF used to take 251 MB, the HDR 488 MB.
    EXPECT_LT(drovik_test::status_kib(server.pid(), "VmHWM") - peak_before, 64 * 1024);

    expect_undecodable("JPEG with 257 Huffman codes", jpeg_with_oversized_huffman_table());
    expect_undecodable("PIC with a bad packet", pic_with_bad_packet());
    expect_undecodable("16-bit PGM header", pgm16_header());

    const std::string jpeg = vision_test::jpeg(8, 8, vision_test::solid(8, 8, 0, 0, 250));
    const httplib::Result ok =
        server.chat(json::array({user_with_image("look", "data:image/png;base64," + base64(jpeg))}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << ok->body;
}

// The largest image accepted is answered as a progressive 4:4:4 JPEG, whose coefficients take about
// 199 MB; the same file ended after its first scan, which would decode to an 8K canvas of filler, is
// refused.
TEST(VisionE2E, EightKProgressiveJpegAndOneEndedEarly) {
    vlm_server server;
    ASSERT_TRUE(server.ready());
    const std::string jpeg = vision_test::flat_jpeg({.width = 7680,
                                                     .height = 4320,
                                                     .layout = vision_test::jpeg_layout::PROGRESSIVE,
                                                     .subsampled = false});
    const httplib::Result ok =
        server.chat(json::array({user_with_image("look", "data:image/jpeg;base64," + base64(jpeg))}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << ok->body;

    const std::string first_scan = vision_test::end_after_scans(jpeg, 1);
    const httplib::Result cut =
        server.chat(json::array({user_with_image("look", "data:image/jpeg;base64," + base64(first_scan))}));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 400) << first_scan.size() << " bytes";
    EXPECT_EQ(json::parse(cut->body)["error"]["message"],
              "invalid image_url data, failed to decode image bytes");
}

// A wrongly typed number in the vision block fails the model load: the entry point returns -1 and leaves
// the status word at 1 (no exception reaches it).
TEST(VisionE2E, TypeErrorInTheVisionBlockFailsTheLoad) {
    vision_test::vision_files files;
    json block = files.vlm_model("qwen2.5", 8);
    block["qwen2.5"]["img_w"] = "56";
    std::string cfg = write_vlm_config(files, drovik_test::free_loopback_port(), json::object(), block);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string a0 = "api", a1 = "--config";
        char* argv[] = {a0.data(), a1.data(), cfg.data(), nullptr};
        if (chdir(files.dir().c_str()) != 0) _exit(99);
        const int rc = zelmot::vendarapi::oaiapi_svr_main(3, argv, nullptr);
        _exit(rc == -1 && zelmot::vendarapi::query_svr_status() == 1
                  ? 0
                  : 10 + zelmot::vendarapi::query_svr_status());
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

}  // namespace vision_test
