// Peak resident size of the built tarnel reading one JSON reply of a given shape: a loopback peer answers
// the hub list (`trovella list`), the content server's model list (`remote-list api`), or the prompt
// templates or the model record of `pull api` (ModelScope through the tests' stub client), in a sandbox
// over the fixed paths. Peaks come from /usr/bin/time around tarnel (and the children it waited for).
//
// Usage: bench_reply_memory <hub|models|templates|info> <shape> <values> [pad-to-bytes]
// Prints one table row: command, shape, values, reply bytes, exit status, peak MiB, the error's cause.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/hostile_peer.h"
#include "support/stub_modelscope.h"
#include "support/tarnel_sandbox.h"

namespace {

using Peer = drovik_test::hostile_peer;

// `n` values of `shape` as the elements of one JSON array (without its brackets); each element counts
// as the values it holds, so the text holds about `n` values in all.
std::string elements(const std::string& shape, long n) {
    std::string out;
    auto add = [&](const std::string& item) { out += out.empty() ? item : "," + item; };
    if (shape == "objects" || shape == "arrays" || shape == "numbers" || shape == "strings") {
        const std::string item = shape == "objects"   ? "{}"
                                 : shape == "arrays"  ? "[]"
                                 : shape == "numbers" ? "1"
                                                      : "\"\"";
        for (long i = 0; i < n; ++i) add(item);
    } else if (shape == "deep") {  // chains of 98 arrays, each inside the one before
        const std::string chain = std::string(98, '[') + std::string(98, ']');
        for (long i = 0; i < n / 98; ++i) add(chain);
    } else if (shape == "keys") {  // objects of 1,000 distinct members
        for (long i = 0; i + 1001 <= n; i += 1001) {
            std::string object = "{";
            for (int k = 0; k < 1000; ++k) object += (k > 0 ? ",\"" : "\"") + std::to_string(k) + "\":0";
            add(object + "}");
        }
    } else if (shape == "wide") {  // one row whose name is 256 KiB wide, then empty rows
        add(R"({"name":")" + std::string(256 * 1024, 'n') + "\"}");
        for (long i = 1; i < n; ++i) add("{}");
    } else if (shape == "rows") {  // hub rows of 19 fields
        for (long i = 0; i < n; i += 20) {
            nlohmann::ordered_json row;
            row["zelmot_repo_name"] = "zelmot/model-" + std::to_string(i / 20);
            for (int f = 1; f < 19; ++f)
                row["f" + std::to_string(f)] =
                    f % 3 ? nlohmann::ordered_json("v" + std::to_string(f)) : nlohmann::ordered_json(f);
            add(row.dump());
        }
    }
    return out;
}

// The reply body: an envelope whose data holds the shape, padded with an unread member to `pad` bytes.
std::string reply(const std::string& command, const std::string& shape, long n, size_t pad) {
    std::string data;
    if (command == "templates") {
        // One template object; each member's value is JSON text that the pull decodes.
        const bool asText = shape.rfind("text-", 0) == 0;
        const std::string inner = asText ? shape.substr(5) : shape;
        std::string object;
        const long per = 100000;
        for (long done = 0, i = 0; done < n; done += per, ++i) {
            std::string value = "[" + elements(inner, std::min(per, n - done)) + "]";
            if (asText) value = nlohmann::json(value).dump();
            object += (i > 0 ? ",\"t" : "\"t") + std::to_string(i) + "\":" + value;
        }
        data = "[{\"qwen2.5\":{\"user\":\"u\"}," + object + "}]";
    } else if (command == "info") {
        // A vision model's configuration as text, its list of paths holding the values: each path is
        // joined under the model's folder when the pull writes the configuration.
        std::string paths;
        for (long i = 0; i < n; ++i) paths += i > 0 ? ",\"a\"" : "\"a\"";
        const std::string config = R"({"vlm_model":{"llm_path_list":[)" + paths + "]}}";
        data = R"({"model_type":2,"pyrrow_config":)" + nlohmann::json(config).dump() + "}";
    } else {
        data = "[" + elements(shape, n) + "]";
    }
    std::string body = R"({"code":200,"exit_code":0,"message":"ok","data":)" + data;
    const std::string padOpen = R"(,"pad":")";
    if (pad > body.size() + padOpen.size() + 2)
        body += padOpen + std::string(pad - body.size() - padOpen.size() - 2, 'p') + "\"";
    return body + "}";
}

// Runs tarnel through /usr/bin/time, so that each run's peak is tarnel's own (with its children).
class timed_tarnel {
  public:
    timed_tarnel()
        : dir_(std::filesystem::temp_directory_path() / ("bench_replies_" + std::to_string(::getpid()))) {
        const std::string real = drovik_test::bin_dir() + "/tarnel";
        if (!::getenv("DROVIK_SOURCE_DIR"))
            ::setenv("DROVIK_SOURCE_DIR", drovik_test::source_dir().c_str(), 1);
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "tarnel") << "#!/bin/sh\nexec /usr/bin/time -f %M -o "
                                       << (dir_ / "peak").string() << " " << real << " \"$@\"\n";
        std::filesystem::permissions(dir_ / "tarnel", std::filesystem::perms(0755));
        std::filesystem::permissions(dir_, std::filesystem::perms(0755));
        ::setenv("DROVIK_BIN_DIR", dir_.c_str(), 1);
    }
    ~timed_tarnel() { std::filesystem::remove_all(dir_); }
    // The peak resident size of the last run, in KiB.
    long peak_kb() const {
        // The last line: a failed run's figure follows a line about its status.
        std::ifstream in(dir_ / "peak");
        std::string line, last;
        while (std::getline(in, line))
            if (!line.empty()) last = line;
        return std::atol(last.c_str());
    }

  private:
    std::filesystem::path dir_;
};

// One table row: what ran, its exit status, its peak and the start of its error.
void row(const std::string& what, const std::string& shape, long n, size_t bytes,
         const tarnel_test::run_result& r, long kb) {
    std::string err;
    if (r.code != 0) {
        const size_t cause = r.err.find("Caused by: ");
        err = r.err.substr(cause == std::string::npos ? 0 : cause + 11);
        err = err.substr(0, err.find('\n'));
        // At most 70 bytes, never cutting a UTF-8 character.
        size_t cut = std::min<size_t>(err.size(), 70);
        while (cut < err.size() && (static_cast<unsigned char>(err[cut]) & 0xC0) == 0x80) --cut;
        err.resize(cut);
    }
    std::printf("%-22s %-13s %8ld %9zu %4d %8.1f  %s\n", what.c_str(), shape.c_str(), n, bytes, r.code,
                kb / 1024.0, err.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <hub|models|templates|info> <shape> <values> [pad-to-bytes]\n",
                     argv[0]);
        return 2;
    }
    const std::string command = argv[1], shape = argv[2];
    const long n = std::atol(argv[3]);
    const size_t pad = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;
    if (!tarnel_test::sandbox::usable() || ::access("/usr/bin/time", X_OK) != 0) {
        std::fprintf(stderr, "needs root, unshare and /usr/bin/time\n");
        return 2;
    }
    timed_tarnel timed;
    const std::string body = reply(command, shape, n, pad);
    const std::string modelUrl = "zelmot/Qwen2.5-0.5B";
    Peer peer([&](Peer::conn& c) {
        const std::string path = c.target().substr(0, c.target().find('?'));
        if (path == "/api/v1/model/list/all" && (command == "templates" || command == "info"))
            c.reply("200 OK",
                    R"({"code":200,"data":[{"name":"q","url":")" + modelUrl + R"(","model_type":1}]})");
        else if (path == "/api/v1/model/info" && command == "info")
            c.reply("200 OK", body);
        else if (command == "info")
            c.reply("200 OK", R"({"code":200,"data":[{"qwen2.5":{"user":"u"}}]})");
        else if (path == "/api/v1/model/info")
            c.reply("200 OK",
                    R"({"code":200,"data":{"model_type":1,"pyrrow_config":"{\"dialog\":{\"a\":\"b\"}}"}})");
        else
            c.reply("200 OK", body);
    });
    tarnel_test::sandbox box;
    box.write_config(
        "log:\n    filePath: /opt/quorvi/vmx/tarnel/logs/tarnel.log\nragCms:\n    address: " + peer.url() +
        "\naiot:\n    address: " + peer.url() + "\nsystem:\n    quorviType: linux\n    socType: \"8550\"\n");
    const std::string cfg = "/opt/quorvi/app/zyn-openai-api/api_cfg.json";
    box.write_file(
        cfg,
        R"({"prompt_template_list": [], "model_cfg_list": [], "work_folder": "/opt/quorvi/app/zyn-openai-api/", "res_folder": "./res/"})");
    tarnel_test::install_stub_modelscope(box);
    tarnel_test::run_options opts;
    opts.env = tarnel_test::stub_modelscope_env();
    opts.deadline = std::chrono::seconds(300);
    const std::vector<std::string> args = command == "hub" ? std::vector<std::string>{"trovella", "list"}
                                          : command == "models"
                                              ? std::vector<std::string>{"remote-list", "api"}
                                              : std::vector<std::string>{"pull", "api", modelUrl};
    auto r = box.run(args, opts);
    row(args[0] + " " + args[1], shape, n, body.size(), r, timed.peak_kb());
    if (command != "hub" && command != "models" && r.code == 0) {
        const size_t written = std::filesystem::file_size(box.host_path(cfg));
        auto list = box.run({"list", "api"}, opts);
        row("  then list api", "(file)", 0, written, list, timed.peak_kb());
    }
    return 0;
}
