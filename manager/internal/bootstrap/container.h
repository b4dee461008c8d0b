// The dependency container: the start-up hook and the services, built once and handed to every command.
#pragma once

#include <functional>
#include <memory>

#include "internal/adapter/auth/auth_manager.h"
#include "internal/application/services.h"
#include "pkg/errs/error.h"

namespace bootstrap {

// Location of the enciphered token file.
inline constexpr const char* kTokenPath = "/opt/quorvi/vmx/tarnel/token.json.enc";
// Time limit of the login client, in seconds.
inline constexpr int kAuthTimeoutSeconds = 30;

struct Dependencies {
    // Run before every command that runs: loads system.yaml, then starts the structured log.
    std::function<errs::Error()> Initialize;
    std::unique_ptr<application::APIService> API;
    std::unique_ptr<application::RAGService> RAG;
    std::unique_ptr<application::UIService> UI;
    std::unique_ptr<auth::AuthManager> AuthManager;
    std::unique_ptr<application::SystemService> System;
    std::unique_ptr<application::TrovellaService> Trovella;
};

// The container of the real program.
Dependencies NewContainer();

// Loads the configuration, then starts the log; a load error is returned and the log is not started.
errs::Error Initialize();

}  // namespace bootstrap
