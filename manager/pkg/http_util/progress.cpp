// Progress printers of downloads and the byte and duration formatters they use.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "pkg/http_util/http_client.h"

namespace http_util {

std::string formatBytes(int64_t n) {
    constexpr int64_t kUnit = 1024;
    // Values below 1024, negative ones included, are printed as whole bytes.
    if (n < kUnit) return fmt::format("{} B", n);
    int64_t div = kUnit;
    int exp = 0;
    // For example, 1536 gives q = 1, so the loop never runs and the result is "1.5 KB"; 1048576
    // gives q = 1024, one pass, and "1.0 MB". exp stops at 5, which is the 'E' unit.
    for (int64_t q = n / kUnit; q >= kUnit && exp < 5; q /= kUnit) {
        div *= kUnit;
        ++exp;
    }
    return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

std::string formatDuration(std::chrono::duration<double> d) {
    // Truncates toward zero. For example, 3725.9 s becomes 3725, which prints as "1h2m5s".
    auto secs = static_cast<int64_t>(d.count());
    if (secs < 60) return fmt::format("{}s", secs);
    if (secs < 3600) return fmt::format("{}m{}s", secs / 60, secs % 60);
    return fmt::format("{}h{}m{}s", secs / 3600, (secs / 60) % 60, secs % 60);
}

void SimpleProgressCallback(int64_t downloaded, int64_t total, double percent) {
    // The leading \r redraws the same terminal line; with no newline written, the flush is needed
    // for the line to show.
    std::printf("\rDownloading... %.2f%% (%lld/%lld bytes)", percent, static_cast<long long>(downloaded),
                static_cast<long long>(total));
    std::fflush(stdout);
}

ProgressCallback DetailedProgressBarCallback(int width) {
    using Clock = std::chrono::steady_clock;
    struct Samples {
        Clock::time_point start = Clock::now();
        Clock::time_point last = start;
        int64_t lastBytes = 0;
    };
    // The samples are shared, so copies of the returned callback keep one timing record.
    auto s = std::make_shared<Samples>();
    return [s, width](int64_t downloaded, int64_t total, double percent) {
        auto now = Clock::now();
        std::chrono::duration<double> elapsed = now - s->start;
        int64_t speed = 0;
        // Speed is the bytes since the previous sample, taken at most once a second; between
        // samples it is 0, showing "0 B/s" and ETA N/A.
        if (now - s->last >= std::chrono::seconds(1)) {
            speed = downloaded - s->lastBytes;
            s->last = now;
            s->lastBytes = downloaded;
        }
        std::string line;
        // A total below 1 means the size is unknown, so only bytes, speed and elapsed time are
        // shown.
        if (total < 1) {
            line = fmt::format("\rDownloading... {} | Speed: {}/s | Time: {}", formatBytes(downloaded),
                               formatBytes(speed), formatDuration(elapsed));
        } else {
            // More bytes than announced must not break the bar: clamp the cells.
            int filled = std::clamp(static_cast<int>(percent * width / 100), 0, std::max(width, 0));
            std::string bar;
            for (int i = 0; i < filled; ++i) bar += "█";
            for (int i = filled; i < width; ++i) bar += "░";
            std::string eta = "N/A";
            // For example, total 1000, downloaded 400 and speed 200 give (600 / 200) = 3, printed
            // as "3s".
            if (speed >= 1 && downloaded >= 1)
                eta = formatDuration(std::chrono::seconds((total - downloaded) / speed));
            line = fmt::format("\r[{}] {:.1f}% {}/{} | Speed: {}/s | ETA: {}", bar, percent,
                               formatBytes(downloaded), formatBytes(total), formatBytes(speed), eta);
        }
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    };
}

}  // namespace http_util
