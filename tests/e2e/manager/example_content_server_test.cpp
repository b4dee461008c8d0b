// The README's manager walk against the built tarnel: the example content server's replies
// (examples/content_server/) give a ModelScope token that deciphers with the built-in key and a model
// that pulls, so the walk's files stay what tarnel reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_package_server.h"
#include "support/paths.h"
#include "support/stub_modelscope.h"
#include "support/tarnel_sandbox.h"

namespace example_content_server_test {

using drovik_test::fake_package_server;
using ::testing::HasSubstr;

const std::string kCfg = "/opt/quorvi/app/zyn-openai-api/api_cfg.json";
const std::string kConfig = "/opt/quorvi/vmx/tarnel/configs/system.yaml";

TEST(ExampleContentServer, TheWalkStoresTheTokenAndPullsWithIt) {
    if (!tarnel_test::sandbox::usable()) GTEST_SKIP() << "needs root and unshare";
    if (!tarnel_test::stub_modelscope_usable()) GTEST_SKIP() << "needs Debian's python3";
    tarnel_test::sandbox box;
    tarnel_test::install_stub_modelscope(box);
    fake_package_server cms;
    // The route names the example's file, as the walk's plain file server serves it.
    const std::string examples = drovik_test::source_dir() + "/examples/content_server";
    for (const char* route : {fake_package_server::kModelList, fake_package_server::kModelInfo,
                              fake_package_server::kTemplates, fake_package_server::kToken})
        cms.reply(route, drovik_test::readAll(examples + route));
    box.write_config("log:\n    filePath: /opt/quorvi/vmx/tarnel/logs/tarnel.log\nragCms:\n    address: " +
                     cms.url() + "\nsystem:\n    quorviType: linux\n");
    box.write_file(kCfg,
                   drovik_test::readAll(drovik_test::source_dir() + "/platform/server_package/api_cfg.json"));

    tarnel_test::run_options opts;
    opts.env = tarnel_test::stub_modelscope_env();
    opts.deadline = std::chrono::seconds(120);
    auto token = box.run({"token", "modelscope"}, opts);
    ASSERT_EQ(token.code, 0) << token.err;
    EXPECT_THAT(drovik_test::readAll(box.host_path(kConfig)), HasSubstr("modelScopeAccessTokenEnc: "));

    auto pull = box.run({"pull", "api", "zelmot/Qwen2.5-0.5B-8550"}, opts);
    ASSERT_EQ(pull.code, 0) << pull.err;
    EXPECT_THAT(drovik_test::readAll(box.host_path(tarnel_test::kStubCalls)),
                HasSubstr(R"("token": "standin-modelscope-token")"));
    auto cfg = nlohmann::json::parse(drovik_test::readAll(box.host_path(kCfg)));
    EXPECT_THAT(cfg["model_cfg_list"].dump(), HasSubstr(R"("model_id":"Qwen2.5-0.5B-8550")"));
}

}  // namespace example_content_server_test
