// In-place JSON edits: only the addressed value changes, new members follow their neighbours' layout.
#include "pkg/json_edit/json_edit.h"

#include <gtest/gtest.h>

#include <string>

namespace json_edit_test {

// One row of the Set table: the source text, a dot-separated path, the value to write, and the
// expected text or error message.
struct Case {
    const char* name;
    std::string doc;
    std::string path;
    nlohmann::ordered_json value;
    std::string want;  // the edited text, or the error text when `fails`
    // Defaults to false, so success rows leave it out.
    bool fails = false;
};

// Each row runs Set once and compares the whole result, so any change to spacing, escapes or
// members other than the addressed one fails the row.
TEST(JsonEdit, SetTable) {
    // The rows show the rules. A numeric segment indexes an array, so "bins.1" is the second
    // element. The last of duplicate names is the one edited. A null on the way is replaced by
    // nested objects. A missing member is appended after the last one with that member's
    // indentation, so "{\n    \"a\": \"x\"\n}" gains ",\n    \"b\": \"y\"".
    const Case cases[] = {
        {"compact replace", R"({"a":{"b":"x"},"c":1})", "a.b", "y", R"({"a":{"b":"y"},"c":1})"},
        {"odd spacing and escapes kept",
         "{ \"n\" :\t\"caf\\u00e9\",\n  \"a\" :  { \"b\"  :  \"old\" } , \"z\":[1 ,2] }\n", "a.b", "/m/new",
         "{ \"n\" :\t\"caf\\u00e9\",\n  \"a\" :  { \"b\"  :  \"/m/new\" } , \"z\":[1 ,2] }\n"},
        {"braces and quotes inside strings are skipped", R"({"s":"}{\"a\":\"no\"]","a":"yes"})", "a", "new",
         R"({"s":"}{\"a\":\"no\"]","a":"new"})"},
        {"escaped member name matches", R"({"p\u0061th":"x"})", "path", "y", R"({"p\u0061th":"y"})"},
        {"last of duplicate names", R"({"a":1,"a":2})", "a", 3, R"({"a":1,"a":3})"},
        {"non-text value replaced", R"({"a":{"b":[1,{"c":null}]}})", "a.b", "t", R"({"a":{"b":"t"}})"},
        {"array element", R"({"bins":[ "a" , "b","c" ]})", "bins.1", "/m/b",
         R"({"bins":[ "a" , "/m/b","c" ]})"},
        {"element inside nested arrays", R"([[0,[1,2]],3])", "0.1.0", 9, R"([[0,[9,2]],3])"},
        {"missing member after the last, in its layout", "{\n    \"a\": \"x\"\n}", "b", "y",
         "{\n    \"a\": \"x\",\n    \"b\": \"y\"\n}"},
        {"missing objects on the way", R"({"dialog":{"engine":{}}})", "dialog.engine.backend.extensions",
         "/m", R"({"dialog":{"engine":{"backend":{"extensions":"/m"}}}})"},
        {"null on the way becomes objects", R"({"t": null ,"u":1})", "t.a.b", "x",
         R"({"t": {"a":{"b":"x"}} ,"u":1})"},
        {"member into an empty object with blanks", "{ }", "k", true, "{\"k\":true }"},
        {"unicode value written as it is", R"({"a":""})", "a", "/m/é", "{\"a\":\"/m/é\"}"},
        {"index past the end", R"({"l":["a"]})", "l.1", "x", "array index 1 out of range", true},
        {"index that is no number", R"({"l":["a"]})", "l.x", "x", "invalid array index \"x\"", true},
        {"scalar in the way", R"({"a":"text"})", "a.b", "x",
         "cannot set \"a.b\": a scalar value is in the way", true},
        {"empty segment", R"({"a":1})", "a..b", "x", "empty segment in path \"a..b\"", true},
        {"malformed text", R"({"a":1,})", "a", 2, "invalid JSON text", true},
        {"two values", R"({"a":1}{"a":2})", "a", 2, "invalid JSON text", true},
    };
    for (const auto& c : cases) {
        auto got = json_edit::Set(c.doc, c.path, c.value);
        if (c.fails) {
            // ASSERT returns from the whole test, so a failing row hides the rows after it.
            ASSERT_FALSE(got.Ok()) << c.name;
            EXPECT_EQ(got.Err().Message(), c.want) << c.name;
        } else {
            // The streamed message is evaluated only when the assertion fails, so Err() is read
            // only on a failed result.
            ASSERT_TRUE(got.Ok()) << c.name << ": " << got.Err().Message();
            EXPECT_EQ(*got, c.want) << c.name;
        }
    }
}

// There are 200000 nested brackets before "a", so Set must skip the whole array to reach the
// member, and the test's name requires that this costs no stack per level.
TEST(JsonEdit, DeepNestingCostsNoStack) {
    const size_t depth = 200000;
    std::string doc = "{\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"a\":\"x\"}";
    auto got = json_edit::Set(doc, "a", "y");
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    // Dropping the last four characters, "x"}, and adding "y"} gives the same text with only the
    // value changed.
    EXPECT_EQ(*got, doc.substr(0, doc.size() - 4) + "\"y\"}");
}

TEST(JsonEdit, SetElementsIsSetOfEachIndex) {
    // One pass gives what an edit per element gives: layout, escapes and later elements kept.
    const std::string doc = "{\"d\":{\"bins\" : [ \"a\\u0041\",\n      [1, \"]\"] ,\"c\", 4 ],\"n\":1}}";
    const std::vector<nlohmann::ordered_json> values = {"/m/a", "/m/b", "/m/c"};
    // This is the reference result: three Set calls, each working on the previous call's output.
    std::string oneByOne = doc;
    for (size_t i = 0; i < values.size(); ++i)
        oneByOne = *json_edit::Set(oneByOne, "d.bins." + std::to_string(i), values[i]);
    auto got = json_edit::SetElements(doc, "d.bins", values);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, oneByOne);
    EXPECT_EQ(*got, "{\"d\":{\"bins\" : [ \"/m/a\",\n      \"/m/b\" ,\"/m/c\", 4 ],\"n\":1}}");
    // An empty value list returns the text unchanged even where no array exists; the same path
    // with one value is refused below.
    EXPECT_EQ(*json_edit::SetElements(doc, "d.none", {}), doc);

    const struct {
        const char* path;
        size_t count;
        std::string err;
    } refused[] = {
        {"d.bins", 5, "array index 4 out of range"},
        {"d.n", 1, "cannot set the elements of \"d.n\": no array is there"},
        {"d.none", 1, "cannot set the elements of \"d.none\": no array is there"},
        {"d.n.x", 1, "cannot set \"d.n.x\": a scalar value is in the way"},
    };
    // Five values for four elements fail at index 4, and a scalar in the middle of the path gives
    // the same message that Set gives.
    for (const auto& c : refused) {
        auto err = json_edit::SetElements(doc, c.path, std::vector<nlohmann::ordered_json>(c.count, "x"));
        ASSERT_FALSE(err.Ok()) << c.path;
        EXPECT_EQ(err.Err().Message(), c.err) << c.path;
    }
}

}  // namespace json_edit_test
