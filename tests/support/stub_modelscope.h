// Test helper: ModelScope downloads inside a tarnel sandbox. The sandbox's zyn-python3 runs the manager's
// own download script under Debian's python3 with the stub client of tests/manager/fixtures/modelscope_stub,
// which writes model.bin (its text the model id) into the save folder, or in mode "fail" writes part.bin
// and fails. Each download is recorded as a JSON line in kStubCalls.
//
//   if (!tarnel_test::stub_modelscope_usable()) GTEST_SKIP() << "needs Debian's python3";
//   tarnel_test::install_stub_modelscope(box);
//   tarnel_test::run_options opts;
//   opts.env = tarnel_test::stub_modelscope_env("fail");
//   box.run({"pull", "api", "zelmot/tiny"}, opts);
#pragma once

#include <unistd.h>

#include <map>
#include <string>

#include "support/paths.h"
#include "support/tarnel_sandbox.h"

namespace tarnel_test {

// Where the stub records its calls, as tarnel sees it.
inline constexpr const char* kStubCalls = "/opt/quorvi/stub_modelscope_calls.log";

// True when Debian's python3 is there to run the download script.
inline bool stub_modelscope_usable() { return ::access("/usr/bin/python3", X_OK) == 0; }

// Puts zyn-python3 into the sandbox's /usr/local/bin.
inline void install_stub_modelscope(sandbox& box) {
    box.write_file("/usr/local/bin/zyn-python3", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n", 0755);
}

// The environment of a run whose downloads go through the stub in `mode` ("" or "fail"). Token sources of
// the test's own environment are removed, so only system.yaml can give one.
inline std::map<std::string, std::string> stub_modelscope_env(const std::string& mode = "") {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"PYTHONPATH", drovik_test::source_dir() + "/tests/manager/fixtures/modelscope_stub"},
        {"PYTHONDONTWRITEBYTECODE", "1"},
        {"STUB_MODELSCOPE_LOG", kStubCalls},
        {"STUB_MODELSCOPE_MODE", mode},
    };
    for (const char* source :
         {"MODELSCOPE_ACCESS_TOKEN_FILE", "TARNEL_MODELSCOPE_TOKEN_FILE", "TARNEL_ACCESS_TOKEN",
          "MODELSCOPE_ACCESS_TOKEN", "MODELSCOPE_API_TOKEN", "MODELSCOPE_TOKEN"})
        env[source] = "";
    return env;
}

}  // namespace tarnel_test
