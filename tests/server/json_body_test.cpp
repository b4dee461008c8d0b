// Tests for request bodies as JSON: what the body parser accepts, the value and member order it builds,
// repeated keys, and the nesting bound.
#include "common/json_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelmot::drovik::json_body_test {
namespace {

using nlohmann::ordered_json;

const std::string kJson = "application/json";

// The library's own ordered parse, which the body parser must match value for value and in member order.
std::optional<ordered_json> library_parse(const std::string& text) {
    ordered_json v =
        ordered_json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// Object text of `n` members "k0": 0, "k1": 1, ... followed by `tail` (which starts with a comma or is
// empty).
std::string members_object(size_t n, const std::string& tail = "") {
    std::string text = "{";
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) text += ',';
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + tail + "}";
}

TEST(JsonBody, MatchesTheLibraryParseIncludingOrderAndRepeatedKeys) {
    const std::vector<std::string> texts = {
        // Accepted.
        "null",
        "true",
        "0",
        "-12",
        "18446744073709551615",
        "1.5e3",
        R"("a\"\u00e9\ud83d\ude00")",
        "[]",
        "{}",
        R"({"b":1,"a":[1,{"z":null,"y":[true,false]}],"c":{"d":{}}})",
        R"(  {"model":"m1","messages":[{"role":"user","content":"hi"}]}  )",
        // A repeated key keeps its first place and takes the last value, at every level and in any size.
        R"({"a":1,"b":2,"a":3})",
        R"({"a":{"x":1},"b":0,"a":[1,2],"c":{"k":1,"k":{"n":2}},"a":"last"})",
        members_object(40, R"(,"k3":"again","k25":{"v":1},"k39":[],"k3":"third")"),
        members_object(16, R"(,"k15":"at the index's start","k0":"first")"),
        // Refused.
        "",
        "   ",
        "{",
        R"({"a":1,})",
        "[1,]",
        "[1] 2",
        R"({"a" 1})",
        "// c\n{}",
        "{}/* c */",
        "01",
        "1e999",
        "nul",
        "\"\xff\"",
        R"({"a":"\ud800"})",
        "{\"a\":\"line\nbreak\"}",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 120));
        const std::optional<ordered_json> expected = library_parse(text);
        const std::optional<ordered_json> got = parse_json_body(kJson, text);
        ASSERT_EQ(got.has_value(), expected.has_value());
        if (got) {
            EXPECT_EQ(got->dump(), expected->dump());
        }
    }
}

TEST(JsonBody, ManyMembersKeepTheirOrderAndRepeats) {
    const size_t n = 50000;
    const std::optional<ordered_json> v =
        parse_json_body(kJson, members_object(n, R"(,"k7":"late","k49999":{"in":[1]})"));
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->size(), n);
    size_t i = 0;
    for (const auto& [key, value] : v->items()) {
        ASSERT_EQ(key, "k" + std::to_string(i)) << "member " << i;
        ++i;
    }
    EXPECT_EQ(v->at("k7"), "late");
    EXPECT_EQ(v->at("k8"), 8);
    EXPECT_EQ(v->at("k49999").dump(), R"({"in":[1]})");

    // The same in a nested object.
    const std::optional<ordered_json> nested =
        parse_json_body(kJson, R"({"a":[)" + members_object(n, R"(,"k0":"again")") + "]}");
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(nested->at("a").at(0).size(), n);
    EXPECT_EQ(nested->at("a").at(0).begin().value(), "again");
}

TEST(JsonBody, RefusesOtherContentTypesAndDeepNesting) {
    EXPECT_FALSE(parse_json_body("text/plain", "{}").has_value());
    EXPECT_FALSE(parse_json_body("APPLICATION/JSON", "{}").has_value());
    EXPECT_TRUE(parse_json_body("application/json; charset=utf-8", "{}").has_value());

    const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json_body(kJson, nested(MAX_REQUEST_JSON_DEPTH)).has_value());
    EXPECT_FALSE(parse_json_body(kJson, nested(MAX_REQUEST_JSON_DEPTH + 1)).has_value());
    // Brackets inside strings do not count.
    EXPECT_TRUE(parse_json_body(kJson, "[\"" + std::string(1000, '[') + "\\\"\"]").has_value());
}

}  // namespace
}  // namespace zelmot::drovik::json_body_test
