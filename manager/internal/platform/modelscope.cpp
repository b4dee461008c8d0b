// ModelScope downloads: the token search, the child's environment and the live copy of its output.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/config/config.h"
#include "internal/platform/platform.h"
#include "internal/platform/spawn.h"
#include "pkg/encrypt/encrypt.h"
#include "pkg/file_util/file_util.h"
#include "pkg/logger/logger.h"
#include "pkg/strutil/strutil.h"

namespace platform {
namespace {

constexpr const char* kInterpreter = "zyn-python3";
constexpr const char* kConfigLabel = "system.yaml(modelScopeAccessTokenEnc)";
constexpr std::array<const char*, 2> kTokenFileVars = {"MODELSCOPE_ACCESS_TOKEN_FILE",
                                                       "TARNEL_MODELSCOPE_TOKEN_FILE"};
// The most of a token file read: far more than a token, and an endless pipe or device still ends.
constexpr size_t kMaxTokenFileBytes = 64 * 1024;
constexpr std::array<const char*, 3> kTokenVars = {"TARNEL_ACCESS_TOKEN", "MODELSCOPE_ACCESS_TOKEN",
                                                   "MODELSCOPE_API_TOKEN"};
// The variables the script reads its token from.
constexpr std::array<const char*, 3> kChildTokenVars = {
    "MODELSCOPE_API_TOKEN", "TARNEL_MODELSCOPE_ACCESS_TOKEN", "MODELSCOPE_ACCESS_TOKEN"};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// system.modelScopeAccessTokenEnc of the YAML text, names matched exactly.
errs::Result<std::string> encryptedTokenOf(const std::string& text) {
    try {
        YAML::Node doc = YAML::Load(text);
        if (!doc.IsDefined() || doc.IsNull()) return std::string();
        if (!doc.IsMap()) return errs::Error("yaml: the document is not a map");
        YAML::Node system = doc["system"];
        if (!system.IsDefined() || system.IsNull()) return std::string();
        if (!system.IsMap()) return errs::Error("yaml: system is not a map");
        YAML::Node value = system["modelScopeAccessTokenEnc"];
        if (!value.IsDefined() || value.IsNull()) return std::string();
        if (!value.IsScalar()) return errs::Error("yaml: modelScopeAccessTokenEnc is not a text");
        return value.Scalar();
    } catch (const YAML::Exception& e) {
        return errs::Error(std::string("yaml: ") + e.what());
    }
}

// The token from one of the files named by the variables, or nothing.
ModelScopeToken tokenFromFiles() {
    auto& log = logger::GlobalLogger();
    for (const char* var : kTokenFileVars) {
        std::string path = strutil::TrimSpace(env(var));
        if (path.empty()) continue;
        // The file the user names is read whatever its kind: "<(echo tok)" and /dev/stdin are pipes.
        auto text = file_util::ReadNamedFile(path, kMaxTokenFileBytes);
        if (!text.Ok()) {
            log.Warn("ModelScope token file unreadable, try next source",
                     {logger::String("env", var), logger::String("path", path), logger::Err(text.Err())});
            continue;
        }
        std::string token = strutil::TrimSpace(*text);
        if (token.empty()) {
            log.Warn("ModelScope token file empty after trim, try next source",
                     {logger::String("env", var), logger::String("path", path)});
            continue;
        }
        return {token, std::string(var) + "(file)"};
    }
    return {};
}

// Writes all of `buf` to `to`; a failing output still lets the copy drain its pipe, so the child is never
// blocked on it.
void writeAll(int to, const char* buf, ssize_t n) {
    for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += w;
    }
}

// Copies everything from `from` to `to` as it arrives, until the end of the stream, or, once `stop`
// closes (the child has exited), until what is already in the pipe has been copied: a process the child
// left behind must not keep this copy, or the command, waiting.
void copyStream(int from, int to, int stop) {
    char buf[32 * 1024];
    bool stopping = false;
    for (;;) {
        if (!stopping) {
            pollfd fds[2] = {{from, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents == 0) {
                stopping = true;
                ::fcntl(from, F_SETFL, ::fcntl(from, F_GETFL) | O_NONBLOCK);
            }
        }
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        writeAll(to, buf, n);
    }
}

// Runs the interpreter with `args` and `envp`, copying its two streams to ours on two threads; the wait
// status once the child has exited and what it wrote has been copied.
errs::Result<int> runCopyingOutput(const std::vector<std::string>& args, char* const* envp) {
    auto& log = logger::GlobalLogger();
    auto outPipe = detail::MakePipe();
    if (!outPipe.Ok()) {
        log.Error("Error creating StdoutPipe for command", {logger::Err(outPipe.Err())});
        return outPipe.Err();
    }
    auto errPipe = detail::MakePipe();
    if (!errPipe.Ok()) {
        outPipe->Close();
        log.Error("Error creating StderrPipe for command", {logger::Err(errPipe.Err())});
        return errPipe.Err();
    }
    auto stop = detail::MakePipe();
    if (!stop.Ok()) {
        outPipe->Close();
        errPipe->Close();
        return stop.Err();
    }
    // The download is the user's own wait: it must not go on once this process has ended.
    detail::TiedChild child;
    auto pid = child.Start(kInterpreter, args, envp, outPipe->write, errPipe->write);
    ::close(outPipe->write);
    ::close(errPipe->write);
    if (!pid.Ok()) {
        ::close(outPipe->read);
        ::close(errPipe->read);
        stop->Close();
        log.Error("Error starting python script", {logger::Err(pid.Err())});
        return pid.Err();
    }
    std::thread out(copyStream, outPipe->read, STDOUT_FILENO, stop->read);
    std::thread err(copyStream, errPipe->read, STDERR_FILENO, stop->read);
    auto status = child.Wait();
    ::close(stop->write);
    out.join();
    err.join();
    ::close(outPipe->read);
    ::close(errPipe->read);
    ::close(stop->read);
    return status;
}

}  // namespace

ModelScopeToken modelScopeTokenFromEncryptedConfig(const std::string& configPath) {
    if (!file_util::Exists(configPath)) return {};
    auto& log = logger::GlobalLogger();
    auto text = file_util::ReadFile(configPath);
    if (!text.Ok()) {
        log.Warn("read system.yaml for ModelScope token failed",
                 {logger::Err(text.Err()), logger::String("path", configPath)});
        return {};
    }
    auto sealed = encryptedTokenOf(*text);
    if (!sealed.Ok()) {
        log.Warn("unmarshal system.yaml for ModelScope token failed",
                 {logger::Err(sealed.Err()), logger::String("path", configPath)});
        return {};
    }
    std::string cipher = strutil::TrimSpace(*sealed);
    if (cipher.empty()) return {};
    auto plain = encrypt::AesDecrypt(cipher, CbcKey(), CbcIv());
    if (!plain.Ok()) {
        log.Warn("decrypt ModelScope token from system.yaml failed", {logger::Err(plain.Err())});
        return {};
    }
    std::string token = strutil::TrimSpace(*plain);
    if (token.empty()) return {};
    return {token, kConfigLabel};
}

ModelScopeToken modelScopeAccessToken(const ModelScopeFiles& files) {
    const std::string& configPath = files.config.empty() ? std::string(config::kConfigPath) : files.config;
    if (auto t = modelScopeTokenFromEncryptedConfig(configPath); !t.token.empty()) return t;
    if (auto t = tokenFromFiles(); !t.token.empty()) return t;
    for (const char* var : kTokenVars) {
        std::string token = strutil::TrimSpace(env(var));
        if (!token.empty()) return {token, var};
    }
    return {};
}

errs::Error CreatorScript(const std::string& path, std::string_view content) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (!dir.empty())
        if (auto err = file_util::MkdirAll(dir, 0755); err.Failed()) return err;
    if (auto current = file_util::ReadFile(path); current.Ok() && *current == content) return {};
    // Renamed into place: another run may be executing the old text as root right now.
    return file_util::ReplaceFile(path, content, 0644);
}

errs::Error DownloadModelScope(const std::string& modelId, const std::string& targetDir,
                               const ModelScopeFiles& files) {
    auto& log = logger::GlobalLogger();
    if (auto err = CreatorScript(files.script, ModelScopeScript()); err.Failed()) return err;
    std::vector<std::string> args = {files.script, "--model", modelId, "--save_dir", targetDir};

    std::vector<std::string> added = {"PYTHONUNBUFFERED=1", "TERM=dumb", "TQDM_NCOLS=120"};
    ModelScopeToken token = modelScopeAccessToken(files);
    if (!token.token.empty()) {
        for (const char* var : kChildTokenVars) added.push_back(std::string(var) + "=" + token.token);
        log.Info("using access token for ModelScope download", {logger::String("source", token.source)});
    }
    detail::ChildEnvironment childEnv(added);

    log.Info("start to run python script.", {logger::String("args", MaskedArgs(args))});
    auto status = runCopyingOutput(args, childEnv.Envp());
    if (!status.Ok()) return status.Err();
    if (auto err = detail::WaitError(*status); err.Failed()) {
        log.Error("Python script failed", {logger::Err(err)});
        return errs::Error::Wrap("Python script failed with error", err);
    }
    log.Info("Python script executed successfully");
    return {};
}

}  // namespace platform
