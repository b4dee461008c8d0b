// Option records that commands fill from their flags and hand to the services.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace application {

// Flags of `start api` and `restart api`.
struct ApiStartOptions {
    std::string ApiModel;
    bool ApiDebug = false;
    std::string RagName;  // not set by any flag
    std::string Device;
    std::string Backend;
    int64_t TimeOut = 30000;  // milliseconds
    std::string Port = "8888";
    std::string DbgOpt;
    std::string Llamacpp;
    bool ShowLog = false;
    std::string QnnVer = "240";
    std::string BindFennicNpuId;
    std::string BindPyrrowNpuId;
    std::string BindFennicNpuCoreIds;
    std::string BindPyrrowNpuCoreIds;
    std::vector<std::string> ApiKey;
};

// Flags of `start rag` and `restart rag`.
struct RagStartOptions {
    std::string RagName;
};

// Flags of `download api`.
struct ApiDownloadOptions {
    std::string Dir = ".";
};

// The argument and flags of `trovella list`.
struct TrovellaListOptions {
    std::string ModelName;
    int64_t Index = 0;
    int64_t Limit = 0;
    std::string Language;
};

// Flags of `trovella download`.
struct TrovellaDownloadOptions {
    std::string RepoName;
    std::string Dir = ".";
};

// Flags of `system`.
struct SystemCheckOptions {
    std::string Sys;
    std::string Soc;
    bool List = false;
    bool Clear = false;
};

}  // namespace application
