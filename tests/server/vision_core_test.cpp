// The inference core with a vision-language model over the stand-ins: encoder set-up at load, the turn's
// rows in the conversation cache, where the image rows land, and the refusals that keep the cache sound.
#include <gtest/gtest.h>

#include <cmath>

#include "support/core_fixture.h"
#include "support/vision_fixture.h"
#include "svr/vlm_vit/vlm_vit_utils.h"

namespace vision_core_test {

namespace {

using namespace core_test;
using vision_test::vision_files;

// A vision-language configuration: the fixture encoder (4 rows of `width` floats) and an engine that
// reports what it was given.
ordered_json vlm_cfg(const vision_files& files, ordered_json standin = ordered_json::object(),
                     const std::string& type = "qwen2.5") {
    // Rows of 8 floats match the width passed to files.vlm_model below, and "report" makes the
    // engine's reply describe the context it received; keys in the caller's standin override these
    // through update.
    ordered_json s = {{"embedding_size", 8}, {"reply_mode", "report"}};
    s.update(standin);
    return ordered_json{{"backend_type", "genie"},
                        {"model_type", "vlm"},
                        {"model", {{"path", {"m.bin"}}}},
                        {"vlm_model", files.vlm_model(type, 8)},
                        {"standin", s}};
}

// Loads cfg into a fresh context; returns load_model_cfg's result and what was logged.
int load(const ordered_json& cfg, std::string& log) {
    // Each load gets its own directory, log window and context, so no case sees another case's
    // files or log lines.
    temp_dir dir;
    log_reader reader;
    server_context ctx;
    EXPECT_TRUE(ctx.init(common_params{}));
    const int rc = ctx.load_model_cfg(dir.write("model.json", cfg.dump()));
    log = reader.since_mark();
    ctx.release_worker_pool();
    return rc;
}

TEST(VisionCore, LoadRefusals) {
    struct load_case {
        const char* name;
        std::function<void(ordered_json&)> spoil;
        std::vector<std::string> lines;
    };
    // Each case spoils one field of a working configuration and lists the log lines the refused
    // load must write.
    const std::vector<load_case> cases = {
        {"text where a number belongs",
         [](ordered_json& c) { c["vlm_model"]["qwen2.5"]["img_w"] = "56"; },
         {"type must be number, but is string", "[SVR] parse vlm encoder config failure"}},
        {"negative number",
         [](ordered_json& c) { c["vlm_model"]["qwen2.5"]["merge_size"] = -2; },
         {"'merge_size' must not be negative", "[SVR] parse vlm encoder config failure"}},
        {"unsupported family",
         [](ordered_json& c) { c["vlm_model"]["type"] = "qwen2"; },
         {"unsupported vlm_model type 'qwen2'", "[SVR] parse vlm encoder config failure"}},
        {"unsupported geometry",
         [](ordered_json& c) { c["vlm_model"]["qwen2.5"]["img_c"] = 1; },
         {"img_c must be 3", "[VIT] VitEncoder::init: Qwen2p5VlVisionEncoder load failed",
          "[SVR] vit encoder init failure"}},
        {"encoder rows wider than the engine's",
         [](ordered_json& c) { c["standin"]["embedding_size"] = 16; },
         {"[SVR] vit encoder output width 8 differs from embedding-size 16"}},
    };
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.name);
        vision_files files;
        ordered_json cfg = vlm_cfg(files);
        c.spoil(cfg);
        std::string log;
        EXPECT_EQ(load(cfg, log), -1);
        // Each line is searched from where the previous one was found, so the lines must appear in
        // the listed order.
        size_t at = 0;
        for (const std::string& line : c.lines) {
            at = log.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\n" << log;
        }
    }
    // Both families load from the same fixture files; the 56x56 image at patch 14 makes 4 x 4 = 16
    // patches, and merging 2 x 2 leaves the 4 image rows the log reports.
    for (const std::string type : {"qwen2.5", "qwen3"}) {
        vision_files files;
        std::string log;
        ASSERT_EQ(load(vlm_cfg(files, ordered_json::object(), type), log), 0) << log;
        EXPECT_NE(log.find("[SVR] vit encoder init success (type=" + type + ", img=56x56)"),
                  std::string::npos);
        EXPECT_NE(log.find("[SVR] vit_out_embeding_element_num = 4"), std::string::npos);
    }
}

// Posts one completion whose task carries an image of the encoder's size; returns its id.
int32_t post_with_image(running_core& core, const std::string& prompt, int turns, uint8_t shade) {
    ordered_json data = {{"prompt", prompt}, {"conversation_turns", turns}};
    prompt_tasks_result built = core.ctx.make_prompt_tasks(data, CMPL_TYPE_COMPLETION, "chatcmpl-vision");
    EXPECT_TRUE(built.ok);
    server_task& task = built.tasks.at(0);
    // A shade of 0 posts the task without any image.
    if (shade != 0) {
        // 56 * 56 * 3 = 9408 bytes: one byte for each of the three channels of every pixel of the
        // encoder's 56x56 image.
        task.vlm_image_size = 56 * 56 * 3;
        task.vlm_image.reset(new uint8_t[task.vlm_image_size]);
        std::fill_n(task.vlm_image.get(), task.vlm_image_size, shade);
    }
    const int32_t id = task.id;
    core.ctx.result_queue.register_waiting_task(built.tasks);
    core.ctx.task_queue.post_task(std::move(built.tasks));
    return id;
}

// Row r starts r * embedding_size floats into the cache buffer; the 64-bit cast keeps the product
// from overflowing 32 bits.
const float* cache_row(server_context& ctx, uint32_t row) {
    return static_cast<const float*>(ctx.vlm_full_context_embedding.data) +
           uint64_t(row) * ctx.embedding_size;
}

// One pad token per image row the encoder yields: 4 for the fixture image.
std::string pads(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "<|image_pad|>";
    return s;
}

TEST(VisionCore, ImageRowsFollowTheFirstVisionStart) {
    vision_files files;
    running_core core(vlm_cfg(files));
    ASSERT_TRUE(core.loaded);
    // "ab", vision start, four pads, vision end, "c": the image rows are rows 3 to 6.
    const std::string prompt = "ab<|vision_start|>" + pads(4) + "<|vision_end|>c";
    const server_task_result r = core.collect(post_with_image(core, prompt, 1, 200));
    ASSERT_FALSE(r.is_error) << r.payload.dump();
    EXPECT_EQ(r.payload["stop_on_error"], false) << r.payload.dump();
    const std::string content = r.payload["content"];
    // Nine context rows: 'a', 'b', vision start, four pads, vision end and 'c'; the tail lists the
    // prompt with its pads left out.
    EXPECT_EQ(content, "context=9 image_rows=4 tail=ab<|vision_start|><|vision_end|>c");
    core.wait_idle();

    server_context& ctx = core.ctx;
    std::vector<int32_t> reply_ids;
    // The reply is tokenised again to learn how many rows the decode stage appended after the
    // prompt.
    ASSERT_EQ(ctx.tokenize_text(content, reply_ids), 0);
    const uint32_t rows = 9 + uint32_t(reply_ids.size()) + 2;  // prompt, reply, end token, newline
    std::lock_guard<std::mutex> lock(ctx.vlm_cache_mutex);
    EXPECT_EQ(ctx.vlm_cache_rows, rows);
    EXPECT_EQ(cache_row(ctx, 0)[0], float('a'));  // token rows start with their id
    // Row 2 holds the vision-start token, so its first float is that token's id.
    EXPECT_EQ(cache_row(ctx, 2)[0], 151652.0f);
    // The default family is qwen2.5, whose encoder centres each row, so an image row's floats sum
    // to about zero, while a token row starts with its id and would not.
    for (uint32_t row = 3; row < 7; ++row) {
        double sum = 0;
        for (uint32_t j = 0; j < ctx.embedding_size; ++j) sum += cache_row(ctx, row)[j];
        EXPECT_LT(std::fabs(sum), 1e-3) << "row " << row << " holds no centred image row";
    }
    EXPECT_EQ(cache_row(ctx, 7)[0], 151653.0f);
    // One finished turn leaves exactly one history entry, covering every cache row from position
    // 0.
    ASSERT_EQ(ctx.conversation_history_offset_queue.size(), 1u);
    EXPECT_EQ(ctx.conversation_history_offset_queue.back().start, 0);
    EXPECT_EQ(ctx.conversation_history_offset_queue.back().rows, int32_t(rows));
}

TEST(VisionCore, TurnsThatDoNotFitLeaveTheCacheAlone) {
    vision_files files;
    running_core core(vlm_cfg(files, {{"context_size", 40}, {"reply_length", 6}}));
    ASSERT_TRUE(core.loaded);

    // Image without a vision start, and image rows that would run past the turn's block.
    const struct {
        std::string prompt;
        std::string reason;
    } refusals[] = {
        {"no vision block" + pads(4), "get vision_start pos failure"},
        {"x<|vision_start|>" + pads(2), "get vision_start pos failure"},
    };
    // Both prompts are refused, and after each refusal the cache must still be empty: nothing from
    // a refused turn is kept.
    for (const auto& c : refusals) {
        const server_task_result r = core.collect(post_with_image(core, c.prompt, 1, 90));
        EXPECT_EQ(r.payload["stop_reason"], c.reason) << r.payload.dump();
        core.wait_idle();
        std::lock_guard<std::mutex> lock(core.ctx.vlm_cache_mutex);
        EXPECT_EQ(core.ctx.vlm_cache_rows, 0u) << c.prompt;
    }

    // A first turn of 10 ids leaves 18 rows; a second turn of 22 ids would reach the 40 positions.
    server_task_result r = core.collect(post_with_image(core, "0123456789", 1, 0));
    // Shade 0 sends no image. The 18 rows are 10 prompt ids, reply_length 6 reply ids, the end
    // token and a newline: 10 + 6 + 2.
    ASSERT_EQ(r.payload["stop_on_error"], false) << r.payload.dump();
    core.wait_idle();
    // The second turn's 22 ids follow the 18 cached rows: 18 + 22 = 40 reaches context_size 40, so
    // the turn is refused.
    r = core.collect(post_with_image(core, std::string(22, 'z'), 2, 0));
    EXPECT_EQ(r.payload["stop_reason"], "input prompt token len(40) >= model content size(40)")
        << r.payload.dump();
    core.wait_idle();
    std::lock_guard<std::mutex> lock(core.ctx.vlm_cache_mutex);
    // The refused turn leaves the first turn's 18 rows and its single history entry as they were.
    EXPECT_EQ(core.ctx.vlm_cache_rows, 18u);
    EXPECT_EQ(core.ctx.conversation_history_offset_queue.size(), 1u);
}

TEST(VisionCore, DecodeStageRowsFillTheCacheExactly) {
    vision_files files;
    running_core core(vlm_cfg(files, {{"context_size", 1024}}));
    ASSERT_TRUE(core.loaded);
    // The core is stopped before the test sets vlm_cache_rows directly without taking the cache
    // mutex.
    core.stop();
    server_context& ctx = core.ctx;
    ctx.vlm_cache_rows = 3;
    // Each call appends one row per id plus a newline row. With 3 rows used, 1021 ids need 3 +
    // 1021 + 1 = 1025 of the 1024 rows, so the call refuses and leaves the count at 3.
    EXPECT_EQ(ctx.append_decode_stage_embedding(std::vector<int32_t>(1021, 65)), -1);
    EXPECT_EQ(ctx.vlm_cache_rows, 3u);
    // 1020 ids plus the newline fill rows 3 to 1023 exactly: 3 + 1020 + 1 = 1024.
    EXPECT_EQ(ctx.append_decode_stage_embedding(std::vector<int32_t>(1020, 65)), 0);
    EXPECT_EQ(ctx.vlm_cache_rows, 1024u);
    // Row 1022 is the last id row, starting with id 65, and row 1023 is the newline row.
    EXPECT_EQ(cache_row(ctx, 1022)[0], 65.0f);
    EXPECT_EQ(cache_row(ctx, 1023)[0], float('\n'));
}

}  // namespace

}  // namespace vision_core_test
