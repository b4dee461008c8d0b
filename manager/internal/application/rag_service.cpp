// The RAG service and its knowledge bases.
#include "internal/application/not_available.h"
#include "internal/application/services.h"

namespace application {

using detail::exitNotAvailable;
using detail::notAvailable;

void RAGService::RagInstall() { exitNotAvailable("install rag"); }
void RAGService::RagStart(const RagStartOptions&) { exitNotAvailable("start rag"); }
void RAGService::RagStop() { exitNotAvailable("stop rag"); }
void RAGService::RagStatus() { exitNotAvailable("status rag"); }
void RAGService::RagPull(const std::string&) { exitNotAvailable("pull rag"); }
void RAGService::RagRemoteList() { exitNotAvailable("remote-list rag"); }
void RAGService::RagList() { exitNotAvailable("list rag"); }
void RAGService::RagDelete(const std::vector<std::string>&) { exitNotAvailable("rm rag"); }

}  // namespace application
