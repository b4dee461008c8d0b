// The manager's settings file system.yaml: the Conf record, loading it once per process and saving it back.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>

#include "pkg/errs/error.h"

namespace config {

// Fixed location of the manager's settings.
inline constexpr const char* kConfigPath = "/opt/quorvi/vmx/tarnel/configs/system.yaml";

struct LogConf {
    std::string filePath;    // path of the structured log file
    std::string name;        // unused
    int64_t maxSize = 0;     // megabytes before rotation
    int64_t maxAge = 0;      // days a rotated file is kept
    int64_t maxBackups = 0;  // rotated files kept
};

struct ApiConf {
    std::string host;             // Android API service host, and the Linux server's health-probe host
    std::string port;             // Android API service port
    std::string linuxServerPort;  // Linux server's health-probe port
};

struct RagCmsConf {
    std::string address;  // content server base address
};

struct AiotConf {
    std::string address;  // AIoT gateway base address
};

struct RagConf {
    std::string host;
    std::string port;
};

struct SystemConf {
    std::string quorviType;                // "linux", "android" or empty (ask the device)
    std::string socType;                   // SoC code such as "8550" or empty (ask the device)
    std::string aiotSocType;               // SoC name sent to the model hub
    std::string modelScopeAccessTokenEnc;  // base64 AES-CBC ciphertext of the ModelScope token
};

struct AuthConf {
    std::string address;  // authentication service base address
};

// The whole of system.yaml that the manager understands.
struct Conf {
    LogConf log;
    ApiConf api;
    RagCmsConf ragCms;
    AiotConf aiot;
    RagConf rag;
    SystemConf system;
    AuthConf auth;
};

// The loaded document: its path and every top-level value as read (names in lower case).
struct Reader {
    std::string path;  // the file this reader was loaded from
    YAML::Node doc;    // a map; sections the record knows are replaced on save
};

// A reader and the record decoded from it.
struct Loaded {
    Reader reader;
    Conf conf;
};

// Reads `path` (type from its extension) and decodes it into a new Conf.
// Errors: "read config file <path>: <cause>" or "unmarshal config file <path>: <cause>".
errs::Result<Loaded> LoadFile(const std::string& path);

// Writes the seven sections of `conf` into `reader`'s document and the document to reader's path:
// a temporary file in the same folder is written, synced and renamed over the file, keeping its mode;
// where the folder refuses that (a bind-mounted file, a read-only folder), the file is rewritten in place.
errs::Error SaveFile(Reader& reader, const Conf& conf);

// Loads kConfigPath on the first call; later calls return the first call's result. Thread-safe.
errs::Error Load();

// Writes GlobalConf back to the loaded file under the package's write lock.
errs::Error SaveConfig();

// The loaded record; null until Load succeeds. Read without locking (one command thread).
extern Conf* GlobalConf;

}  // namespace config
