// Typed field reader: conversions, fallbacks and the logged fallback line.
#include "common/field_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/capture_fd.h"

namespace field_reader_test {

using zelmot::drovik::read_field_or_default;
using ojson = nlohmann::ordered_json;

namespace {

// The exact text the reader prints when it falls back; the tests search for it as a substring of
// captured standard output.
std::string fallback_line(const std::string& key, const std::string& expected) {
    return "[JSON] Wrong type supplied for parameter '" + key + "'. Expected '" + expected +
           "', using default value";
}

// Runs `read` with standard output captured; returns whether the fallback line for key/expected appeared.
template <typename F>
bool logs_fallback(F read, const std::string& key, const std::string& expected) {
    // Standard output is captured for the lifetime of `out`, and the text is read only after
    // `read` has returned.
    drovik_test::capture_fd out(1);
    read();
    return out.text().find(fallback_line(key, expected)) != std::string::npos;
}

}  // namespace

// Fractions truncate toward zero (±5.9 gives ±5) and booleans give 1 or 0. 4294967297 (2^32 + 1)
// wraps to 1, 2^64 − 1 wraps to −1, and ±1e20 clamps to the int32 limits. Any non-number, a key
// differing only in case, a missing key or a non-object body returns 42 and logs.
TEST(FieldReader, IntegerConversions) {
    const struct {
        const char* body;
        int32_t want;
        bool fell_back;
    } cases[] = {
        {R"({"n": 5.9})", 5, false},
        {R"({"n": -5.9})", -5, false},
        {R"({"n": true})", 1, false},
        {R"({"n": false})", 0, false},
        {R"({"n": 4294967297})", 1, false},
        {R"({"n": -1})", -1, false},
        {R"({"n": 18446744073709551615})", -1, false},
        {R"({"n": 1e20})", 2147483647, false},
        {R"({"n": -1e20})", -2147483647 - 1, false},
        {R"({"n": "5"})", 42, true},
        {R"({"n": [5]})", 42, true},
        {R"({"n": {"v": 5}})", 42, true},
        {R"({"n": null})", 42, true},
        {R"({"N": 5})", 42, true},
        {R"({})", 42, true},
        {R"([1, 2])", 42, true},
        {R"("n")", 42, true},
        {R"(null)", 42, true},
    };
    for (const auto& c : cases) {
        const ojson body = ojson::parse(c.body);
        int32_t got = 0;
        const bool logged =
            logs_fallback([&] { got = read_field_or_default<int32_t>(body, "n", 42); }, "n", "number");
        EXPECT_EQ(got, c.want) << c.body;
        EXPECT_EQ(logged, c.fell_back) << c.body;
    }
}

TEST(FieldReader, FloatConversions) {
    const struct {
        const char* body;
        float want;
        bool fell_back;
    } cases[] = {
        {R"({"t": 3})", 3.0f, false},   {R"({"t": false})", 0.0f, false}, {R"({"t": true})", 1.0f, false},
        {R"({"t": 0.1})", 0.1f, false}, {R"({"t": "0.5"})", 0.7f, true},  {R"({"t": null})", 0.7f, true},
    };
    for (const auto& c : cases) {
        const ojson body = ojson::parse(c.body);
        float got = 0;
        const bool logged =
            logs_fallback([&] { got = read_field_or_default<float>(body, "t", 0.7f); }, "t", "number");
        EXPECT_FLOAT_EQ(got, c.want) << c.body;
        EXPECT_EQ(logged, c.fell_back) << c.body;
    }
}

TEST(FieldReader, BooleanAndTextAcceptOnlyTheirOwnType) {
    // A boolean is not read from the number 1, and text is not read from the number 3. The
    // expected-type words in the log line are "boolean" and "string".
    const ojson body = ojson::parse(R"({"b": 1, "s": 3, "ok": true, "name": "qwen"})");
    bool b = true;
    EXPECT_TRUE(logs_fallback([&] { b = read_field_or_default<bool>(body, "b", false); }, "b", "boolean"));
    EXPECT_FALSE(b);
    std::string s;
    // Without an explicit type, the text default makes this a text read, returning "dflt" as a
    // string.
    EXPECT_TRUE(logs_fallback([&] { s = read_field_or_default(body, "s", "dflt"); }, "s", "string"));
    EXPECT_EQ(s, "dflt");

    EXPECT_FALSE(logs_fallback([&] { b = read_field_or_default<bool>(body, "ok", false); }, "ok", "boolean"));
    EXPECT_TRUE(b);
    EXPECT_FALSE(logs_fallback([&] { s = read_field_or_default(body, "name", ""); }, "name", "string"));
    EXPECT_EQ(s, "qwen");
}

// A missing member prints the same wrong-type line as a member of the wrong type.
TEST(FieldReader, MissingMemberAlsoLogsTheLine) {
    const ojson body = ojson::object();
    drovik_test::capture_fd out(1);
    EXPECT_EQ(read_field_or_default(body, "stream", std::string("x")), "x");
    EXPECT_NE(out.text().find(fallback_line("stream", "string")), std::string::npos);
}

}  // namespace field_reader_test
