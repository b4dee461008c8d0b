// The web chat UI package.
#pragma once

namespace application {

// The web chat UI package.
class UIService {
  public:
    virtual ~UIService() = default;
    virtual void Install();
    virtual void Start();
    virtual void Stop();
    virtual void Status();
};

}  // namespace application
