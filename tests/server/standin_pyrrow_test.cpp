// Contract of the stand-in pyrrow engine that the server's tests and demo rely on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pyrrow.h"
#include "pyrrow_testing.h"
#include "support/temp_dir.h"

namespace standin_pyrrow_test {

namespace pyr = zelmot::pyrrow;

namespace {

// Ids the tokenizer assigns to the special texts. The tokenizer test checks that each special text
// encodes to exactly its single id, and the generator tests use IM_END and ENDOFTEXT as end
// tokens.
constexpr int32_t IM_START = 151644;
constexpr int32_t IM_END = 151645;
constexpr int32_t ENDOFTEXT = 151643;
constexpr int32_t VISION_START = 151652;
constexpr int32_t IMAGE_PAD = 151655;

// A model configuration file in a private temporary folder, removed at the end.
class cfg_file {
  public:
    // Each file gets its own fresh temporary folder, so several cfg_file objects alive at once
    // never share a path. The text is written verbatim and unchecked, so tests can feed malformed
    // JSON. The temporary ofstream is closed at the end of the statement, so the file is complete
    // before any create_instance reads it.
    explicit cfg_file(const std::string& text) {
        dir_ = drovik_test::make_temp_dir("standin_pyrrow_");
        path_ = dir_ + "/model.json";
        std::ofstream(path_) << text;
    }
    // The file is removed before the folder because rmdir only succeeds on an empty folder.
    // Anything else left in the folder keeps it on disk.
    ~cfg_file() {
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

  private:
    std::string dir_, path_;
};

// A model with the given "standin" block, created and initialized with all three engine objects.
struct model {
    // The standin text is spliced in raw, so it must itself be JSON object text, or creation fails
    // as in the refused-configuration test. The leading line comment shows that the configuration
    // reader accepts comments. The {1, 0, 1} properties reappear in the hooks test as flag0, flag1
    // and flag2.
    explicit model(const std::string& standin = "{}", pyr::BackendType backend = pyr::BACKEND_TYPE_QNN240)
        : file(
              "// comments are allowed\n{\"backend_type\": \"genie\", \"model\": {\"path\": []}, "
              "\"standin\": " +
              standin + "}") {
        ctx = pyr::Context::create_instance(file.path(), {1, 0, 1}, backend);
        // If creation fails, the tokenizer, generator and extractor stay null and every ok flag
        // stays false, so ready() is false. The failure-switch test checks for this through m.ctx
        // == nullptr.
        if (!ctx) return;
        ctx_ok = ctx->initialize(nullptr) == 0;
        // The three engine objects are created even when context initialization failed. This lets
        // the failure-switch cases observe each object separately.
        tok.reset(pyr::Tokenizer::create_instance(ctx, nullptr));
        gen.reset(pyr::Generator::create_instance(ctx, nullptr));
        ext.reset(pyr::EmbeddingExtractor::create_instance(ctx, nullptr));
        // A null object counts as not initialized. Each initialize is attempted on its own, so one
        // failing does not stop the others. The failure cases rely on this, for example gen_ok is
        // still true when only the tokenizer's initialize is switched to fail.
        tok_ok = tok && tok->initialize(nullptr) == 0;
        gen_ok = gen && gen->initialize(nullptr) == 0;
        ext_ok = ext && ext->initialize(nullptr) == 0;
    }
    // Every test that generates or embeds asserts this first. The helpers below dereference the
    // objects without checking them.
    bool ready() const { return ctx && ctx_ok && tok_ok && gen_ok && ext_ok; }
    // Precondition: ctx must be non-null, meaning creation succeeded.
    pyr::ContextImpl* impl() const { return ctx->impl; }

    // EXPECT rather than ASSERT: a failing encode records the failure, but the helper still
    // returns whatever ids were produced, so the calling test carries on.
    std::vector<int32_t> encode(const std::string& text) {
        std::vector<int32_t> ids;
        EXPECT_EQ(tok->encode(text, ids), 0);
        return ids;
    }
    std::string decode(const std::vector<int32_t>& ids) {
        std::string text;
        EXPECT_EQ(tok->decode(ids, text), 0);
        return text;
    }
    // An empty text and an empty Tensor select the id path of prefill. first becomes -1 when the
    // engine returns no token, which the prefill_no_token case checks. The engine's return code is
    // passed through unchanged.
    int prefill(const std::vector<int32_t>& ids, int32_t& first) {
        std::vector<int32_t> out;
        const pyr::Tensor none;
        int rc = pyr::run_generator_prefill_se(impl(), "", ids, none, out);
        first = out.empty() ? -1 : out[0];
        return rc;
    }
    // Prefills the prompt and decodes until an end token (bounded); returns the reply text.
    std::string generate(const std::string& prompt) {
        // The current token is tested for end-of-text before it is appended, so the end token
        // never reaches the reply. With reply_text "abc": prefill gives 'a', then decode maps 'a'
        // to 'b', 'b' to 'c' and 'c' to IM_END, and the reply decodes to "abc".
        int32_t token = -1;
        EXPECT_EQ(prefill(encode(prompt), token), 0);
        std::vector<int32_t> reply;
        // The 10000-step bound and the break on an empty decode output keep a broken engine from
        // hanging the test. Decode failures are still recorded through EXPECT_EQ.
        for (int i = 0; i < 10000 && !pyr::run_generator_is_eot_or_eos_se(impl(), token); ++i) {
            reply.push_back(token);
            std::vector<int32_t> out;
            EXPECT_EQ(pyr::run_generator_decode_se(impl(), {token}, out), 0);
            if (out.empty()) break;
            token = out[0];
        }
        return decode(reply);
    }

    // Declared first, so the configuration file exists before ctx reads its path. Members are
    // destroyed in reverse order, so ext, gen, tok and ctx are released before the file and folder
    // are removed.
    cfg_file file;
    std::shared_ptr<pyr::Context> ctx;
    std::unique_ptr<pyr::Tokenizer> tok;
    std::unique_ptr<pyr::Generator> gen;
    std::unique_ptr<pyr::EmbeddingExtractor> ext;
    bool ctx_ok = false, tok_ok = false, gen_ok = false, ext_ok = false;
};

// The buffer starts as 64 floats of -7, a sentinel that shows any write past the embedding size.
// The Tensor has a null deleter, so it only borrows buf. The buffer is returned whatever the
// return code; rc is filled only when asked for.
std::vector<float> embed(model& m, const std::vector<int32_t>& ids, int* rc = nullptr) {
    std::vector<float> buf(64, -7.0f);
    pyr::Tensor out(nullptr, buf.data(), buf.size() * sizeof(float));
    int r = pyr::run_extractor_se(m.impl(), ids, out);
    if (rc) *rc = r;
    return buf;
}

}  // namespace

// Both values change after setenv without recreating anything, so the overrides are read on each
// call. The "0x4" case shows hexadecimal text is accepted. Unsetting the variable brings back the
// default of 3.
TEST(StandinPyrrowVersion, DefaultsAndEnvironmentOverrides) {
    unsetenv("PYRROW_STANDIN_ABI_VERSION");
    unsetenv("PYRROW_STANDIN_LIBRARY_VERSION");
    EXPECT_EQ(pyr::get_abi_version(), 3u);
    EXPECT_EQ(pyr::get_library_version(), "V2.4.0.139");

    setenv("PYRROW_STANDIN_ABI_VERSION", "0x4", 1);
    setenv("PYRROW_STANDIN_LIBRARY_VERSION", "V2.4.0.138", 1);
    EXPECT_EQ(pyr::get_abi_version(), 4u);
    EXPECT_EQ(pyr::get_library_version(), "V2.4.0.138");
    unsetenv("PYRROW_STANDIN_ABI_VERSION");
    unsetenv("PYRROW_STANDIN_LIBRARY_VERSION");
    EXPECT_EQ(pyr::get_abi_version(), 3u);
}

TEST(StandinPyrrowLog, WritesItsOwnFileUnderThePrefixAtOrAboveItsLevel) {
    const std::string dir = drovik_test::make_temp_dir("standin_pyrrow_log_");
    ASSERT_FALSE(dir.empty());
    const std::string prefix = dir + "/oai_api_svr";
    // The returned value is the prefix plus "_pyrrow.log". The empty prefix at the end returns an
    // empty name, and this test reads the file only after that call.
    EXPECT_EQ(pyr::set_log_file_prefix(prefix), prefix + "_pyrrow.log");
    EXPECT_EQ(pyr::set_log_level(pyr::LOG_LEVEL_ERROR), 0);
    // The level 4 is refused with -1. The ERROR level set just before stays in force, so the
    // refused configuration's error line is written while the info line for the model's context is
    // not.
    EXPECT_EQ(pyr::set_log_level(static_cast<pyr::LogLevel>(4)), -1);
    // A refused configuration is an error line; a created context only an info line.
    cfg_file bad("{\"standin\": {\"no_such_key\": 1}}");
    EXPECT_EQ(pyr::Context::create_instance(bad.path(), {}, pyr::BACKEND_TYPE_QNN240), nullptr);
    model ok;
    EXPECT_EQ(pyr::set_log_file_prefix(""), "");

    std::ifstream in(prefix + "_pyrrow.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("unknown key standin.no_such_key"), std::string::npos) << text;
    EXPECT_EQ(text.find("context created"), std::string::npos) << text;
    std::remove((prefix + "_pyrrow.log").c_str());
    rmdir(dir.c_str());
    // Log settings belong to the whole process, so the level is restored to INFO for the tests
    // that follow.
    pyr::set_log_level(pyr::LOG_LEVEL_INFO);
}

// The engine's own log rotates by size: ".1" and ".2" are kept, the oldest dropped, the newest line is in
// the current file and no kept line is lost.
TEST(StandinPyrrowLog, FullLogFilesRotateAndTwoAreKept) {
    drovik_test::TempDir dir;
    const std::string log = pyr::set_log_file_prefix(dir / "svr");
    ASSERT_EQ(log, dir / "svr_pyrrow.log");
    // Each refused path is one line of about 950 bytes: some 13 MiB in all.
    const std::string missing = dir / std::string(900, 'p');
    constexpr int LINES = 14000;
    for (int i = 0; i < LINES; ++i)
        EXPECT_EQ(pyr::Context::create_instance(missing + std::to_string(i), {}, pyr::BACKEND_TYPE_QNN240),
                  nullptr);
    EXPECT_EQ(pyr::set_log_file_prefix(""), "");

    std::vector<int> kept;
    // The files are read oldest first (.2, .1, then the current file), so the kept indices must
    // come out ascending and consecutive.
    for (const std::string& name : {log + ".2", log + ".1", log}) {
        std::ifstream in(name);
        ASSERT_TRUE(in.good()) << name;
        in.seekg(0, std::ios::end);
        EXPECT_LE(static_cast<uint64_t>(in.tellg()), pyr::testing::LOG_FILE_BYTES) << name;
        in.seekg(0);
        for (std::string line; std::getline(in, line);) {
            // rfind takes the last run of 900 'p's, so the digits right after it are the index.
            // stoi stops at the first character that is not a digit.
            const size_t at = line.rfind(std::string(900, 'p'));
            if (at != std::string::npos) kept.push_back(std::stoi(line.substr(at + 900)));
        }
    }
    EXPECT_FALSE(std::ifstream(log + ".3").good());
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), LINES - 1);
    // Each line takes at most about 1000 bytes, so two full rotated files hold at least 2 *
    // LOG_FILE_BYTES / 1000 lines. The oldest kept index must lie before that many lines from the
    // end, which shows the rotated files were really filled.
    EXPECT_LT(kept.front(), LINES - 2 * static_cast<int>(pyr::testing::LOG_FILE_BYTES / 1000));
    for (size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1);
}

// The texts cover the empty string, ASCII with angle brackets that are not special, characters of
// two, three and four bytes, a character above the special-id range, and sequences of special
// texts.
TEST(StandinPyrrowTokenizer, RoundTripsWholeCharactersAndSpecialTextsAsSingleIds) {
    model m;
    ASSERT_TRUE(m.ready());
    const std::string texts[] = {
        "",
        "plain ascii, with <angle> and <| not special |>",
        "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",  // two-, three- and four-byte characters
        "\xF0\xAA\x9B\x96 above the special range",               // U+2A6D6
        "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n",
        "<|vision_start|><|image_pad|><|image_pad|><|vision_end|><|endoftext|>",
    };
    for (const std::string& t : texts) {
        std::vector<int32_t> ids = m.encode(t);
        EXPECT_EQ(m.decode(ids), t);
        // Every single id decodes to one whole character (or one special text) that encodes back to it.
        for (int32_t id : ids) EXPECT_EQ(m.encode(m.decode({id})), std::vector<int32_t>{id}) << id;
    }
    EXPECT_EQ(m.encode("<|im_start|>"), std::vector<int32_t>{IM_START});
    EXPECT_EQ(m.encode("<|im_end|>"), std::vector<int32_t>{IM_END});
    EXPECT_EQ(m.encode("<|endoftext|>"), std::vector<int32_t>{ENDOFTEXT});
    EXPECT_EQ(m.encode("<|vision_start|>"), std::vector<int32_t>{VISION_START});
    EXPECT_EQ(m.encode("<|image_pad|>"), std::vector<int32_t>{IMAGE_PAD});
    // A three-byte character encodes to a single id, not one id per byte.
    EXPECT_EQ(m.encode("\xE4\xB8\xAD").size(), 1u);
}

TEST(StandinPyrrowTokenizer, InvalidBytesBecomeReplacementAndUnknownIdsAreRefused) {
    model m;
    ASSERT_TRUE(m.ready());
    // The literal is split so that 'b' is not read as part of the \xFF escape. The expected output
    // shows that the lone \xFF becomes one U+FFFD, and the truncated \xE4\xB8 becomes one U+FFFD
    // per byte, so two.
    EXPECT_EQ(m.decode(m.encode("a\xFF"
                                "b\xE4\xB8")),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD");

    // 0xD800 is a surrogate code point, not a character. For every refused id, decode returns -1
    // and clears the output, so "stale" never survives.
    for (int32_t bad : {-1, 151646, 0xD800, 151660 + 0x110000}) {
        std::string text = "stale";
        EXPECT_EQ(m.tok->decode({'a', bad}, text), -1) << bad;
        EXPECT_EQ(text, "") << bad;
    }
    // The output list is refilled, never appended to.
    std::vector<int32_t> ids{1, 2, 3};
    EXPECT_EQ(m.tok->encode("x", ids), 0);
    EXPECT_EQ(ids, std::vector<int32_t>{'x'});
}

TEST(StandinPyrrowGenerator, PrefillReplacesTheContextAndDecodeAppends) {
    model m("{\"reply_text\": \"abc\"}");
    ASSERT_TRUE(m.ready());
    int32_t first = -1;
    // "hello" is five ASCII characters, so five ids and n_past 5. The first reply token is the
    // character code of 'a'.
    ASSERT_EQ(m.prefill(m.encode("hello"), first), 0);
    EXPECT_EQ(first, 'a');
    EXPECT_EQ(pyr::run_generator_get_n_past(m.impl()), 5);

    std::vector<int32_t> out;
    // Decode receives the last token and counts it into the context: 5 + 1 = 6.
    ASSERT_EQ(pyr::run_generator_decode_se(m.impl(), {first}, out), 0);
    EXPECT_EQ(out, std::vector<int32_t>{'b'});
    EXPECT_EQ(pyr::run_generator_get_n_past(m.impl()), 6);
    ASSERT_EQ(pyr::run_generator_decode_se(m.impl(), {'b'}, out), 0);
    ASSERT_EQ(pyr::run_generator_decode_se(m.impl(), {'c'}, out), 0);
    EXPECT_EQ(out, std::vector<int32_t>{IM_END});
    EXPECT_TRUE(pyr::run_generator_is_eot_or_eos_se(m.impl(), IM_END));
    EXPECT_TRUE(pyr::run_generator_is_eot_or_eos_se(m.impl(), ENDOFTEXT));
    EXPECT_FALSE(pyr::run_generator_is_eot_or_eos_se(m.impl(), 'c'));

    // A second prompt replaces the context instead of adding to it; reset empties it.
    ASSERT_EQ(m.prefill(m.encode("hi"), first), 0);
    EXPECT_EQ(pyr::run_generator_get_n_past(m.impl()), 2);
    EXPECT_EQ(m.gen->reset(nullptr), 0);
    EXPECT_EQ(pyr::run_generator_get_n_past(m.impl()), 0);
}

TEST(StandinPyrrowGenerator, ReplyModesAndLength) {
    const std::string prompt =
        "<|im_start|>system\nbe brief<|im_end|>\n<|im_start|>user\nfirst<|im_end|>\n"
        "<|im_start|>user\nsecond question<|im_end|>\n<|im_start|>assistant\n";
    // reply_length repeats reply_text cyclically ("ok" over 5 gives "okoko") or cuts it short
    // ("long text" over 4 gives "long"). Echo repeats the content of the last user turn. Giving
    // end_token_ids [7] leaves the echo reply unchanged.
    const struct {
        const char* standin;
        std::string reply;
    } cases[] = {
        {"{}", "Hello from the stand-in engine."},
        {"{\"reply_text\": \"ok\", \"reply_length\": 5}", "okoko"},
        {"{\"reply_text\": \"long text\", \"reply_length\": 4}", "long"},
        {"{\"reply_length\": 0}", ""},
        {"{\"reply_mode\": \"echo\"}", "You said: second question"},
        {"{\"reply_mode\": \"report\", \"report_tail\": 10}", "context=65 image_rows=0 tail=assistant\n"},
        {"{\"reply_mode\": \"echo\", \"end_token_ids\": [7]}", "You said: second question"},
    };
    for (const auto& c : cases) {
        model m(c.standin);
        ASSERT_TRUE(m.ready()) << c.standin;
        EXPECT_EQ(m.generate(prompt), c.reply) << c.standin;
    }
    // Echo without chat markers repeats the whole prompt.
    model echo("{\"reply_mode\": \"echo\"}");
    EXPECT_EQ(echo.generate("just this"), "You said: just this");
}

TEST(StandinPyrrowGenerator, ContextLimitsAreReal) {
    model m("{\"context_size\": 8, \"reply_text\": \"xyzxyzxyz\"}");
    ASSERT_TRUE(m.ready());
    int32_t token = -1;
    // Nine ids exceed the context of 8, and an empty prompt is refused as well; both return -1.
    EXPECT_EQ(m.prefill(m.encode("123456789"), token), -1);  // 9 > 8
    EXPECT_EQ(m.prefill({}, token), -1);                     // nothing to prefill

    ASSERT_EQ(m.prefill(m.encode("123456"), token), 0);
    std::vector<int32_t> out;
    // Each decode adds the token it receives: 6 after prefill, then 7, then 8. A further decode is
    // refused with an empty output, and n_past stays at 8.
    EXPECT_EQ(pyr::run_generator_decode_se(m.impl(), {token}, out), 0);
    EXPECT_EQ(pyr::run_generator_decode_se(m.impl(), {out[0]}, out), 0);
    EXPECT_EQ(pyr::run_generator_get_n_past(m.impl()), 8);
    EXPECT_EQ(pyr::run_generator_decode_se(m.impl(), {out[0]}, out), -1);  // full
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(pyr::run_generator_get_n_past(m.impl()), 8);

    // Exactly the context size fits.
    EXPECT_EQ(m.prefill(m.encode("12345678"), token), 0);

    // A reply far longer than the context simply runs until the context is full.
    model endless("{\"context_size\": 8, \"reply_length\": 2000000000}");
    ASSERT_TRUE(endless.ready());
    // Five prompt ids leave room for three decodes (5 + 3 = 8). None of them yields an end token,
    // because the reply length is far from exhausted. The fourth decode fails and ends the loop.
    ASSERT_EQ(endless.prefill(endless.encode("12345"), token), 0);
    int decoded = 0;
    while (pyr::run_generator_decode_se(endless.impl(), {token}, out) == 0) {
        EXPECT_FALSE(pyr::run_generator_is_eot_or_eos_se(endless.impl(), out[0]));
        token = out[0];
        ASSERT_LT(++decoded, 100);
    }
    EXPECT_EQ(decoded, 3);
}

TEST(StandinPyrrowGenerator, RunFunctionsNeedAnInitializedGenerator) {
    model m;
    ASSERT_TRUE(m.ready());
    int32_t token = -1;
    // After finalize, prefill is refused; initialize makes it work again. Resetting the unique_ptr
    // deletes the generator and disables decode for the same context. A null impl gives -1 from
    // get_n_past.
    ASSERT_EQ(m.gen->finalize(nullptr), 0);
    EXPECT_EQ(m.prefill(m.encode("hi"), token), -1);
    EXPECT_EQ(m.gen->initialize(nullptr), 0);
    EXPECT_EQ(m.prefill(m.encode("hi"), token), 0);
    m.gen.reset();  // deleting the generator switches generation off too
    std::vector<int32_t> out;
    EXPECT_EQ(pyr::run_generator_decode_se(m.impl(), {token}, out), -1);
    EXPECT_EQ(pyr::run_generator_get_n_past(nullptr), -1);
}

TEST(StandinPyrrowGenerator, PrefillFromEmbeddingRowsCountsImageRowsAndRecoversText) {
    model m("{\"embedding_size\": 8, \"reply_mode\": \"report\", \"report_tail\": 40}");
    ASSERT_TRUE(m.ready());
    const float* table = nullptr;
    uint64_t bytes = 0;
    // The table holds vocab rows of embedding_size (8) floats, so its byte size must divide
    // evenly. It must have a row for every id up to IMAGE_PAD, because the loop below indexes it
    // by id.
    ASSERT_EQ(pyr::get_embedding_buff_se(m.impl(), table, bytes), 0);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(bytes % (8 * sizeof(float)), 0u);
    const uint64_t vocab = bytes / (8 * sizeof(float));
    EXPECT_GT(vocab, static_cast<uint64_t>(IMAGE_PAD));
    // The loan is stable for the context's life.
    const float* again = nullptr;
    ASSERT_EQ(pyr::get_embedding_buff_se(m.impl(), again, bytes), 0);
    EXPECT_EQ(again, table);

    // "a<|vision_start|>" + 3 image rows + "<|vision_end|>b"
    std::vector<int32_t> ids =
        m.encode("a<|vision_start|><|image_pad|><|image_pad|><|image_pad|><|vision_end|>b");
    std::vector<float> rows(ids.size() * 8);
    // Each text or special id gets its row copied straight from the table. Image-pad positions get
    // the pattern -0.5, -0.25, ..., 1.25 instead. The cast to long is there for iterator
    // arithmetic.
    for (size_t r = 0; r < ids.size(); ++r) {
        if (ids[r] == IMAGE_PAD) {
            for (int j = 0; j < 8; ++j) rows[r * 8 + j] = 0.25f * static_cast<float>(j) - 0.5f;
        } else {
            std::copy(table + ids[r] * 8, table + ids[r] * 8 + 8, rows.begin() + static_cast<long>(r * 8));
        }
    }
    pyr::Tensor in(nullptr, rows.data(), rows.size() * sizeof(float));
    std::vector<int32_t> out;
    // Only rows are given: an empty text and an empty id list. n_past counts every row, 7 here: a,
    // vision_start, three pads, vision_end, b.
    ASSERT_EQ(pyr::run_generator_prefill_se(m.impl(), "", {}, in, out), 0);
    EXPECT_EQ(pyr::run_generator_get_n_past(m.impl()), static_cast<int>(ids.size()));

    std::vector<int32_t> reply{out[0]};
    // This loop has no step bound. It relies on the report reply ending with an end token.
    // pop_back then removes that token before decoding.
    while (!pyr::run_generator_is_eot_or_eos_se(m.impl(), reply.back())) {
        ASSERT_EQ(pyr::run_generator_decode_se(m.impl(), {reply.back()}, out), 0);
        reply.push_back(out[0]);
    }
    reply.pop_back();
    // The report counts the three image rows, and its tail holds the remaining text ids,
    // a<|vision_start|><|vision_end|>b.
    EXPECT_EQ(m.decode(reply), "context=7 image_rows=3 tail=a<|vision_start|><|vision_end|>b");

    // Rows must be whole rows, and ids and rows are never given together.
    pyr::Tensor ragged(nullptr, rows.data(), 8 * sizeof(float) + 4);
    EXPECT_EQ(pyr::run_generator_prefill_se(m.impl(), "", {}, ragged, out), -1);
    EXPECT_EQ(pyr::run_generator_prefill_se(m.impl(), "", {'a'}, in, out), -1);
    EXPECT_EQ(pyr::run_generator_prefill_se(m.impl(), "text", {'a'}, pyr::Tensor(), out), -1);
}

TEST(StandinPyrrowExtractor, EmbeddingsAreNormalisedDeterministicAndSized) {
    model a("{\"embedding_size\": 16}");
    model b("{\"embedding_size\": 16}");
    ASSERT_TRUE(a.ready() && b.ready());
    int rc = -1;
    std::vector<float> v = embed(a, a.encode("the quick brown fox"), &rc);
    ASSERT_EQ(rc, 0);
    double norm = 0;
    // The squared L2 norm over the first 16 floats must be 1. Floats 16 to 63 must keep the -7
    // sentinel.
    for (int j = 0; j < 16; ++j) norm += double(v[j]) * v[j];
    EXPECT_NEAR(norm, 1.0, 1e-5);
    for (size_t j = 16; j < v.size(); ++j) EXPECT_EQ(v[j], -7.0f) << "wrote past embedding-size at " << j;

    // Two separately created models give equal vectors for the same ids. Changing one word, or
    // only the word order, changes the vector.
    EXPECT_EQ(embed(b, b.encode("the quick brown fox")), v);  // same ids, same vector, any context
    EXPECT_NE(embed(a, a.encode("the quick brown fix")), v);  // other ids
    EXPECT_NE(embed(a, a.encode("fox brown quick the")), embed(a, a.encode("the quick brown fox")));
}

TEST(StandinPyrrowExtractor, RefusesWhatItCannotEmbed) {
    model m("{\"embedding_size\": 16, \"context_size\": 4}");
    ASSERT_TRUE(m.ready());
    std::vector<float> big(16), small(15);
    const struct {
        const char* name;
        std::vector<int32_t> ids;
        void* data;
        size_t bytes;
    } cases[] = {
        {"no ids", {}, big.data(), 64},
        {"more ids than the context", {1, 2, 3, 4, 5}, big.data(), 64},
        {"output too small", {1}, small.data(), small.size() * sizeof(float)},
        {"null output", {1}, nullptr, 64},
    };
    for (const auto& c : cases) {
        pyr::Tensor out(nullptr, c.data, c.bytes);
        EXPECT_LT(pyr::run_extractor_se(m.impl(), c.ids, out), 0) << c.name;
    }
    ASSERT_EQ(m.ext->finalize(nullptr), 0);
    pyr::Tensor out(nullptr, big.data(), 64);
    EXPECT_LT(pyr::run_extractor_se(m.impl(), {1}, out), 0) << "finalized extractor";

    // With embedding_size 0 the extractor refuses every call, and no embedding table is lent (-1).
    model none("{\"embedding_size\": 0}");
    ASSERT_TRUE(none.ready());
    EXPECT_LT(pyr::run_extractor_se(none.impl(), {1}, out), 0) << "no embedding size";
    const float* table = nullptr;
    uint64_t bytes = 0;
    EXPECT_EQ(pyr::get_embedding_buff_se(none.impl(), table, bytes), -1);
}

TEST(StandinPyrrowContext, ConfigurationReportAndNpuOption) {
    const struct {
        const char* standin;
        const char* config;
    } cases[] = {
        {"{}", "{\"status\":{\"context-size\":4096,\"embedding-size\":64}}"},
        {"{\"context_size\": 100, \"embedding_size\": 0}", "{\"status\":{\"context-size\":100}}"},
        {"{\"config_text\": \"not json\"}", "not json"},
    };
    for (const auto& c : cases) {
        model m(c.standin);
        ASSERT_TRUE(m.ready()) << c.standin;
        EXPECT_EQ(m.ctx->get_config(), c.config);
    }
    model m;
    // llm_npu-core accepts "2" but refuses "-1", and an unknown key is refused.
    EXPECT_EQ(m.ctx->set_config("llm_npu-core", "2"), 0);
    EXPECT_EQ(m.ctx->set_config("llm_npu-core", "-1"), -1);
    EXPECT_EQ(m.ctx->set_config("other", "1"), -1);
}

TEST(StandinPyrrowContext, RefusesUnreadableOrInvalidConfigurations) {
    EXPECT_EQ(pyr::Context::create_instance("/nonexistent/model.json", {}, pyr::BACKEND_TYPE_QNN240),
              nullptr);
    // Bad cases: non-JSON text, a non-object, a zero, string-typed or negative size, an unknown
    // reply_mode, an empty end-token list, a reply_length below zero, an unknown create target, an
    // unknown switch name ("prefil") and a negative decode_at. Each one makes create_instance
    // return null.
    const char* bad[] = {
        "not json at all",
        "[1, 2]",
        "{\"standin\": {\"context_size\": 0}}",
        "{\"standin\": {\"context_size\": \"4096\"}}",
        "{\"standin\": {\"embedding_size\": -1}}",
        "{\"standin\": {\"reply_mode\": \"shout\"}}",
        "{\"standin\": {\"end_token_ids\": []}}",
        "{\"standin\": {\"reply_length\": -2}}",
        "{\"standin\": {\"fail\": {\"create\": [\"nothing\"]}}}",
        "{\"standin\": {\"fail\": {\"prefil\": true}}}",
        "{\"standin\": {\"fail\": {\"decode_at\": -1}}}",
    };
    for (const char* text : bad) {
        cfg_file f(text);
        EXPECT_EQ(pyr::Context::create_instance(f.path(), {}, pyr::BACKEND_TYPE_QNN240), nullptr) << text;
    }
    // A block comment before the object is accepted, and so is backend QNN248, while the backend
    // value 4 is refused.
    cfg_file good("/* block comment */ {\"dialog\": {}}");
    EXPECT_NE(pyr::Context::create_instance(good.path(), {}, pyr::BACKEND_TYPE_QNN248), nullptr);
    EXPECT_EQ(pyr::Context::create_instance(good.path(), {}, static_cast<pyr::BackendType>(4)), nullptr);
}

TEST(StandinPyrrowFailures, EverySwitchFailsItsOperation) {
    using check = std::function<bool(model&)>;
    // Shared with the final check, so the same test that shows the prefill switch breaking prefill
    // also shows prefill working with no switches set.
    auto prefill_fails = [](model& m) {
        int32_t t = 0;
        return m.prefill(m.encode("hi"), t) != 0;
    };
    const struct {
        const char* fail;
        check failed;
    } cases[] = {
        {"{\"create\": [\"context\"]}", [](model& m) { return m.ctx == nullptr; }},
        {"{\"create\": [\"tokenizer\"]}", [](model& m) { return m.ctx && m.tok == nullptr; }},
        {"{\"create\": [\"generator\"]}", [](model& m) { return m.tok && m.gen == nullptr; }},
        {"{\"create\": [\"extractor\"]}", [](model& m) { return m.gen && m.ext == nullptr; }},
        {"{\"initialize\": [\"context\"]}", [](model& m) { return !m.ctx_ok; }},
        {"{\"initialize\": [\"tokenizer\"]}", [](model& m) { return !m.tok_ok && m.gen_ok; }},
        {"{\"initialize\": [\"generator\"]}", [](model& m) { return !m.gen_ok && m.tok_ok; }},
        {"{\"initialize\": [\"extractor\"]}", [](model& m) { return !m.ext_ok && m.gen_ok; }},
        {"{\"finalize\": [\"generator\"]}",
         [](model& m) { return m.gen->finalize(nullptr) != 0 && m.ext->finalize(nullptr) == 0; }},
        {"{\"finalize\": [\"extractor\"]}",
         [](model& m) { return m.ext->finalize(nullptr) != 0 && m.gen->finalize(nullptr) == 0; }},
        {"{\"set_property\": [\"top-k\"]}",
         [](model& m) {
             return m.gen->set_property("top-k", "40") != 0 && m.gen->set_property("temp", "0.5") == 0;
         }},
        {"{\"set_config\": true}", [](model& m) { return m.ctx->set_config("llm_npu-core", "1") != 0; }},
        {"{\"encode\": true}",
         [](model& m) {
             std::vector<int32_t> ids;
             return m.tok->encode("x", ids) != 0;
         }},
        {"{\"decode_text\": true}",
         [](model& m) {
             std::string text;
             return m.tok->decode({'x'}, text) != 0;
         }},
        {"{\"reset\": true}", [](model& m) { return m.gen->reset(nullptr) != 0; }},
        {"{\"prefill\": true}", prefill_fails},
        {"{\"prefill_no_token\": true}",
         [](model& m) {
             int32_t t = 0;
             return m.prefill(m.encode("hi"), t) == 0 && t == -1;
         }},
        {"{\"decode_at\": 2}",
         [](model& m) {
             int32_t t = 0;
             std::vector<int32_t> out;
             // decode_at 2: the first decode after prefill succeeds and the second returns -1.
             return m.prefill(m.encode("hi"), t) == 0 &&
                    pyr::run_generator_decode_se(m.impl(), {t}, out) == 0 &&
                    pyr::run_generator_decode_se(m.impl(), {out[0]}, out) == -1;
         }},
        {"{\"decode_no_token_at\": 1}",
         [](model& m) {
             int32_t t = 0;
             // out starts non-empty, so emptiness afterwards shows the switched decode cleared it
             // while still returning 0.
             std::vector<int32_t> out{9};
             return m.prefill(m.encode("hi"), t) == 0 &&
                    pyr::run_generator_decode_se(m.impl(), {t}, out) == 0 && out.empty();
         }},
        {"{\"end_of_text\": true}",
         [](model& m) { return !pyr::run_generator_is_eot_or_eos_se(m.impl(), IM_END); }},
        {"{\"extract\": true}",
         [](model& m) {
             int rc = 0;
             embed(m, {1, 2}, &rc);
             return rc < 0;
         }},
        {"{\"extract_throws\": true}",
         [](model& m) {
             // extract_throws makes run_extractor_se throw std::runtime_error instead of returning
             // a code. Any other outcome makes the check fail.
             try {
                 embed(m, {1, 2});
             } catch (const std::runtime_error&) {
                 return true;
             }
             return false;
         }},
        {"{\"embedding_table\": true}",
         [](model& m) {
             const float* d = nullptr;
             uint64_t n = 0;
             return pyr::get_embedding_buff_se(m.impl(), d, n) != 0 && d == nullptr && n == 0;
         }},
    };
    for (const auto& c : cases) {
        // embedding_size 16 is set in every case, so the extractor and the embedding table exist
        // for the switches that target them.
        model m(std::string("{\"embedding_size\": 16, \"fail\": ") + c.fail + "}");
        EXPECT_TRUE(c.failed(m)) << c.fail;
    }
    // Without switches every one of those operations succeeds.
    model clean("{\"embedding_size\": 16}");
    ASSERT_TRUE(clean.ready());
    EXPECT_FALSE(prefill_fails(clean));
}

TEST(StandinPyrrowFailures, EndTokensIgnoredRunsUntilTheContextIsFull) {
    model m("{\"context_size\": 12, \"reply_text\": \"ab\", \"fail\": {\"end_of_text\": true}}");
    ASSERT_TRUE(m.ready());
    int32_t token = 0;
    // Five prompt ids leave seven decodes before the context of 12 is full. With end tokens
    // ignored, the "ab" reply keeps running until decode is refused.
    ASSERT_EQ(m.prefill(m.encode("hello"), token), 0);
    std::vector<int32_t> out;
    int decoded = 0;
    while (pyr::run_generator_decode_se(m.impl(), {token}, out) == 0) {
        token = out[0];
        ++decoded;
        ASSERT_LT(decoded, 100);
    }
    EXPECT_EQ(decoded, 7);
    EXPECT_EQ(pyr::run_generator_get_n_past(m.impl()), 12);
}

TEST(StandinPyrrowTensor, ExactlyOneOwnerCallsTheDeleter) {
    // freed is static so the deleter lambda captures nothing. It is reset first because a static
    // local keeps its value between runs of the test in the same process.
    static int freed = 0;
    freed = 0;
    auto count_free = [](void* p) {
        ++freed;
        std::free(p);
    };
    {
        pyr::Tensor a(count_free, std::malloc(16), 16);
        // The moved-from Tensor gives up both its data and its deleter, so only b, and later c,
        // will free the 16 bytes.
        pyr::Tensor b(std::move(a));
        EXPECT_EQ(a.data, nullptr);
        EXPECT_EQ(a.deleter, nullptr);
        EXPECT_EQ(b.size, 16u);
        pyr::Tensor c;
        c = std::move(b);
        EXPECT_EQ(freed, 0);
        // Assigning the new Tensor frees the 16-byte buffer (count 1). Leaving the scope frees the
        // 8-byte one (count 2).
        c = pyr::Tensor(count_free, std::malloc(8), 8);  // the earlier buffer is freed on replacement
        EXPECT_EQ(freed, 1);
    }
    EXPECT_EQ(freed, 2);

    // A borrowing Tensor frees nothing, and handing one to the engine does not transfer ownership.
    std::vector<float> buf(64);
    {
        pyr::Tensor borrowed(nullptr, buf.data(), buf.size() * sizeof(float));
        model m("{\"embedding_size\": 16}");
        ASSERT_TRUE(m.ready());
        pyr::Tensor owned(count_free, std::malloc(64 * sizeof(float)), 64 * sizeof(float));
        // The engine fills the owned buffer without freeing it: the count stays 2 until owned
        // leaves the scope (3). borrowed has a null deleter and frees nothing.
        EXPECT_EQ(pyr::run_extractor_se(m.impl(), {1}, owned), 0);
        EXPECT_EQ(pyr::run_extractor_se(m.impl(), {1}, borrowed), 0);
        EXPECT_EQ(freed, 2);
    }
    EXPECT_EQ(freed, 3);
}

TEST(StandinPyrrowHooks, RecordWhatTheServerAskedFor) {
    // Records belong to the whole process, so they are cleared first. After clear_records the
    // backend reads back as -1 and the call counts are zero.
    pyr::testing::clear_records();
    model m("{}", pyr::BACKEND_TYPE_QNN248);
    ASSERT_TRUE(m.ready());
    // Backend QNN248 is recorded as 3, and the {1, 0, 1} properties set by the model helper are
    // recorded field by field.
    EXPECT_EQ(pyr::testing::last_backend_type(), 3);
    const pyr::ContextProperties p = pyr::testing::last_context_properties();
    EXPECT_EQ(p.flag0, 1);
    EXPECT_EQ(p.flag1, 0);
    EXPECT_EQ(p.flag2, 1);

    // Only accepted settings are recorded, in call order. An out-of-range top-p, a non-numeric
    // top-k and an unknown name all return -1 and leave no trace.
    EXPECT_EQ(m.gen->set_property("temp", "0.700000"), 0);
    EXPECT_EQ(m.gen->set_property("top-p", "1.5"), -1);  // refused values are not recorded
    EXPECT_EQ(m.gen->set_property("top-k", "40"), 0);
    EXPECT_EQ(m.gen->set_property("top-k", "x"), -1);
    EXPECT_EQ(m.gen->set_property("beam", "2"), -1);
    using kv = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(pyr::testing::sampling_properties(), (kv{{"temp", "0.700000"}, {"top-k", "40"}}));
    EXPECT_EQ(m.ctx->set_config("llm_npu-core", "1"), 0);
    EXPECT_EQ(pyr::testing::config_calls(), (kv{{"llm_npu-core", "1"}}));

    m.gen->reset(nullptr);
    m.generate("hi");
    const auto counts = pyr::testing::get_call_counts();
    EXPECT_EQ(counts.resets, 1u);
    EXPECT_EQ(counts.prefills, 1u);
    EXPECT_EQ(counts.decodes, 31u);  // the default reply is 31 characters
    pyr::testing::clear_records();
    EXPECT_EQ(pyr::testing::get_call_counts().decodes, 0u);
    EXPECT_EQ(pyr::testing::last_backend_type(), -1);
}

TEST(StandinPyrrowHooks, HeldDecodeWaitsUntilReleased) {
    model m;
    ASSERT_TRUE(m.ready());
    int32_t token = 0;
    ASSERT_EQ(m.prefill(m.encode("hi"), token), 0);
    // While held, a decode waits at a gate, and held_decodes counts the callers waiting there.
    pyr::testing::hold_decode(true);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        std::vector<int32_t> out;
        pyr::run_generator_decode_se(m.impl(), {token}, out);
        done = true;
    });
    // Bounded wait for the worker to reach the gate (no timing assertion).
    for (int i = 0; i < 5000 && pyr::testing::held_decodes() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pyr::testing::held_decodes(), 1u);
    EXPECT_FALSE(done.load());
    // n_past stays at 2 from the "hi" prefill while the decode is held, and becomes 3 once it is
    // released and finished.
    EXPECT_EQ(pyr::run_generator_get_n_past(m.impl()), 2);  // nothing decoded while held
    pyr::testing::hold_decode(false);
    worker.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(pyr::testing::held_decodes(), 0u);
    EXPECT_EQ(pyr::run_generator_get_n_past(m.impl()), 3);
}

}  // namespace standin_pyrrow_test
