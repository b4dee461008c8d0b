// The retrieval-augmented-generation service and its knowledge bases.
#pragma once

#include <string>
#include <vector>

#include "internal/application/options.h"
#include "internal/port/token_provider.h"

namespace application {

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

}  // namespace application
