// Benchmark driver: one DownloadWithResume of a URL into a folder, set up as `tarnel trovella download`
// sets it up (source, resource type, identity field, 40-cell progress bar). Prints the outcome and this
// process's peak resident size on standard error; exits 1 when the download fails.
#include <sys/resource.h>

#include <cstdio>

#include "internal/application/resume_download.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <url> <dir> <file-name>\n", argv[0]);
        return 2;
    }
    application::ResumeDownloadRequest request;
    request.URL = argv[1];
    request.DestDir = argv[2];
    request.FileName = argv[3];
    request.Source = "trovella";
    request.ResourceType = "zip";
    request.ExtraFields = {{"zelmot_repo_name", "bench"}};
    request.Progress = http_util::DetailedProgressBarCallback(40);
    auto result = application::DownloadWithResume(request);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    if (!result.Ok()) {
        std::fprintf(stderr, "failed: %s\npeak_rss_kb=%ld\n", result.Err().Message().c_str(),
                     usage.ru_maxrss);
        return 1;
    }
    std::fprintf(stderr, "size=%lld resumed_from=%lld peak_rss_kb=%ld\n",
                 static_cast<long long>(result->FileSize), static_cast<long long>(result->ResumedFrom),
                 usage.ru_maxrss);
    return 0;
}
