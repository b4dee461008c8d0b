// Convert: loosely typed reply data into typed records, with forgiving names and strict kinds.
#include "pkg/convert/convert.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace convert_test {

namespace {

struct File {
    std::string name;
    int64_t size = 0;
};

// Each member is read by convert::Field under its lower-case name; the tests below show that the
// lookup also matches other cases.
void from_json(const nlohmann::ordered_json& j, File& f) {
    convert::Field(j, "name", f.name);
    convert::Field(j, "size", f.size);
}

struct Record {
    std::string name;
    // id starts at -1 so a test can tell a field left untouched from one set to zero.
    int id = -1;
    uint32_t count = 0;
    double score = 0;
    bool enabled = false;
    std::vector<File> files;
    std::map<std::string, std::string> labels;
};

void from_json(const nlohmann::ordered_json& j, Record& r) {
    convert::Field(j, "name", r.name);
    convert::Field(j, "id", r.id);
    convert::Field(j, "count", r.count);
    convert::Field(j, "score", r.score);
    convert::Field(j, "enabled", r.enabled);
    convert::Field(j, "files", r.files);
    convert::Field(j, "labels", r.labels);
}

// Traced: "ID" fills id, 3.0 is accepted for the unsigned count because it is whole, integer 2
// fills the double score, and the unknown member is ignored.
TEST(Convert, FillsRecordsListsAndNestedRecords) {
    auto data = nlohmann::ordered_json::parse(R"([
        {"name": "kb", "ID": 7, "count": 3.0, "score": 2, "enabled": true,
         "files": [{"Name": "a.bin", "size": 10}], "labels": {"k": "v"}, "unknown": [1]},
        {"name": "partial", "id": null}
    ])");
    auto got = convert::Convert<std::vector<Record>>(data);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    ASSERT_EQ(got->size(), 2u);
    const Record& a = (*got)[0];
    EXPECT_EQ(a.name, "kb");
    EXPECT_EQ(a.id, 7);  // names match ignoring case
    EXPECT_EQ(a.count, 3u);
    EXPECT_EQ(a.score, 2.0);
    EXPECT_TRUE(a.enabled);
    ASSERT_EQ(a.files.size(), 1u);
    EXPECT_EQ(a.files[0].name, "a.bin");
    EXPECT_EQ(a.files[0].size, 10);
    EXPECT_EQ(a.labels.at("k"), "v");
    EXPECT_EQ((*got)[1].id, -1);  // null and missing members leave the field as it was

    // When an exact name and a case-folded name are both present, the exact match wins even though
    // it comes second.
    auto exact =
        convert::Convert<File>(nlohmann::ordered_json::parse(R"({"NAME": "folded", "name": "exact"})"));
    EXPECT_EQ(exact->name, "exact");
    // A null input converts to an empty list rather than an error.
    EXPECT_TRUE(convert::Convert<std::vector<Record>>(nullptr)->empty());
}

TEST(Convert, WrongKindsAreErrors) {
    // Kinds are strict: a string is not parsed as a number, fractional or out-of-range values fail
    // for int, a negative fails for unsigned, 1 is not a bool, true is not a number, and a list
    // field rejects an object or a list of strings; a bare string is not a record.
    const char* cases[] = {
        R"({"name": 5})",      R"({"id": "7"})",    R"({"id": 1.5})",  R"({"id": 3000000000})",
        R"({"count": -1})",    R"({"enabled": 1})", R"({"id": true})", R"({"files": {"name": "x"}})",
        R"({"files": ["x"]})", R"("text")",
    };
    for (const char* text : cases) {
        auto got = convert::Convert<Record>(nlohmann::ordered_json::parse(text));
        EXPECT_FALSE(got.Ok()) << text;
    }
    // The error names the JSON kind, the member name as looked up and the target type.
    auto got = convert::Convert<Record>(nlohmann::ordered_json::parse(R"({"name": 5})"));
    EXPECT_EQ(got.Err().Message(), "json: cannot unmarshal number into field \"name\" of type string");
}

}  // namespace

}  // namespace convert_test
