// What a running server costs its device: the CPU of the task loop (the launcher's main thread) and of
// the whole process per streamed token, and the peak resident size per chat request size. Reads the
// server's /proc entries, so run it on the same machine.
// Usage: server_load cpu <port> <pid> <requests>
//        server_load memory <port> <pid> <megabytes>...
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../lib/bench_util.h"

namespace {

// User and system CPU seconds so far of a /proc "stat" file (a process's or one thread's).
double cpu_seconds(const std::string& stat_path) {
    std::ifstream in(stat_path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may contain spaces or ')', so parsing starts after the last
    // ')' and the space after it, at field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    // Skips fields 3 through 13, leaving utime (field 14) and stime (field 15) to read next.
    for (int i = 3; i < 14; ++i) fields >> skip;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    // Converts clock ticks to seconds. For example, utime 150 + stime 50 at 100 ticks per second
    // gives 2.0 s.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

using bench::reset_peak;
using bench::status_mib;

std::string chat_body(const std::string& content, bool stream) {
    return std::string(R"({"model":"text","stream":)") + (stream ? "true" : "false") +
           R"(,"messages":[{"role":"user","content":")" + content + R"("}]})";
}

int run_cpu(httplib::Client& cli, int pid, int requests) {
    // A streamed "hi" chat, so every token arrives as its own server-sent event.
    const std::string body = chat_body("hi", true);
    long tokens = 0;
    const std::string process_stat = "/proc/" + std::to_string(pid) + "/stat";
    // The task loop runs on the thread that called the entry point: the launcher's main thread.
    const std::string loop_stat = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat";
    // Both readings are taken before the first request. The differences therefore cover everything
    // the server did during the whole run, not only the streams.
    const double cpu_before = cpu_seconds(process_stat);
    const double loop_before = cpu_seconds(loop_stat);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
        // `pending` carries a partial event from one received piece to the next within a request.
        std::string pending;
        httplib::Request req;
        req.method = "POST";
        req.path = "/v1/chat/completions";
        req.body = body;
        req.set_header("Content-Type", "application/json");
        req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
            pending.append(data, len);
            // Events end at a blank line. Each complete event is erased from the buffer, and any
            // remainder waits for more data.
            for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
                const std::string event = pending.substr(0, end);
                pending.erase(0, end + 2);
                // Only events with a non-empty content string are counted; empty deltas are not.
                if (event.find("\"content\":\"") != std::string::npos &&
                    event.find("\"content\":\"\"") == std::string::npos)
                    ++tokens;
            }
            return true;
        };
        const auto res = cli.send(req);
        // Any failed or non-200 stream stops the run with status 1 and prints no figures.
        if (!res || res->status != 200) {
            std::fprintf(stderr, "request %d failed\n", i);
            return 1;
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds(process_stat) - cpu_before;
    const double loop = cpu_seconds(loop_stat) - loop_before;
    // For example, 0.6 s of CPU over 12000 chunks gives 0.05 ms; with zero chunks it reports 0.
    const auto per_token_ms = [&](double seconds) {
        return tokens > 0 ? seconds * 1000.0 / double(tokens) : 0.0;
    };
    std::printf("streams: %d, content chunks: %ld, wall %.2f s\n", requests, tokens, wall);
    std::printf("task loop CPU: %.3f s, %.3f ms per streamed token\n", loop, per_token_ms(loop));
    std::printf("server CPU: %.3f s, %.3f ms per streamed token, %.1f%% of wall time\n", cpu,
                per_token_ms(cpu), 100.0 * cpu / wall);
    return 0;
}

int run_memory(httplib::Client& cli, int pid, int argc, char** argv) {
    std::printf("%10s %14s %14s %10s %16s\n", "body MiB", "before MiB", "peak MiB", "peak/body", "after MiB");
    // Sizes start at argv[4], after the mode, port and pid.
    for (int i = 4; i < argc; ++i) {
        // Fractional MiB are allowed: 0.5 gives 524288 characters of content.
        const size_t bytes = size_t(std::atof(argv[i]) * 1024 * 1024);
        const std::string body = chat_body(std::string(bytes, 'a'), false);
        const double before = status_mib(pid, "VmRSS");
        // reset_peak is called just before the request, so the VmHWM read after it follows that
        // reset.
        reset_peak(pid);
        const auto res = cli.Post("/v1/chat/completions", body, "application/json");
        // Only a missing response stops the run; a non-200 status is printed beside the figures.
        if (!res) {
            std::fprintf(stderr, "request of %s MiB failed\n", argv[i]);
            return 1;
        }
        const double peak = status_mib(pid, "VmHWM");
        const double after = status_mib(pid, "VmRSS");
        const double body_mib = double(body.size()) / 1024 / 1024;
        // peak/body is the peak's growth over the body size. For example, 100 MiB before, 160 MiB
        // peak and a 20 MiB body give 3.00.
        std::printf("%10.1f %14.1f %14.1f %10.2f %16.1f   (status %d)\n", body_mib, before, peak,
                    (peak - before) / body_mib, after, res->status);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s cpu <port> <pid> <requests> | memory <port> <pid> <MiB>...\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const int port = std::atoi(argv[2]);
    const int pid = std::atoi(argv[3]);
    httplib::Client cli("127.0.0.1", port);
    cli.set_tcp_nodelay(true);
    // Long timeouts leave room for large bodies and long streams.
    cli.set_read_timeout(300, 0);
    cli.set_write_timeout(300, 0);
    // The argc check comes first, so memory mode always gets at least one size.
    if (mode == "cpu") return run_cpu(cli, pid, std::atoi(argv[4]));
    if (mode == "memory") return run_memory(cli, pid, argc, argv);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
