// The services behind the commands. They print what the user sees and end failed commands themselves
// through the exit printers; operations not built yet end with a "not available yet" error.
#pragma once

#include <string>
#include <vector>

#include "internal/application/options.h"
#include "internal/domain/trovella.h"
#include "internal/port/token_provider.h"
#include "pkg/errs/error.h"

namespace application {

// Install, start, stop and status of the inference server package; its models and token refresh.
class APIService {
  public:
    virtual ~APIService() = default;
    virtual void Install();
    virtual void Start(const ApiStartOptions& opts);
    virtual void Stop();
    virtual void Status();
    virtual void Pull(const std::string& modelUrl);
    virtual void RemoteList();
    virtual void List();
    // Removes the named models; an empty list is handed on as it is.
    virtual void Delete(const std::vector<std::string>& names);
    virtual void Download(const std::string& modelUrl, const ApiDownloadOptions& opts);
    // Fetches the enciphered ModelScope token into system.yaml; the command reports the outcome.
    virtual errs::Error RefreshModelScopeToken();
};

// The retrieval-augmented-generation service and its knowledge bases.
class RAGService {
  public:
    explicit RAGService(port::TokenProvider* tokens) : tokens_(tokens) {}
    virtual ~RAGService() = default;
    virtual void RagInstall();
    virtual void RagStart(const RagStartOptions& opts);
    virtual void RagStop();
    virtual void RagStatus();
    virtual void RagPull(const std::string& name);
    virtual void RagRemoteList();
    virtual void RagList();
    virtual void RagDelete(const std::vector<std::string>& names);

  protected:
    port::TokenProvider* tokens_;
};

// The web chat UI package.
class UIService {
  public:
    virtual ~UIService() = default;
    virtual void Install();
    virtual void Start();
    virtual void Stop();
    virtual void Status();
};

// Shows, sets or clears the platform type and SoC kept in system.yaml.
class SystemService {
  public:
    virtual ~SystemService() = default;
    virtual void Check(const SystemCheckOptions& opts);
};

// What a hub download returns: the reply and the path of the saved file.
struct TrovellaDownloadResult {
    domain::TrovellaAPIResponse response;
    std::string savedPath;
};

// Client of the model hub.
class TrovellaService {
  public:
    explicit TrovellaService(port::TokenProvider* tokens) : tokens_(tokens) {}
    virtual ~TrovellaService() = default;
    virtual errs::Result<domain::TrovellaAPIResponse> List(const TrovellaListOptions& opts);
    virtual errs::Result<TrovellaDownloadResult> Download(const TrovellaDownloadOptions& opts);

  protected:
    port::TokenProvider* tokens_;
};

}  // namespace application
