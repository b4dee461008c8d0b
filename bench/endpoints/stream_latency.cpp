// Streams chat completions from a running server and reports the server's own latency per chunk:
// time to the first content chunk and the mean gap between content chunks, less the engine's delays.
// Usage: stream_latency <port> <requests> <token_delay_ms> <prefill_ms>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point from, clock_type::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Arrival times of the events that carry a non-empty content delta.
struct stream_trace {
    // Every event parsed from one received piece shares that piece's arrival time.
    std::vector<clock_type::time_point> content_events;
    // Bytes of an event not yet ended by a blank line.
    std::string pending;
    // Set by "data: [DONE]"; a stream without it counts as failed.
    bool done = false;
};

void take_events(stream_trace& trace, const char* data, size_t len) {
    const auto now = clock_type::now();
    trace.pending.append(data, len);
    for (size_t end; (end = trace.pending.find("\n\n")) != std::string::npos;) {
        const std::string event = trace.pending.substr(0, end);
        trace.pending.erase(0, end + 2);
        // An exact match, so only an event made of that whole line ends the stream.
        if (event == "data: [DONE]") trace.done = true;
        if (event.find("\"content\":\"") != std::string::npos &&
            event.find("\"content\":\"\"") == std::string::npos) {
            trace.content_events.push_back(now);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Requiring at least one request keeps the mean and median below from working on an empty
    // vector.
    if (argc < 5 || std::atoi(argv[2]) < 1) {
        std::fprintf(stderr, "usage: %s <port> <requests> <token_delay_ms> <prefill_ms>\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int requests = std::atoi(argv[2]);
    const double token_delay_ms = std::atof(argv[3]);
    const double prefill_ms = std::atof(argv[4]);

    httplib::Client cli("127.0.0.1", port);
    cli.set_tcp_nodelay(true);
    cli.set_read_timeout(60, 0);
    const std::string body = R"({"model":"text","stream":true,"messages":[{"role":"user","content":"hi"}]})";

    std::vector<double> firsts;
    double gap_sum = 0;
    size_t gaps = 0;
    for (int i = 0; i < requests; ++i) {
        stream_trace trace;
        httplib::Request req;
        req.method = "POST";
        req.path = "/v1/chat/completions";
        req.set_header("Content-Type", "application/json");
        req.body = body;
        req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
            take_events(trace, data, len);
            return true;
        };
        // The start is taken just before send, so the first-chunk time includes connecting and
        // sending the request.
        const auto start = clock_type::now();
        httplib::Response res;
        httplib::Error err = httplib::Error::Success;
        // A transport error, a non-200 status, a missing [DONE] or no content event fails the run
        // with status 1, printing the status and the httplib error code.
        if (!cli.send(req, res, err) || res.status != 200 || !trace.done || trace.content_events.empty()) {
            std::fprintf(stderr, "request %d failed (status %d, error %d)\n", i, res.status,
                         static_cast<int>(err));
            return 1;
        }
        firsts.push_back(ms_since(start, trace.content_events.front()));
        // Gaps are pooled over all requests, so the mean weights every gap equally and longer
        // streams count more.
        for (size_t k = 1; k < trace.content_events.size(); ++k) {
            gap_sum += ms_since(trace.content_events[k - 1], trace.content_events[k]);
            ++gaps;
        }
    }
    double first = 0;
    for (double f : firsts) first += f;
    first /= static_cast<double>(firsts.size());
    std::sort(firsts.begin(), firsts.end());
    // With an even count this picks the upper of the two middle values; for 4 values it is index
    // 2.
    const double first_median = firsts[firsts.size() / 2];
    const double gap = gaps ? gap_sum / static_cast<double>(gaps) : 0.0;
    // The first token comes out of the prefill; the stand-in sleeps its delay once per decoded token.
    std::printf("requests: %d, content chunks after the first: %zu\n", requests, gaps);
    std::printf(
        "time to first chunk - prefill:   %8.3f ms (measured %.3f ms, prefill %.3f ms)  target < 1 ms\n",
        first - prefill_ms, first, prefill_ms);
    std::printf("  median time to first chunk - prefill: %.3f ms (the mean is sensitive to a busy machine)\n",
                first_median - prefill_ms);
    std::printf(
        "mean chunk gap - token delay:    %8.3f ms (measured %.3f ms, delay %.3f ms)  target < 1 ms\n",
        gap - token_delay_ms, gap, token_delay_ms);
    return 0;
}
