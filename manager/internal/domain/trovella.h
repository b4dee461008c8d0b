// Replies of the model hub as the manager keeps them.
#pragma once

#include <cstdint>
#include <string>

namespace domain {

// One hub reply: its own exit code and the message the user reads; `data` stays raw JSON text.
struct TrovellaAPIResponse {
    int64_t code = 0;
    int64_t exitCode = 0;
    std::string message;
    std::string data;
};

}  // namespace domain
