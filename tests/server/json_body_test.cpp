// Tests for request bodies as JSON: what the body parser accepts, the value and member order it builds,
// repeated keys, and the nesting and value bounds.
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
        const std::optional<ordered_json> got = parse_json_body(kJson, text).value;
        ASSERT_EQ(got.has_value(), expected.has_value());
        if (got) {
            EXPECT_EQ(got->dump(), expected->dump());
        }
    }
}

TEST(JsonBody, ManyMembersKeepTheirOrderAndRepeats) {
    const size_t n = 50000;
    const std::optional<ordered_json> v =
        parse_json_body(kJson, members_object(n, R"(,"k7":"late","k49999":{"in":[1]})")).value;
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
        parse_json_body(kJson, R"({"a":[)" + members_object(n, R"(,"k0":"again")") + "]}").value;
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(nested->at("a").at(0).size(), n);
    EXPECT_EQ(nested->at("a").at(0).begin().value(), "again");
}

TEST(JsonBody, RefusesOtherContentTypesAndDeepNesting) {
    EXPECT_FALSE(parse_json_body("text/plain", "{}").value.has_value());
    EXPECT_FALSE(parse_json_body("APPLICATION/JSON", "{}").value.has_value());
    EXPECT_TRUE(parse_json_body("application/json; charset=utf-8", "{}").value.has_value());

    const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json_body(kJson, nested(MAX_REQUEST_JSON_DEPTH)).value.has_value());
    EXPECT_FALSE(parse_json_body(kJson, nested(MAX_REQUEST_JSON_DEPTH + 1)).value.has_value());
    // Brackets inside strings do not count.
    EXPECT_TRUE(parse_json_body(kJson, "[\"" + std::string(1000, '[') + "\\\"\"]").value.has_value());
}

// `n` copies of `piece` separated by commas, inside `open` and `close`.
std::string repeated(const std::string& open, const std::string& piece, size_t n, const std::string& close) {
    std::string text = open;
    text.reserve(open.size() + n * (piece.size() + 1) + close.size());
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) text += ',';
        text += piece;
    }
    return text + close;
}

// Every kind of value counts, containers included, keys not: the bound itself passes and one value more
// is refused with its own message, wherever the values sit.
TEST(JsonBody, ValueBound) {
    const size_t bound = MAX_REQUEST_JSON_VALUES;
    const std::string too_many = "json data has more than " + std::to_string(bound) + " values.";
    struct Case {
        std::string name;
        std::string open;   // holds `own` values besides the pieces
        std::string piece;  // `per_piece` values each
        size_t own;
        size_t per_piece;
        std::string close;
    };
    const std::vector<Case> cases = {
        {"numbers", "[", "1", 1, 1, "]"},
        {"floats", "[", "1.5", 1, 1, "]"},
        {"literals", "[", "null", 1, 1, "]"},
        {"strings", "[", R"("")", 1, 1, "]"},
        {"empty arrays", "[", "[]", 1, 1, "]"},
        {"empty objects", "[", "{}", 1, 1, "]"},
        {"pairs of values", R"({"x":[)", R"([true,false])", 2, 3, "]}"},
        {"members", R"({"a":{)", R"("k":0)", 2, 1, "}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t fit = (bound - c.own) / c.per_piece;
        const parsed_json_body at = parse_json_body(kJson, repeated(c.open, c.piece, fit, c.close));
        ASSERT_TRUE(at.value.has_value()) << at.error;
        EXPECT_EQ(at.error, "");
        const size_t past = (bound - c.own + c.per_piece) / c.per_piece;
        const parsed_json_body over = parse_json_body(kJson, repeated(c.open, c.piece, past, c.close));
        EXPECT_FALSE(over.value.has_value());
        EXPECT_EQ(over.error, too_many);
    }
    // A text that is wrong anyway keeps the plain refusal, before and past the bound.
    for (const std::string& text :
         {std::string("[1,]"), std::string("text"), repeated("[", "1", bound - 2, ",]"),
          std::string(MAX_REQUEST_JSON_DEPTH + 1, '[')}) {
        EXPECT_EQ(parse_json_body(kJson, text).error, "no valid json data found.") << text.substr(0, 40);
    }
    EXPECT_EQ(parse_json_body("text/plain", "{}").error, "no valid json data found.");
}

// Handlers add a few members to the top-level object: the tree is not copied for them, so every value
// stays where it is.
TEST(JsonBody, TopLevelObjectTakesMoreMembersInPlace) {
    std::optional<ordered_json> v = parse_json_body(kJson, members_object(40)).value;
    ASSERT_TRUE(v.has_value());
    const ordered_json* first = &v->at("k0");
    (*v)["index"] = 0;
    (*v)["id_slot"] = -1;
    (*v)["third"] = 3;
    (*v)["fourth"] = 4;
    EXPECT_EQ(&v->at("k0"), first);
}

}  // namespace
}  // namespace zelmot::drovik::json_body_test
