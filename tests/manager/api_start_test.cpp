// Tests of the server start: the option checks, the model choice and the server command line, the start
// through the package script with its readiness wait, the foreground launcher, and the Android request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/application/api_server.h"
#include "support/api_service_fixture.h"
#include "support/child_process.h"
#include "support/fake_android_service.h"

namespace api_start_test {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;
using application::ApiStartOptions;

// Two models; `extra` goes into the root object as it is.
std::string twoModels(const std::string& defaultId, const std::string& extra = "") {
    // extra is spliced in right after the opening brace, so it must end with a comma, as in
    // R"("extra": 1, )".
    return R"({)" + extra + R"("prompt_template_list": [], "model_cfg_list": [
        {"model_id": "m1", "model_create": "1", "model_owner": "o", "cfg_path": "./m1.json",
         "prompt_template_type": "t"},
        {"model_id": "m2", "model_create": "1", "model_owner": "o", "cfg_path": "./m2.json",
         "prompt_template_type": "t"}],
      "http_cfg": [{"ip": "0.0.0.0"}, {"port": 8888}], "work_folder": "/w/", "dsp_skel_folder": "./",
      "res_folder": "./res/", "log_level": "INFO", "log_folder": "./logs/", "default_model_id": ")" +
           defaultId + R"(", "pyrrow_backend": {"genie_log_level": 1}})";
}

// Points the global config at a local one, so each case can set socType. TearDown restores the
// saved pointer for later tests.
class ApiStartOptionsCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = config::GlobalConf;
        config::GlobalConf = &conf_;
    }
    void TearDown() override { config::GlobalConf = saved_; }
    config::Conf conf_;
    config::Conf* saved_ = nullptr;
};

TEST_F(ApiStartOptionsCheck, FirstBrokenRuleWins) {
    struct Case {
        const char* name;
        std::function<void(ApiStartOptions&)> change;
        std::string soc;
        std::string err;  // empty: accepted
    };
    // The checks run in a fixed order, and the first failure's message is returned: timeout 0 is
    // reported even though the port is also 0. The port must be all digits from 1 to 65535. The
    // backend is case-sensitive, and binding options pass only on soc 9075. An api key that is
    // empty or only whitespace is refused.
    const Case cases[] = {
        {"defaults", [](ApiStartOptions&) {}, "", ""},
        {"timeout 0 before port 0", [](ApiStartOptions& o) { o.TimeOut = 0, o.Port = "0"; }, "",
         "tarnel start api timeout has to be greater than zero"},
        {"port 0", [](ApiStartOptions& o) { o.Port = "0"; }, "",
         "port must be a valid integer between 1 and 65535"},
        {"port 70000", [](ApiStartOptions& o) { o.Port = "70000"; }, "",
         "port must be a valid integer between 1 and 65535"},
        {"port text", [](ApiStartOptions& o) { o.Port = "80a"; }, "",
         "port must be a valid integer between 1 and 65535"},
        {"backend GENIE", [](ApiStartOptions& o) { o.Backend = "GENIE"; }, "",
         "backend should be genie or llamacpp"},
        {"qnn 250", [](ApiStartOptions& o) { o.QnnVer = "250"; }, "", "qnn_ver must be 236, 240 or 248"},
        {"binding on 8550", [](ApiStartOptions& o) { o.BindPyrrowNpuCoreIds = "0"; }, "8550",
         "npu id and npu core ids binding options only support qcs9075, current soc: 8550"},
        {"binding on 9075", [](ApiStartOptions& o) { o.BindFennicNpuId = "1"; }, "9075", ""},
        {"key a,,b",
         [](ApiStartOptions& o) {
             o.ApiKey = {"a", "", "b"};
         },
         "", "api_key must not contain empty values"},
        {"blank key", [](ApiStartOptions& o) { o.ApiKey = {" \t"}; }, "",
         "api_key must not contain empty values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        conf_.system.socType = c.soc;
        ApiStartOptions o;
        c.change(o);
        // Message() on success is empty, which matches the accepted cases' empty err.
        EXPECT_EQ(application::validateApiStartFlags(o).Message(), c.err);
    }
}

TEST_F(ApiStartOptionsCheck, FillsTheQnnVersionAndTrimsKeys) {
    // An empty qnn_ver is filled with 240, and keys are trimmed in place.
    ApiStartOptions o;
    o.QnnVer = "";
    o.ApiKey = {" a ", "b\t"};
    ASSERT_FALSE(application::validateApiStartFlags(o).Failed());
    EXPECT_EQ(o.QnnVer, "240");
    EXPECT_THAT(o.ApiKey, ElementsAre("a", "b"));
}

TEST(ApiStartArgs, DeviceBackendAndLlamacppArgumentsFollowTheModelFolder) {
    drovik_test::TempDir work;
    fs::create_directories(work / "res/models/plain");
    // The brackets and star prove that .gguf files are found by listing the folder rather than by
    // globbing its name.
    fs::create_directories(work / "res/models/gguf[1]*");  // a folder name a glob would misread
    std::ofstream(work / "res/models/gguf[1]*/w.Q4.gguf") << "x";
    const std::string defaults =
        R"({"extra_llamacpp_cmdlines":["-ngl","0","--no-mmproj-offload","-c","2048"]})";
    struct Case {
        const char* name;
        std::string model;
        std::function<void(ApiStartOptions&)> change;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"no gguf", "plain", [](ApiStartOptions&) {}, {"--device", "dsp", "--qnn_ver", "240"}},
        {"gguf",
         "gguf[1]*",
         [](ApiStartOptions&) {},
         {"--device", "cpu", "--backend", "llamacpp", "--qnn_ver", "240", "--llamacpp_extra_cmdlines",
          defaults}},
        {"gguf on dsp",
         "gguf[1]*",
         [](ApiStartOptions& o) { o.Device = "dsp"; },
         {"--device", "dsp", "--backend", "llamacpp", "--qnn_ver", "240"}},
        {"own llamacpp words",
         "plain",
         [](ApiStartOptions& o) { o.Llamacpp = " -c 4096  -t 4 <&>"; },
         {"--device", "dsp", "--qnn_ver", "240", "--llamacpp_extra_cmdlines",
          R"({"extra_llamacpp_cmdlines":["-c","4096","-t","4","\u003c\u0026\u003e"]})"}},
        {"every option, in order",
         "plain",
         [](ApiStartOptions& o) {
             o.ApiDebug = true, o.Backend = "genie", o.DbgOpt = "v", o.QnnVer = "248";
             o.BindFennicNpuId = "0", o.BindPyrrowNpuId = "1", o.BindFennicNpuCoreIds = "2";
             o.BindPyrrowNpuCoreIds = "3", o.ApiKey = {"k1", "k2"};
         },
         {"--enable_stdio2file",
          "--device",
          "dsp",
          "--backend",
          "genie",
          "--dbg_opt",
          "v",
          "--qnn_ver",
          "248",
          "--bind_fennic_npu_id",
          "0",
          "--bind_pyrrow_npu_id",
          "1",
          "--bind_fennic_npu_core_ids",
          "2",
          "--bind_pyrrow_npu_core_ids",
          "3",
          "--api_key",
          "k1",
          "--api_key",
          "k2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        application::LinuxStartConfig start;
        start.cfg.workFolder = work.path();
        start.cfg.defaultModelId = c.model;
        ApiStartOptions o;
        c.change(o);
        auto args = application::buildLinuxStartArgs(o, start);
        ASSERT_TRUE(args.Ok()) << args.Err().Message();
        EXPECT_THAT(*args, ElementsAreArray(c.want));
    }

    // With passDefault set, --default_model_id leads the list; no work folder is needed here
    // because the model has no folder to look in.
    application::LinuxStartConfig unnamed;
    unnamed.cfg.defaultModelId = "m1";
    unnamed.passDefault = true;
    EXPECT_THAT(*application::buildLinuxStartArgs(ApiStartOptions(), unnamed),
                ElementsAre("--default_model_id", "m1", "--device", "dsp", "--qnn_ver", "240"));
}

TEST(ApiStartModel, ChoosesAListedModelAndRewritesTheFileOnlyForOne) {
    drovik_test::api_service_fixture fx;
    const std::string path = fx.loc.ApiCfgPath(true);
    struct Case {
        const char* name;
        std::string file;
        std::string model;  // --model
        std::string err;    // empty: accepted
        std::string use = "";
        bool pass = false;
        bool rewritten = false;
    };
    // A default in the file is used without rewriting it. An empty default falls to the first
    // model, sets passDefault and leaves the file alone. A ghost model, from the file or from
    // --model, fails. --model m2 rewrites the file, dropping the unknown "extra" key. An empty
    // model list fails.
    const Case cases[] = {
        {"file names m2", twoModels("m2"), "", "", "m2"},
        {"file names none", twoModels(""), "", "", "m1", true},
        {"file names a ghost", twoModels("ghost"), "",
         "default_model_id \"ghost\" of api_cfg.json names no model"},
        {"--model ghost", twoModels("m1"), "ghost", "api model ghost not exists"},
        {"--model m2", twoModels("", R"("extra": 1, )"), "m2", "", "m2", false, true},
        {"no models", R"({"model_cfg_list": []})", "", "no model can be used, please pull model first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx.write_cfg(true, c.file);
        ::chmod(path.c_str(), 0640);
        ApiStartOptions o;
        o.ApiModel = c.model;
        auto start = application::loadLinuxApiConfig(fx.loc, o);
        std::string after = drovik_test::readAll(path);
        if (!c.err.empty()) {
            EXPECT_THAT(start.Err().Message(), StartsWith(c.err));
            EXPECT_EQ(after, c.file);
            continue;
        }
        ASSERT_TRUE(start.Ok()) << start.Err().Message();
        EXPECT_EQ(start->cfg.defaultModelId, c.use);
        EXPECT_EQ(start->passDefault, c.pass);
        if (!c.rewritten) {
            EXPECT_EQ(after, c.file);
            continue;
        }
        auto written = nlohmann::json::parse(after);
        EXPECT_EQ(written["default_model_id"], c.use);
        EXPECT_FALSE(written.contains("extra"));
        struct stat st {};
        ::stat(path.c_str(), &st);
        // Masking with 07777 compares permission bits only.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

class LinuxStart : public ::testing::Test {
  protected:
    void SetUp() override {
        fx_.conf.system.quorviType = "linux";
        // Nothing listens on the probe port, so the readiness wait can never succeed.
        fx_.conf.api.linuxServerPort = std::to_string(drovik_test::free_loopback_port());
        fx_.write_cfg(true, twoModels("m1"));
    }
    drovik_test::api_service_fixture fx_;
};

TEST_F(LinuxStart, AScriptThatStartsNothingTimesOutAfterItsProbesAndNeverShowsTheKey) {
    // The script records its arguments in script_args beside itself and starts nothing.
    fx_.write_script(fx_.loc.Script(), "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/script_args\"\n");
    ApiStartOptions o;
    o.ApiKey = {"s3cret"};
    auto r = fx_.call([&](application::APIService& api) { api.Start(o); });
    EXPECT_EQ(r.code, 1);
    // The key is shown masked, followed by 50 progress lines. Here lines and pauses are equal in
    // number, unlike the stop's 51 lines and 52 pauses.
    EXPECT_EQ(r.out, "Use model: m1\nProcessor: dsp\nargs : [--device dsp --qnn_ver 240 --api_key ******]\n" +
                         drovik_test::repeated("Api server starting...\n", 50));
    EXPECT_EQ(
        r.err,
        "✗ Error: failed to start Linux API service\n└─ Caused by: failed to start api server: timed out "
        "waiting for service to be ready\n");
    EXPECT_EQ(fx_.pauses(), std::vector<long>(50, 2000));
    // The server itself gets the key; the user and the log never see it.
    EXPECT_EQ(drovik_test::readAll(fx_.loc.linuxDir + "script_args"),
              "start\n--device\ndsp\n--qnn_ver\n240\n--api_key\ns3cret\n");
    EXPECT_THAT(drovik_test::readAll(fx_.log_file()), HasSubstr("linux API start args"));
    EXPECT_THAT(drovik_test::readAll(fx_.log_file()), Not(HasSubstr("s3cret")));
}

TEST_F(LinuxStart, ForegroundRunsTheLauncherInThePackageFolderUntilItEnds) {
    struct Case {
        int exit;
        int code;
        std::string err;
    };
    for (const Case& c : {Case{0, 0, ""}, Case{3, 1, "└─ Caused by: exit status 3\n"}}) {
        // The launcher echoes its working folder, its arguments and the two library paths, then
        // exits with the case's status.
        fx_.write_script(
            fx_.loc.linuxDir + "api",
            "echo \"$PWD|$*|$LD_LIBRARY_PATH|$ADSP_LIBRARY_PATH\"\nexit " + std::to_string(c.exit) + "\n");
        ApiStartOptions o;
        o.ShowLog = true;
        auto r = fx_.call([&](application::APIService& api) { api.Start(o); });
        EXPECT_EQ(r.code, c.code);
        EXPECT_THAT(r.out,
                    EndsWith("args : [--device dsp --qnn_ver 240]\n" +
                             fs::path(fx_.loc.linuxDir).parent_path().string() +
                             "|--device dsp --qnn_ver 240 --config ./api_cfg.json|./lib|./lib/skel\n"));
        EXPECT_THAT(r.err, EndsWith(c.err));
    }
}

class AndroidStart : public ::testing::Test {
  protected:
    void SetUp() override {
        fx_.conf.system.quorviType = "android";
        fx_.conf.system.socType = "9075";
        // Soc 9075 lets the binding option in the start test pass validation.
        fx_.conf.api.port = std::to_string(android_.port());
    }
    drovik_test::api_service_fixture fx_;
    drovik_test::fake_android_service android_;
};

TEST_F(AndroidStart, PostsTheSettingsAndWritesTheChosenModelAndPort) {
    fx_.write_cfg(false, twoModels("m1"));
    ApiStartOptions o;
    o.ApiModel = "m2", o.Port = "9000", o.ApiDebug = true, o.TimeOut = 5000;
    o.BindFennicNpuId = "0", o.ApiKey = {"k1", "k2"};
    auto r = fx_.call([&](application::APIService& api) { api.Start(o); });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, EndsWith("Use model: m2\nProcessor: dsp\nAPI server start successfully.\n"));
    auto reqs = android_.requests();
    // Exactly two requests go out: a status check, then the start on /vendar/server/main.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/vendar/server/status");
    EXPECT_EQ(reqs[1].path, "/vendar/server/main");
    EXPECT_EQ(reqs[1].content_type, "application/json");
    // The port travels as the text "9000" and the timeout as a number. Only the binding options
    // that were set appear, and the keys form a list.
    EXPECT_EQ(
        reqs[1].body,
        R"({"configPath":"/sdcard/oaiapisvr/api_cfg.json","defaultModelId":"m2","enableStdio2file":true,)"
        R"("device":"dsp","backend":"","timeout":5000,"httpCfgPort":"9000","llamacppExtraCmdlines":"",)"
        R"("qnn_ver":"240","bind_fennic_npu_id":"0","api_key":["k1","k2"]})");
    auto written = nlohmann::json::parse(drovik_test::readAll(fx_.loc.ApiCfgPath(false)));
    EXPECT_EQ(written["default_model_id"], "m2");
    // The written file takes the chosen model and the new port, with the port stored as a number.
    EXPECT_EQ(written["http_cfg"], nlohmann::json::parse(R"([{"ip": "0.0.0.0"}, {"port": 9000}])"));
    EXPECT_THAT(drovik_test::readAll(fx_.log_file()), Not(HasSubstr("k1")));
}

TEST_F(AndroidStart, RefusalsAndFailedReplies) {
    struct Case {
        const char* name;
        std::string file;
        std::string status;
        std::string start;
        std::string err;
        size_t requests;
    };
    const std::string idle = R"({"code": 200, "data": 0})";
    const std::string ok = R"({"code": 200, "data": null})";
    // A ghost default or a running server stops after the status request alone. A start reply of
    // 201 counts as a refusal, and its message and data are echoed.
    const Case cases[] = {
        {"unknown default model", twoModels("ghost"), idle, ok,
         "└─ Caused by: default_model_id \"ghost\" of api_cfg.json names no model", 1},
        {"already running", twoModels("m1"), R"({"code": 200, "data": 1})", ok,
         "✗ Error: api service is already running\n", 1},
        {"start refused with 201", twoModels("m1"), idle,
         R"({"code": 201, "message": "created", "data": [1]})",
         "└─ Caused by: api server returned error status 201, msg: created, data: [1]\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx_.write_cfg(false, c.file);
        android_.set_status(c.status);
        android_.set_start(c.start);
        // The fake keeps every request from earlier cases, so each case counts only the
        // difference.
        size_t before = android_.requests().size();
        auto r = fx_.call([](application::APIService& api) { api.Start(ApiStartOptions()); });
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.err, HasSubstr(c.err));
        EXPECT_EQ(android_.requests().size() - before, c.requests);
    }
}

}  // namespace api_start_test
