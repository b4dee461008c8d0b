// Test helper: an APIService pointed at temporary Linux, Android and resource folders, with a pause that
// records instead of sleeping, a system.yaml record of its own and a log file, run in a forked child.
//
//   drovik_test::api_service_fixture fx;
//   fx.conf.system.quorviType = "linux";
//   fx.write_cfg(true, R"({"model_cfg_list": [...]})");
//   auto r = fx.call([](application::APIService& api) { api.Status(); });
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/application/api_service.h"
#include "internal/config/config.h"
#include "pkg/logger/logger.h"
#include "support/forked_call.h"
#include "support/temp_dir.h"

namespace drovik_test {

struct api_service_fixture {
    api_service_fixture() {
        loc.linuxDir = dir.path() + "/linux/";
        loc.androidDir = dir.path() + "/android/";
        loc.resourceDir = dir.path() + "/resource/";
        std::filesystem::create_directories(loc.linuxDir);
        conf.api.host = "127.0.0.1";
        conf.system.socType = "8550";
    }

    // Writes api_cfg.json of Linux (`linux`) or Android.
    void write_cfg(bool linux, const std::string& text) {
        std::filesystem::create_directories(linux ? loc.linuxDir : loc.androidDir);
        std::ofstream(loc.ApiCfgPath(linux)) << text;
    }

    // Writes an executable shell script.
    static void write_script(const std::string& path, const std::string& body) {
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
    }

    // Runs `body` on an APIService in a forked child with this fixture's configuration and log.
    forked_result call(const std::function<void(application::APIService&)>& body) {
        const std::string pauses = pause_file();
        return forked_call([&] {
            config::GlobalConf = &conf;
            logger::Init({log_file()});
            application::APIService api(loc, [pauses](std::chrono::milliseconds d) {
                struct stat out {};
                ::fstat(STDOUT_FILENO, &out);  // what stdout has written, not what it buffers
                std::ofstream(pauses, std::ios::app) << d.count() << " " << out.st_size << "\n";
            });
            body(api);
        });
    }

    // The pauses the last calls asked for, in milliseconds.
    std::vector<long> pauses() const { return pause_column(0); }
    // How many bytes had reached stdout at each pause.
    std::vector<long> printed_at_pauses() const { return pause_column(1); }

    std::string log_file() const { return dir / "tarnel.log"; }
    std::string pause_file() const { return dir / "pauses"; }

    std::vector<long> pause_column(int column) const {
        std::vector<long> out;
        std::ifstream in(pause_file());
        for (long ms, printed; in >> ms >> printed;) out.push_back(column == 0 ? ms : printed);
        return out;
    }

    TempDir dir;
    application::ApiLocations loc;
    config::Conf conf;
};

// `line` repeated `n` times.
inline std::string repeated(const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
}

}  // namespace drovik_test
