// Tests of the reply helpers: error kinds and objects, error replies, stream events, completion ids.
#include <gtest/gtest.h>
#include <httplib.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/svr_response.h"

namespace zelmot::drovik::response_test {
namespace {

using json = nlohmann::ordered_json;

// Kinds 0 to 8 each map to a type and a status. Any other value, such as 9, -1 or 1000, gives an
// empty type and 500. Only the authentication kind carries a code.
TEST(ErrorKind, TypeStatusAndCodeOfEveryKind) {
    struct row {
        int kind;
        const char* type;
        int status;
        json code;
    };
    const std::vector<row> rows = {
        {0, "invalid_request_error", 400, nullptr},
        {1, "authentication_error", 401, "invalid_api_key"},
        {2, "server_error", 500, nullptr},
        {3, "not_found_error", 404, nullptr},
        {4, "permission_error", 403, nullptr},
        {5, "unavailable_error", 503, nullptr},
        {6, "not_supported_error", 405, nullptr},
        {7, "too_many_requests", 429, nullptr},
        {8, "conflict_error", 409, nullptr},
        {9, "", 500, nullptr},
        {-1, "", 500, nullptr},
        {1000, "", 500, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.kind);
        const auto kind = static_cast<reply_error_kind>(r.kind);
        EXPECT_EQ(http_status_of_error_kind(kind), r.status);
        const json obj = build_error_object("m", kind, "");
        EXPECT_EQ(obj["error"]["type"], r.type);
        EXPECT_EQ(obj["error"]["code"], r.code);
        // The status is also stored as a top-level member beside "error", and send_error_object
        // reads it from there.
        EXPECT_EQ(obj[HTTP_STATUS_MEMBER], r.status);
    }
}

// ordered_json keeps insertion order, so the dump fixes message, type, code and param, followed by
// the status member. An empty param becomes null and a non-empty one stays a string.
TEST(ErrorObject, MembersInOrderAndParamNullWhenEmpty) {
    EXPECT_EQ(
        build_error_object("bad", ERROR_KIND_INVALID_REQUEST, "").dump(),
        R"({"error":{"message":"bad","type":"invalid_request_error","code":null,"param":null},"_http_status":400})");
    EXPECT_EQ(build_error_object("bad", ERROR_KIND_INVALID_REQUEST, "model")["error"]["param"], "model");
}

// The body is the error object without its status member, and the status comes from the kind. The
// existing Content-Type is replaced rather than added to.
TEST(SendErrorReply, BodyWithoutStatusMemberReplacingContentType) {
    httplib::Response res;
    res.set_header("Content-Type", "text/plain");
    send_error_reply(res, "no key", ERROR_KIND_AUTHENTICATION, "");
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(
        res.body,
        R"({"error":{"message":"no key","type":"authentication_error","code":"invalid_api_key","param":null}})");
    EXPECT_EQ(res.get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json; charset=utf-8");
}

TEST(SendErrorReply, InvalidUtf8IsReplacedAndNonAsciiKept) {
    httplib::Response res;
    send_error_reply(res, std::string("caf\xC3\xA9 \xFF end"), ERROR_KIND_SERVER, "");
    EXPECT_EQ(res.status, 500);
    EXPECT_NE(res.body.find("caf\xC3\xA9 \xEF\xBF\xBD end"), std::string::npos) << res.body;
}

// The status member goes into res.status and is dropped from the body. An object without it is
// sent unchanged with status 500.
TEST(SendErrorObject, StatusTakenFromObjectOr500WhenMissing) {
    httplib::Response res;
    send_error_object(res, build_error_object("busy", ERROR_KIND_TOO_MANY_REQUESTS, ""));
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body.find(HTTP_STATUS_MEMBER), std::string::npos);

    httplib::Response res2;
    send_error_object(res2, json{{"error", {{"message", "x"}}}});
    EXPECT_EQ(res2.status, 500);
    EXPECT_EQ(res2.body, R"({"error":{"message":"x"}})");
}

// For both sink results the event is a single write of the name, a colon, the compact JSON with
// non-ASCII kept raw, and a blank line. The function returns the sink's result.
TEST(WriteStreamEvent, OneWriteOfEventJsonAndBlankLineReturningSinkResult) {
    for (const bool accepted : {true, false}) {
        httplib::DataSink sink;
        std::vector<std::string> writes;
        sink.write = [&](const char* d, size_t n) {
            writes.emplace_back(d, n);
            return accepted;
        };
        EXPECT_EQ(write_stream_event(sink, "error", json{{"a", 1}, {"b", "\xE2\x82\xAC"}}), accepted);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0], "error: {\"a\":1,\"b\":\"\xE2\x82\xAC\"}\n\n");
    }
}

// True for the 62 characters 0-9, A-Z and a-z.
bool in_alphabet(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// An id is "chatcmpl-" (9 characters) plus 32 alphabet characters, 41 in all. 2000 ids draw 64000
// characters, so every one of the 62 is expected to appear.
TEST(CompletionId, FormIsKeptAndEveryCharacterOfTheAlphabetIsDrawn) {
    std::set<std::string> ids;
    std::set<char> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = make_completion_id();
        ASSERT_EQ(id.size(), 41u);
        ASSERT_EQ(id.rfind("chatcmpl-", 0), 0u);
        for (char c : id.substr(9)) {
            ASSERT_TRUE(in_alphabet(c)) << id;
            seen.insert(c);
        }
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 2000u);
    EXPECT_EQ(seen.size(), 62u);  // a broken index mapping would leave characters out
    EXPECT_EQ(random_alnum_string().size(), 32u);
}

// Eight threads draw 500 ids each into their own vectors, so the test itself shares no writes. All
// 4000 ids must be distinct.
TEST(CompletionId, ThreadsDrawDistinctIds) {
    constexpr int kThreads = 8, kPerThread = 500;
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(make_completion_id());
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& v : drawn) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
}

// Any JSON number counts, including negatives, floats and the largest unsigned 64-bit value, and
// an empty array is true. A string element, a nested array, or any non-array, even a numeric
// string, gives false.
TEST(IsNumberArray, Cases) {
    EXPECT_TRUE(is_number_array(json::array()));
    EXPECT_TRUE(is_number_array(json::parse("[1, -2, 3.5, 18446744073709551615]")));
    EXPECT_FALSE(is_number_array(json::parse("[1, \"2\"]")));
    EXPECT_FALSE(is_number_array(json::parse("[1, [2]]")));
    EXPECT_FALSE(is_number_array(json("12")));
    EXPECT_FALSE(is_number_array(json::object()));
    EXPECT_FALSE(is_number_array(json(5)));
}

}  // namespace
}  // namespace zelmot::drovik::response_test
