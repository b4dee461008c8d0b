// Benchmark server: serves one file with byte ranges on a free loopback port (the tests' range-capable
// file server), plus a control port: GET /cut?bytes=N makes the next two replies 503 and the third stop
// after N bytes; GET /sent answers the body bytes sent so far. Prints both addresses, then serves until
// it is killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/range_file_server.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <file>\n", argv[0]);
        return 2;
    }
    auto files = drovik_test::range_file_server::of_file(argv[1]);
    auto control = std::make_unique<httplib::Server>();
    control->Get("/cut", [&](const httplib::Request& req, httplib::Response& res) {
        files->fail_next(503, "busy", 2);
        files->drop_after(std::stoll(req.get_param_value("bytes")));
        res.set_content("ok\n", "text/plain");
    });
    control->Get("/sent", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::to_string(files->bytes_sent()) + "\n", "text/plain");
    });
    drovik_test::LoopbackHttp controlHttp(std::move(control));
    std::printf("files=%s control=%s\n", files->url("/file/model.bin").c_str(), controlHttp.url().c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}
