// The platform type and SoC kept in system.yaml.
#pragma once

#include "internal/application/options.h"

namespace application {

// Shows, sets or clears the platform type and SoC kept in system.yaml.
class SystemService {
  public:
    virtual ~SystemService() = default;
    virtual void Check(const SystemCheckOptions& opts);
};

}  // namespace application
