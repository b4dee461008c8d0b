// Tests of the start-up banner written to the formal log.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/common_params.h"
#include "common/svr_banner.h"
#include "common/svr_config.h"
#include "common/svr_version.h"

namespace banner_test {

namespace {

using zelmot::drovik::common_params;
using zelmot::drovik::format_banner_row;

// The banner texts as logged: what follows "[SVR] " on each console line.
std::vector<std::string> banner_of(const common_params& params) {
    // Only lines containing the "[SVR] " marker are kept, each cut just after its 6 characters, so
    // any log prefix before the marker is ignored.
    testing::internal::CaptureStdout();
    zelmot::drovik::print_svr_info(params);
    std::istringstream out(testing::internal::GetCapturedStdout());
    std::vector<std::string> texts;
    for (std::string line; std::getline(out, line);) {
        const auto at = line.find("[SVR] ");
        if (at != std::string::npos) texts.push_back(line.substr(at + 6));
    }
    return texts;
}

// Keys are padded to 22 columns before "= ": "ver" gets 19 spaces and the 21-character "load
// default_model_id" gets one. A key longer than 22 gets no space at all.
TEST(Banner, RowFormat) {
    EXPECT_EQ(format_banner_row("ver", "V1.5.0"), "ver                   = V1.5.0");
    EXPECT_EQ(format_banner_row("load default_model_id", "m1"), "load default_model_id = m1");
    EXPECT_EQ(format_banner_row("a_key_longer_than_22_cols", "x"), "a_key_longer_than_22_cols= x");
}

TEST(Banner, SettingsThenModelsThenDefaults) {
    auto& models = zelmot::drovik::get_model_cfg_registry();
    // The model registry is shared process state, so it is cleared before filling and again at the
    // end.
    models.clear();
    // The field order follows the banner rows checked below: id, model_create, model_owner,
    // cfg_path, prompt_template_type.
    models["m1"] = {"m1", "1", "me", "/r/m1.json", "qwen"};
    models["m2"] = {"m2", "2", "you", "/r/m2.json", "bge"};

    common_params params;
    params.svr_pid = 4242;
    params.work_folder = "/w/";
    params.log_folder = "/w/logs";
    params.log_level = "INFO";
    // The params leave default_model_id empty, so the command-line option supplies the value
    // shown.
    params.cmdline_params.default_model_id_arg = "m2";  // the file names none: the option decides

    const auto texts = banner_of(params);
    ASSERT_GE(texts.size(), 11u);
    // The test never sets ip, port, the dsp and res folders, device or backend, so these rows pin
    // the values common_params shows for them when left unset.
    const std::vector<std::string> head = {
        format_banner_row("ver", zelmot::drovik::get_version()),
        format_banner_row("build date", zelmot::drovik::get_build_date()),
        format_banner_row("build id", zelmot::drovik::get_build_commit_id()),
        format_banner_row("svr_pid", "4242"),
        format_banner_row("ip", "127.0.0.1"),
        format_banner_row("port", "8888"),
        format_banner_row("work_folder", "/w/"),
        format_banner_row("dsp_skel_folder", ""),
        format_banner_row("res_folder", ""),
        format_banner_row("log_level", "INFO"),
        format_banner_row("log_path", "/w/logs"),
        "loaded model list",
        "=======================",
    };
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + head.size()), head);

    // Two models give 2 x 6 lines, in the registry's own order.
    const size_t models_end = head.size() + 12;
    ASSERT_EQ(texts.size(), models_end + 3);
    for (size_t i = head.size(); i < models_end; i += 6) {
        // The test does not fix the registry's iteration order, so each block's model id is read
        // from the last two characters of its first row; both ids are two characters long.
        const std::string id = texts[i].substr(texts[i].size() - 2);
        const auto& cfg = models.at(id);
        EXPECT_EQ(texts[i], format_banner_row("model_id", id));
        EXPECT_EQ(texts[i + 1], format_banner_row("model_create", cfg.model_create));
        EXPECT_EQ(texts[i + 2], format_banner_row("model_owner", cfg.model_owner));
        EXPECT_EQ(texts[i + 3], format_banner_row("cfg_path", cfg.cfg_path));
        EXPECT_EQ(texts[i + 4], format_banner_row("prompt_template_type", cfg.prompt_template_type));
        EXPECT_EQ(texts[i + 5], "===========");
    }
    EXPECT_EQ(texts[models_end], format_banner_row("load default_model_id", "m2"));
    EXPECT_EQ(texts[models_end + 1], format_banner_row("device", "dsp"));
    EXPECT_EQ(texts[models_end + 2], format_banner_row("backend", "genie"));

    // Once params.default_model_id is set, it replaces the option value in the default-model row.
    params.default_model_id = "m1";  // the file's value wins
    EXPECT_EQ(banner_of(params)[models_end], format_banner_row("load default_model_id", "m1"));
    models.clear();
}

}  // namespace

}  // namespace banner_test
