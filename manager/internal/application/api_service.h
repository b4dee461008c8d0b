// The inference server package: install, start, stop, status, its models and the ModelScope token.
#pragma once

#include <string>
#include <vector>

#include "internal/application/api_locations.h"
#include "internal/application/options.h"
#include "pkg/errs/error.h"

namespace application {

// Install, start, stop and status of the inference server package; its models and token refresh.
class APIService {
  public:
    // The device's fixed locations and real pauses.
    APIService() = default;
    // Other locations and another pause between probes (tests).
    APIService(ApiLocations locations, Pause pause) : loc_(std::move(locations)), pause_(std::move(pause)) {}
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

  protected:
    ApiLocations loc_;
    Pause pause_ = SleepPause;
};

}  // namespace application
