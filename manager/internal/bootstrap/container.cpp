// Builds the dependency container and the start-up hook.
#include "internal/bootstrap/container.h"

#include "internal/config/config.h"
#include "pkg/logger/logger.h"

namespace bootstrap {

// Loads the configuration first because the log settings are read from config::GlobalConf, which
// must be filled before use; on a load failure the error returns early and logger::Init is never
// called.
errs::Error Initialize() {
    if (errs::Error err = config::Load(); err.Failed()) return err;
    const config::LogConf& log = config::GlobalConf->log;
    logger::Init({log.filePath, log.maxSize, log.maxAge, log.maxBackups});
    return {};
}

// The AuthManager is created before RAG and Trovella because both receive its raw pointer; the
// container keeps ownership, so it must outlive those two services.
Dependencies NewContainer() {
    Dependencies d;
    d.Initialize = Initialize;
    d.API = std::make_unique<application::APIService>();
    d.UI = std::make_unique<application::UIService>();
    d.AuthManager = std::make_unique<auth::AuthManager>(kAuthTimeoutSeconds, kTokenPath);
    d.RAG = std::make_unique<application::RAGService>(d.AuthManager.get());
    d.System = std::make_unique<application::SystemService>();
    d.Trovella = std::make_unique<application::TrovellaService>(d.AuthManager.get());
    return d;
}

}  // namespace bootstrap
