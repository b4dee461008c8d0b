// Where the inference server's files lie on the device, and the pause of the manager's wait loops.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace application {

// The server's fixed folders; tests point them at temporary ones.
struct ApiLocations {
    std::string linuxDir = "/opt/quorvi/app/zyn-openai-api/";      // the package on Linux
    std::string androidDir = "/sdcard/oaiapisvr/";                 // the server's files on Android
    std::string resourceDir = "/opt/quorvi/vmx/tarnel/resource/";  // what `install api` copies on Android

    // api_cfg.json of Linux (`linux`) or Android.
    std::string ApiCfgPath(bool linux) const { return (linux ? linuxDir : androidDir) + "api_cfg.json"; }
    // The package script that starts and stops the Linux server.
    std::string Script() const { return linuxDir + "zyn-openai-api.sh"; }
};

// Waits between two probes of a wait loop; tests pass one that returns at once.
using Pause = std::function<void(std::chrono::milliseconds)>;

// The real pause: sleeps for `d`.
void SleepPause(std::chrono::milliseconds d);

}  // namespace application
