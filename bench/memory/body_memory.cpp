// What hostile chat bodies cost a running server: for each body shape, the rise of the server's peak
// resident size while one body (or several at once) is answered, and its resident size once answered.
// Reads the server's /proc entries, so run it on the same machine as the server.
// Usage: body_memory <port> <pid> <model> <shape> <MiB> [count]
//   shapes: objects ({},...), numbers (1,...), strings ("",...), nested (arrays 250 deep, repeated),
//   string (one long string in a member the server does not read), text (one long user message, which the
//   engine then holds as token ids: 4 bytes per character in the stand-in), filled (values just under the
//   bound and one long string), model (a long model name, echoed in the refusal),
//   dataurl (a data URL of base64 that holds no image); count bodies are sent at once (default 1).
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../lib/bench_util.h"

namespace {

using bench::reset_peak;
using bench::status_mib;

// `piece` repeated (comma-separated) until the text holds about `bytes`.
std::string repeated(const std::string& piece, size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size() + 1);
    while (out.size() < bytes) {
        if (!out.empty()) out += ',';
        out += piece;
    }
    return out;
}

std::string chat_body(const std::string& model, const std::string& content, const std::string& extra) {
    return R"({"model":")" + model + R"(","messages":[{"role":"user","content":")" + content + R"("}])" +
           extra + "}";
}

std::string body_of(const std::string& model, const std::string& shape, size_t bytes, long bound) {
    if (shape == "objects") return chat_body(model, "hi", R"(,"x":[)" + repeated("{}", bytes) + "]");
    if (shape == "numbers") return chat_body(model, "hi", R"(,"x":[)" + repeated("1", bytes) + "]");
    if (shape == "strings") return chat_body(model, "hi", R"(,"x":[)" + repeated(R"("")", bytes) + "]");
    if (shape == "nested") {
        const std::string deep = std::string(250, '[') + std::string(250, ']');
        return chat_body(model, "hi", R"(,"x":[)" + repeated(deep, bytes) + "]");
    }
    if (shape == "string") return chat_body(model, "hi", R"(,"x":")" + std::string(bytes, 'a') + "\"");
    if (shape == "text") return chat_body(model, std::string(bytes, 'a'), "");
    if (shape == "filled") {
        // The body's own values (about ten) leave room for the array's.
        const size_t values = bound > 20 ? size_t(bound) - 20 : 1;
        std::string filler = repeated(R"("")", values * 3 - 1);
        const size_t left = bytes > filler.size() ? bytes - filler.size() : 0;
        return chat_body(model, "hi", R"(,"x":[)" + filler + R"(],"y":")" + std::string(left, 'a') + "\"");
    }
    if (shape == "model") return chat_body(std::string(bytes, 'm'), "hi", "");
    if (shape == "dataurl") {
        const std::string url = "data:image/png;base64," + std::string(bytes, 'A');
        return R"({"model":")" + model +
               R"(","messages":[{"role":"user","content":[{"type":"text","text":"hi"},)"
               R"({"type":"image_url","image_url":{"url":")" +
               url + R"("}}]}]})";
    }
    std::fprintf(stderr, "unknown shape %s\n", shape.c_str());
    std::exit(2);
}

int post(int port, const std::string& body) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(600, 0);
    cli.set_write_timeout(600, 0);
    const auto res = cli.Post("/v1/chat/completions", body, "application/json");
    return res ? res->status : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s <port> <pid> <model> <shape> <MiB> [count] [bound]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int pid = std::atoi(argv[2]);
    const std::string shape = argv[4];
    const size_t bytes = size_t(std::atof(argv[5]) * 1024 * 1024);
    const int count = argc > 6 ? std::atoi(argv[6]) : 1;
    const long bound = argc > 7 ? std::atol(argv[7]) : 0;
    const std::string body = body_of(argv[3], shape, bytes, bound);

    const double before = status_mib(pid, "VmRSS");
    reset_peak(pid);
    std::vector<int> status(size_t(count), 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) clients.emplace_back([&, i] { status[size_t(i)] = post(port, body); });
    for (auto& t : clients) t.join();
    const double peak = status_mib(pid, "VmHWM");
    // The server hands freed memory back once large requests pause.
    const double after = bench::settled_rss_mib(pid);
    const double body_mib = double(body.size()) * count / 1024 / 1024;
    std::string statuses;
    for (int s : status) statuses += (statuses.empty() ? "" : ",") + std::to_string(s);
    std::printf("%-9s %5d %9.1f %9.1f %10.1f %7.2f %9.1f %10.1f  %s\n", shape.c_str(), count, body_mib,
                before, peak - before, (peak - before) / body_mib, after, after - before, statuses.c_str());
    return 0;
}
