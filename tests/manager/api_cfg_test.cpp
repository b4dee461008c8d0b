// Tests of the manager's record of api_cfg.json (what a rewrite keeps, drops and refuses, how it is
// written, the reader's exits) and of the private download folder.
#include "internal/application/api_cfg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/application/package_install.h"
#include "internal/config/config.h"
#include "support/forked_call.h"
#include "support/temp_dir.h"

namespace api_cfg_test {

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;
using application::AipCfg;

// Returns the permission bits, including setuid, setgid and sticky, by masking st_mode with 07777.
// If stat fails, st stays zero-filled and the result is 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A decode then encode round trip keeps only the known fields, in a fixed order. It drops unknown
// keys at the top level, in model entries, in http_cfg entries and in pyrrow_backend. Missing
// model fields are filled with empty strings, and genie_log_level with 0.
TEST(ApiCfgRecord, RewriteKeepsTheRecordDropsUnknownKeysAndSortsTemplates) {
    const std::string in = R"({
  "extra_top": 1,
  "prompt_template_list": [{"qwen": {"user": "<u>{}&", "system": "s", "nested": {"b": 1, "a": 2}}}],
  "model_cfg_list": [{"model_id": "m1", "cfg_path": "./m1.json", "extra": true}],
  "http_cfg": [{"ip": "0.0.0.0", "extra": 1}, {"port": 9000}],
  "work_folder": "/w/", "dsp_skel_folder": "./", "res_folder": "./res/", "log_level": "INFO",
  "log_folder": "./logs/", "default_model_id": "m1", "pyrrow_backend": {"other": 3}
})";
    auto cfg = application::DecodeApiCfg(in);
    ASSERT_TRUE(cfg.Ok()) << cfg.Err().Message();
    // Template objects come out with their keys sorted, so b,a becomes a,b and user,system becomes
    // system,user. Their strings are not HTML-escaped, so "<u>{}&" stays as it is. The output is
    // indented by two spaces and ends with a newline.
    EXPECT_EQ(application::EncodeApiCfg(*cfg), R"({
  "prompt_template_list": [
    {
      "qwen": {
        "nested": {
          "a": 2,
          "b": 1
        },
        "system": "s",
        "user": "<u>{}&"
      }
    }
  ],
  "model_cfg_list": [
    {
      "model_id": "m1",
      "model_create": "",
      "model_owner": "",
      "cfg_path": "./m1.json",
      "prompt_template_type": ""
    }
  ],
  "http_cfg": [
    {
      "ip": "0.0.0.0"
    },
    {
      "port": 9000
    }
  ],
  "work_folder": "/w/",
  "dsp_skel_folder": "./",
  "res_folder": "./res/",
  "log_level": "INFO",
  "log_folder": "./logs/",
  "default_model_id": "m1",
  "pyrrow_backend": {
    "genie_log_level": 0
  }
}
)");
}

TEST(ApiCfgRecord, AbsentListsStayAbsentAndWrongKindsAreRefused) {
    // An empty object decodes successfully. The three lists then encode as null rather than as
    // empty arrays.
    auto empty = application::DecodeApiCfg("{}");
    ASSERT_TRUE(empty.Ok());
    EXPECT_THAT(
        application::EncodeApiCfg(*empty),
        StartsWith(
            "{\n  \"prompt_template_list\": null,\n  \"model_cfg_list\": null,\n  \"http_cfg\": null,"));

    // Each input is paired with a text its error message must contain. The cases are a string
    // port, a port too large for an integer, a fractional log level, a numeric model_id, a
    // template entry that is not an object, a top-level array and truncated JSON.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"http_cfg": [{"port": "8888"}]})", "port"},
        {R"({"http_cfg": [{"port": 99999999999999999999}]})", "port"},
        {R"({"pyrrow_backend": {"genie_log_level": 1.5}})", "genie_log_level"},
        {R"({"model_cfg_list": [{"model_id": 7}]})", "model_id"},
        {R"({"prompt_template_list": ["qwen"]})", "prompt_template_list"},
        {R"([1, 2])", "object"},
        {R"({"work_folder": )", "parse error"},
    };
    for (const auto& [text, names] : refused) {
        auto cfg = application::DecodeApiCfg(text);
        EXPECT_FALSE(cfg.Ok()) << text;
        EXPECT_THAT(cfg.Err().Message(), HasSubstr(names)) << text;
    }
}

TEST(ApiCfgRecord, WriteReplacesTheFileWholeAndKeepsItsMode) {
    drovik_test::TempDir dir;
    const std::string path = dir / "api_cfg.json";
    // The file starts as "{}" with mode 0640, so the test can see whether the rewrite keeps that
    // mode.
    std::ofstream(path) << "{}";
    ::chmod(path.c_str(), 0640);
    struct stat before {};
    ::stat(path.c_str(), &before);

    AipCfg cfg;
    cfg.defaultModelId = "m1";
    ASSERT_FALSE(application::writeConfigJSON(path, cfg).Failed());
    struct stat after {};
    ::stat(path.c_str(), &after);
    // A new inode: readers holding the old file never see a half-written one.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_THAT(drovik_test::readAll(path), HasSubstr("\"default_model_id\": \"m1\""));
    // Exactly one directory entry remains, so the write leaves no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    const std::string fresh = dir / "new.json";
    ASSERT_FALSE(application::writeConfigJSON(fresh, cfg).Failed());
    // A file that did not exist before is created with mode 0644.
    EXPECT_EQ(modeOf(fresh), 0644u);
}

// On failure ParseApiCfg prints its messages to stderr and ends the process with code 1. On
// android, a missing file adds a hint to install the api.
TEST(ApiCfgRecord, ParseApiCfgEndsTheCommandWithTheReadersMessages) {
    drovik_test::TempDir dir;
    application::ApiLocations loc{dir.path() + "/linux/", dir.path() + "/android/", ""};
    fs::create_directories(loc.linuxDir);
    struct Case {
        std::string platform;
        std::string content;  // empty: no file
        std::string err;
    };
    const Case cases[] = {
        {"linux", "", "Error: failed to read model list file\n"},
        {"android", "",
         "Error: failed to read model list file, maybe you should run 'tarnel install api' before\n"},
        {"linux", R"({"http_cfg": [{"port": "8888"}]})",
         "Error: failed to unmarshal json\nError: failed to unmarshal json: json: cannot unmarshal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platform + " " + c.content);
        // Removing the file first lets each case start fresh. An empty content then means the file
        // is absent.
        fs::remove(loc.ApiCfgPath(true));
        if (!c.content.empty()) std::ofstream(loc.ApiCfgPath(true)) << c.content;
        config::Conf conf;
        conf.system.quorviType = c.platform;
        // The call runs in a forked child, so the exit ends only the child. GlobalConf is assigned
        // inside the child and never changes the parent's state.
        auto r = drovik_test::forked_call([&] {
            config::GlobalConf = &conf;
            application::ParseApiCfg(loc);
        });
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.err, StartsWith(c.err));
    }
}

// The file is named after the last path segment of the URL, with the query and fragment stripped.
// The scheme is matched without regard to case. The folder is created with mode 0700.
TEST(PrivateDownload, NamesTheFileAfterThePathInAFolderOnlyThisUserEnters) {
    const std::pair<const char*, const char*> named[] = {
        {"http://cms/files/pkg.tar.gz?sig=a/b", "pkg.tar.gz"},
        {"HTTPS://cms/a/b/c.zip#frag", "c.zip"},
    };
    for (const auto& [url, name] : named) {
        std::string dir;
        {
            auto d = application::NewPrivateDownload(url);
            ASSERT_TRUE(d.Ok()) << url << ": " << d.Err().Message();
            dir = d->Dir();
            EXPECT_EQ(d->Path(), dir + "/" + name);
            EXPECT_EQ(modeOf(dir), 0700u);
        }
        EXPECT_FALSE(fs::exists(dir)) << "the folder goes with the object";
    }
    // Each of these URLs is refused. They have no final name, a final name of ".." or ".", a
    // scheme other than http or https, or no scheme at all.
    for (const char* url : {"http://cms/", "http://cms", "http://cms/a/..", "http://cms/.?x=1",
                            "file:///etc/passwd", "ftp://cms/pkg.tar.gz", "cms/pkg.tar.gz"}) {
        EXPECT_FALSE(application::NewPrivateDownload(url).Ok()) << url;
    }
}

}  // namespace api_cfg_test
