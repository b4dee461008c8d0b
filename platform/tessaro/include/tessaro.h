// tessaro: the device's llama.cpp backend library as the server calls it (our stand-in for libtessaro.so).
#pragma once

#include <atomic>

namespace zelmot::vendarapi {

// Runs an HTTP server for one model until SIGINT or SIGTERM, then returns 0.
// Reads "--host", "--port", "--model", "--alias" and "--api-key" (repeatable); skips anything else.
// Logs the argument vector on standard output with key values masked. Refuses a missing or
// unreadable model file, or an address it cannot bind, with a message on standard error and 1.
// Sets `status` to 2 while it serves and to 0 after a normal stop. argv[0] is the program name;
// argv need not end with a null entry. Installs its own SIGINT/SIGTERM handlers while it runs and
// restores the previous ones before it returns.
int llama_server_api_main(int argc, char** argv, std::atomic<int>& status);

}  // namespace zelmot::vendarapi
