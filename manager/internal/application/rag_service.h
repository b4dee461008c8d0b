// The retrieval-augmented-generation service and its knowledge bases.
#pragma once

#include <string>
#include <vector>

#include "internal/application/api_locations.h"
#include "internal/application/options.h"
#include "internal/platform/platform.h"
#include "internal/port/token_provider.h"

namespace application {

// Where the RAG package and its files lie; tests point them at temporary folders.
struct RagLocations {
    std::string root = "/opt/quorvi/app/zyn-rag";
    std::string processName = "run_script.py";  // what the process list is searched for
    platform::ModelScopeFiles modelScope;       // how embedding models are downloaded

    std::string Script() const { return root + "/zyn-rag.sh"; }             // the package's control script
    std::string Program() const { return root + "/run_script.py"; }         // the service program
    std::string ListFile() const { return root + "/rag_list.json"; }        // the pulled knowledge bases
    std::string DefaultFile() const { return root + "/rag.json"; }          // the one started last
    std::string LogFile() const { return root + "/log.log"; }               // the service's output
    std::string ModelDir() const { return root + "/rag_model"; }            // a folder per knowledge base
    std::string EmbeddingDir() const { return root + "/embedding_model"; }  // a folder per embedding model
};

// The retrieval-augmented-generation service and its knowledge bases.
class RAGService {
  public:
    // The device's fixed locations and real pauses; `tokens` may be null (no login possible).
    explicit RAGService(port::TokenProvider* tokens) : tokens_(tokens) {}
    // Other locations and another pause between readiness probes (tests).
    RAGService(port::TokenProvider* tokens, RagLocations locations, Pause pause)
        : tokens_(tokens), loc_(std::move(locations)), pause_(std::move(pause)) {}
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
    RagLocations loc_;
    Pause pause_ = SleepPause;
};

}  // namespace application
