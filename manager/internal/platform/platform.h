// Host helpers of the manager: device type and SoC, package addresses, child programs, super-user check,
// JSON files, the confirmation prompt, file patterns, MD5 and AES-CFB.
#pragma once

#include <sys/types.h>

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"

namespace platform {

// The device description files and the SoC machine file; tests point them at fixtures.
struct DeviceFiles {
    std::string rarevi = "/etc/opt/quorvi/rarevi";      // enciphered description (base64 AES-128-CBC)
    std::string ptfJson = "/etc/opt/quorvi/ptf.json";   // plain description
    std::string machine = "/sys/devices/soc0/machine";  // SoC machine name
};

// The device description record.
struct SocCfg {
    std::string cpuHardware;
    std::string platform;
    std::string flavor;
};

// The built-in CBC key and IV (build settings) that encipher rarevi and the ModelScope token.
std::string_view CbcKey();
std::string_view CbcIv();

// system.quorviType when set, else the type from the device description. Only exactly "linux" means Linux.
std::string GetQuorviType();
// "linux" for a rarevi flavor of exactly "enterprise", "android" for any other, "" when it does not decode.
std::string getQuorviTypeByFile(const DeviceFiles& files = {});
// system.socType when set, else the digits of the description's platform (Linux) or cpuHardware.
errs::Result<std::string> getSocType(const std::string& confSocType, const DeviceFiles& files = {});
// getSocType with system.socType; on error logs it and gives "". Prints "Current Soc :  <code>".
std::string GetSocType();
// The trimmed content of the SoC machine file, "" when unreadable.
std::string GetSocMachine(const DeviceFiles& files = {});
// All runs of decimal digits in `text`, in order.
std::vector<std::string> getNumbersUsingRegex(std::string_view text);

// Download address of a content-server package ("open", "rag", "ui") from ragCms.address.
errs::Result<std::string> GetPkgUrl(const std::string& name);
// Same, against the content server at `cmsAddress`.
errs::Result<std::string> GetPkgUrl(const std::string& cmsAddress, const std::string& name);

// What stands in the logs and the output for a secret such as an API key.
inline constexpr const char* kSecretMask = "******";

// Runs `program` (looked up on PATH when it has no "/") with `args`, no shell, output captured and logged
// (--api_key values masked). Fails when it cannot start or exits non-zero.
errs::Error ExecScript(const std::string& program, const std::vector<std::string>& args);
// "[a b c]" with every --api_key value masked ("--api_key KEY" and "--api_key=KEY"), as argument lists are
// logged or printed.
std::string MaskedArgs(const std::vector<std::string>& args);
// Runs `program` with `args` in `dir` (empty: the current one), no shell, with this process's environment
// plus `extraEnv` ("NAME=value", replacing the same name); its input and output are this process's own.
// Waits for it; fails when it cannot start or exits non-zero. A signal sigguard handles sends it SIGTERM.
errs::Error ExecAttached(const std::string& program, const std::vector<std::string>& args,
                         const std::string& dir = "", const std::vector<std::string>& extraEnv = {});
// Runs `program` with `args` like ExecScript, without logging, and gives its standard output.
errs::Result<std::string> ExecOutput(const std::string& program, const std::vector<std::string>& args);
// Starts `program` with `args` in the current folder and environment and does not wait for it: standard
// input from /dev/null, standard output and error on `outFd`, in a session of its own, so it outlives this
// process and its terminal. It keeps no other descriptor, whether ours or one we inherited.
errs::Result<pid_t> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                  int outFd);
// The lines of "ps -ef" that mention `name` (handed to the shell as a parameter); "" when none.
errs::Result<std::string> GetProcessStatus(const std::string& name);
// True only for user id 0; ends the process with status 1 when the user cannot be looked up.
bool CheckSudo();

// Writes `value` as two-space JSON without HTML escaping, plus a newline; a new file gets mode 0644.
errs::Error WriteToJsonFile(const std::string& path, const nlohmann::ordered_json& value);
// Writes `value` as two-space JSON with "<", ">", "&" escaped, plus a newline, replacing the file whole; a
// new file gets 0666 less umask, an existing one keeps its mode.
errs::Error CreateFileWithData(const std::string& path, const nlohmann::ordered_json& value);

// Asks "Are you sure ...?(yes/no): " once; y/yes give true, n/no false, anything else a reminder and false.
bool ConfirmDeletion();
bool ConfirmDeletion(std::istream& in, std::ostream& out);

// True when the shell-style name `pattern` matches at least one entry of `directory`.
errs::Result<bool> CheckFilePattern(const std::string& directory, const std::string& pattern);
// The names of `directory`'s entries that the shell-style `pattern` matches, in byte order. The folder is
// listed, never pasted into a pattern, so its own name may hold "[", "*" or "?". An unreadable folder
// gives no names; a malformed pattern gives "syntax error in pattern".
errs::Result<std::vector<std::string>> ListFilePattern(const std::string& directory,
                                                       const std::string& pattern);

// MD5 of `text` as 32 lower-case hexadecimal digits.
errs::Result<std::string> Md5Str(std::string_view text);
// SHA-256 of `text` as 64 lower-case hexadecimal digits.
errs::Result<std::string> Sha256Str(std::string_view text);
// A random 16-byte IV followed by `plaintext` enciphered with AES-CFB (key of 16, 24 or 32 bytes).
errs::Result<std::string> EncryptAES(std::string_view plaintext, std::string_view key);
// Reverses EncryptAES; fails with "密文太短" below 16 bytes. A wrong key gives garbage, not an error.
errs::Result<std::string> DecryptAES(std::string_view ciphertext, std::string_view key);

// Where the ModelScope download keeps its script and finds system.yaml; tests point them elsewhere.
struct ModelScopeFiles {
    std::string script = "/opt/quorvi/vmx/tarnel/download_model_scope.py";
    std::string config;  // empty: the manager's own system.yaml (config::kConfigPath)
};

// A ModelScope access token and the label of where it came from; both empty when none was found.
struct ModelScopeToken {
    std::string token;
    std::string source;
};

// Downloads the ModelScope model `modelId` into `targetDir` with the carried download script under
// zyn-python3 (from PATH). The child's output is copied live to ours; the call returns once both streams
// have ended and the child has exited. Fails with "Python script failed with error: exit status N".
errs::Error DownloadModelScope(const std::string& modelId, const std::string& targetDir,
                               const ModelScopeFiles& files = {});
// The first ModelScope token of: system.yaml's modelScopeAccessTokenEnc deciphered, the files named by
// MODELSCOPE_ACCESS_TOKEN_FILE and TARNEL_MODELSCOPE_TOKEN_FILE (any kind, a pipe too; at most 64 KiB
// read), the variables TARNEL_ACCESS_TOKEN,
// MODELSCOPE_ACCESS_TOKEN and MODELSCOPE_API_TOKEN. Skipped sources are logged; the token never is.
ModelScopeToken modelScopeAccessToken(const ModelScopeFiles& files = {});
// The token deciphered from `configPath`'s system.modelScopeAccessTokenEnc (read anew, exact key names).
ModelScopeToken modelScopeTokenFromEncryptedConfig(const std::string& configPath);
// Writes `content` to `path` (folders made 0755) unless it already holds exactly that; the new text is
// renamed into place, so a concurrent reader never sees half of it. A new file gets 0644.
errs::Error CreatorScript(const std::string& path, std::string_view content);
// The download script the manager carries.
std::string_view ModelScopeScript();

}  // namespace platform
