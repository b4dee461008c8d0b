// Client of the model hub (trovella).
#pragma once

#include <string>

#include "internal/application/options.h"
#include "internal/domain/trovella.h"
#include "internal/port/token_provider.h"
#include "pkg/errs/error.h"

namespace application {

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
