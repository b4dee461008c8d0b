// The server's C++ entry point: one call is one whole server run.
#pragma once

namespace zelmot::vendarapi {

// Runs the server from start-up to stop on the calling thread: 0 after a normal stop, -1 after a
// start-up failure or a caught exception. A null `work_dir` is taken as an empty text.
int oaiapi_svr_main(int argc, char** argv, const char* work_dir);

}  // namespace zelmot::vendarapi
