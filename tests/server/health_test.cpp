// Tests of the health report: members in order, status names, the indented reply.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "common/common_params.h"
#include "common/svr_version.h"
#include "pyrrow.h"
#include "support/health_keys.h"
#include "svr/svr_context.h"
#include "svr/svr_health.h"
#include "svr/svr_status.h"

namespace zelmot::drovik::health_test {
namespace {

// Builds the report directly, without a server, and checks each of its fifteen members against the
// defaults a plain common_params gives plus three HTTP threads.
TEST(HealthReport, FifteenMembersInOrderWithDefaults) {
    common_params params;
    params.http_threads = 3;  // as start-up leaves it before the server exists
    const auto report = build_health_report(params, SVR_STATUS_START_SUCCESS);
    std::vector<std::string> keys;
    for (const auto& item : report.items()) keys.push_back(item.key());
    // Keys are compared as an ordered list, so moving or renaming any member of the report fails
    // here, not only adding or dropping one.
    EXPECT_EQ(keys, drovik_test::kHealthKeys);
    EXPECT_EQ(report["status"], "ok");
    EXPECT_EQ(report["pyrrow_api_version"], zelmot::pyrrow::get_library_version());
    EXPECT_EQ(report["pyrrow_abi_version"], "0x3");
    EXPECT_EQ(report["fennic_abi_version"], "not support.");
    EXPECT_EQ(report["drovik_api_version"], "V1.5.0");
    EXPECT_EQ(report["drovik_abi_version"], "0x1000000");
    EXPECT_EQ(report["drovik_build_date"], get_build_date());
    EXPECT_EQ(report["drovik_build_id"], get_build_commit_id());
    EXPECT_EQ(report["svr_status"], "SVR_STATUS_START_SUCCESS");
    EXPECT_EQ(report["svr_current_backend"], "genie");
    EXPECT_EQ(report["svr_current_device"], "dsp");
    EXPECT_EQ(report["svr_thread_pool_size"], 1);
    EXPECT_EQ(report["svr_http_thread_pool_size"], 3);
    EXPECT_EQ(report["svr_slot_num"], 1);
}

// Non-default backend, device and thread count must reach the report, which shows it takes them
// from the params passed in rather than fixed values.
TEST(HealthReport, ParametersAreReadOnEveryRequest) {
    common_params params;
    params.cmdline_params.backend = "other";
    params.cmdline_params.device = "cpu";
    params.http_threads = 7;
    const auto report = build_health_report(params, SVR_STATUS_START_WAIT);
    EXPECT_EQ(report["svr_current_backend"], "other");
    EXPECT_EQ(report["svr_current_device"], "cpu");
    EXPECT_EQ(report["svr_http_thread_pool_size"], 7);
    EXPECT_EQ(report["svr_status"], "SVR_STATUS_START_WAIT");
}

TEST(HealthReport, StatusNames) {
    EXPECT_EQ(svr_status_name(-1), "SVR_STATUS_FATAL_FAILURE");
    EXPECT_EQ(svr_status_name(0), "SVR_STATUS_DEFAULT");
    EXPECT_EQ(svr_status_name(1), "SVR_STATUS_START_WAIT");
    EXPECT_EQ(svr_status_name(2), "SVR_STATUS_START_SUCCESS");
    // Any value outside -1..2 is named by its number, negative ones included, so an unexpected
    // status still shows in the report.
    EXPECT_EQ(svr_status_name(3), "UNKNOWN(3)");
    EXPECT_EQ(svr_status_name(-7), "UNKNOWN(-7)");
}

TEST(HealthHandler, IndentedByFourSpacesStableAndFollowingTheStatusWord) {
    common_params params;
    params.http_threads = 3;
    const httplib::Request req;
    server_context ctx;  // unused by the handler, but part of every route's signature
    // The handler takes the status word from this process-wide setting, not from an argument, so
    // it must be set before each call.
    zelmot::vendarapi::set_svr_status(SVR_STATUS_START_SUCCESS);
    httplib::Response first, second;
    handle_health_status(ctx, params, req, first);
    handle_health_status(ctx, params, req, second);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.get_header_value("Content-Type"), "application/json; charset=utf-8");
    // rfind at position 0 checks a prefix: the object opens with a newline and each member is
    // indented by four spaces.
    EXPECT_EQ(first.body.rfind("{\n    \"status\": \"ok\",\n    \"pyrrow_api_version\": \"", 0), 0u)
        << first.body;
    // The last member ends the object with no trailing comma, directly before the closing brace.
    EXPECT_NE(first.body.find("\n    \"svr_slot_num\": 1\n}"), std::string::npos) << first.body;
    // Two calls with the same inputs must give byte-identical bodies, so nothing in the reply may
    // change from one request to the next.
    EXPECT_EQ(first.body, second.body);

    zelmot::vendarapi::set_svr_status(SVR_STATUS_DEFAULT);
    httplib::Response third;
    handle_health_status(ctx, params, req, third);
    EXPECT_NE(third.body.find("\"svr_status\": \"SVR_STATUS_DEFAULT\""), std::string::npos);

    // Changing the params after earlier calls must still show, proving the handler reads them on
    // each request.
    params.cmdline_params.device = "gpu";
    httplib::Response fourth;
    handle_health_status(ctx, params, req, fourth);
    EXPECT_NE(fourth.body.find("\"svr_current_device\": \"gpu\""), std::string::npos) << fourth.body;
}

}  // namespace
}  // namespace zelmot::drovik::health_test
